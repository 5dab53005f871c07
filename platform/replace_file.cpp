/*
 * Replaces a file without leaving it half written. The new content goes to a fresh hidden file in
 * the same folder, is flushed to disk, and is renamed over the target, so the name points at
 * either the old or the new content. resolve_target first follows symbolic links, so a link stays
 * in place and its target is replaced. make_temp_beside and move_into_place expose the two halves
 * for callers that write the temporary file themselves. Where the folder refuses new files, the
 * target is truncated and written in place.
 */
#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/os_error.hpp"

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

// Loops because write may take fewer bytes than asked, and retries a call interrupted by a signal.
// Returns 0, or the errno of the first failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string random_suffix() {
  static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 8; ++i) out += chars[device() % (sizeof(chars) - 1)];
  return out;
}

// fd is -1 on failure, and error then holds the errno of the last attempt.
struct Created {
  fs::path path;
  int fd = -1;
  int error = 0;
};

Created create_temp(const fs::path& folder, const std::string& base) {
  Created c;
  // Room for the dot, the random part and ".part" within the 255-byte name limit.
  std::string stem = base.substr(0, 200);
  // O_EXCL makes an existing name fail with EEXIST. Only that error tries a fresh random name, up
  // to 16 times. For base "notes.txt" a name looks like ".notes.txt.k3x9a0qz.part".
  for (int attempt = 0; attempt < 16; ++attempt) {
    c.path = folder / ("." + stem + "." + random_suffix() + ".part");
    c.fd = ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (c.fd >= 0) return c;
    c.error = errno;
    if (c.error != EEXIST) break;
  }
  return c;
}

Result<void> write_in_place(const fs::path& target, std::string_view bytes) {
  // Creates the file if it is absent. A close error is reported only when the writing itself
  // succeeded.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  int error = write_all(fd, bytes);
  if (::close(fd) != 0 && !error) error = errno;
  if (error) return fail(os_error_text(error));
  return {};
}

}  // namespace

fs::path resolve_target(const fs::path& path) {
  fs::path current = fs::absolute(path);
  // At most 40 links are followed, so a loop of links ends. A link that cannot be read stops the
  // walk at the path reached. A relative link is resolved from the link's own folder.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return current;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

Result<fs::path> make_temp_beside(const fs::path& folder, const std::string& base) {
  Created c = create_temp(folder, base);
  if (c.fd < 0) return fail(os_error_text(c.error));
  ::close(c.fd);
  return c.path;
}

Result<void> move_into_place(const fs::path& temp, const fs::path& target) {
  struct stat old {};
  // The new file takes the permission bits of the regular file it replaces. A missing or
  // non-regular target leaves the temporary file's own mode.
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::chmod(temp.c_str(), old.st_mode & 07777);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = resolve_target(path);
  Created temp = create_temp(target.parent_path(), target.filename().string());
  if (temp.fd < 0) {
    // A folder we may not create files in can still hold a file we may write.
    if (temp.error == EACCES || temp.error == EPERM) return write_in_place(target, bytes);
    return fail(os_error_text(temp.error));
  }
  int error = write_all(temp.fd, bytes);
  // fsync runs before the rename, so the content is on disk before the name points to it. The
  // first error is kept over any later one.
  if (!error && ::fsync(temp.fd) != 0) error = errno;
  if (::close(temp.fd) != 0 && !error) error = errno;
  if (error) {
    ::unlink(temp.path.c_str());
    return fail(os_error_text(error));
  }
  // A failed rename removes the temporary file, and the old file is left untouched.
  if (auto moved = move_into_place(temp.path, target); !moved) {
    ::unlink(temp.path.c_str());
    return moved;
  }
  return {};
}

}  // namespace quorvane::platform
