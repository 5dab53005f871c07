/*
 * Checks for, downloads and installs signed updates of the application and its worker. check
 * fetches a manifest and its minisign signature, verifies them with the configured Ed25519 key
 * through libsodium, and returns the platform's offer when its version is newer. download fetches
 * the offered archive and verifies it against the signature carried in that manifest. install
 * unpacks the ustar archive, which must hold exactly the two expected files, writes each beside
 * its target, then renames them into place with hard-link backups so a failed second rename can
 * restore the first.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "shell/layout.hpp"

namespace quorvane::shell::updater {

namespace fs = std::filesystem;

namespace {

// Size caps for http_get: 1 MiB for a manifest or signature file, 512 MiB for an archive.
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kArchiveLimit = 512u << 20;

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Minisign files may wrap or pad their Base64 with white space; anything else must be strict.
Result<std::string> base64_decode(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') compact += c;
  auto decoded = base64::decode(compact);
  if (auto* bytes = std::get_if<std::string>(&decoded)) return std::move(*bytes);
  return fail("invalid base64");
}

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty last line, so
// "a\r\nb\n" gives {"a", "b"}, while an empty line in the middle is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---- HTTP

bool loopback_url(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/", "http://[::1]:"})
    if (starts_with(url, prefix)) return true;
  return false;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<std::pair<std::string*, std::size_t>*>(user);
  // Returning a count other than the one passed in makes curl abort with CURLE_WRITE_ERROR; this
  // check keeps the body at most `limit` bytes.
  if (sink->first->size() + size * count > sink->second) return 0;  // over the limit: abort
  sink->first->append(data, size * count);
  return size * count;
}

// Only HTTPS leaves the machine; plain HTTP is accepted for loopback stand-ins. The signature
// check, not the transport, is what makes a download trustworthy.
Result<std::string> http_get(const std::string& url, std::size_t limit) {
  if (!starts_with(url, "https://") && !loopback_url(url)) return fail("refusing a non-HTTPS address: " + url);
  static std::once_flag curl_ready;
  // curl_global_init is not thread-safe, so it runs once for all callers.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return fail("could not start an HTTP request");
  std::string body;
  std::pair<std::string*, std::size_t> sink{&body, limit};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The first request may be plain HTTP for a loopback address, but redirects, at most five, may
  // lead only to HTTPS.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // A transfer slower than one byte per second for 60 seconds is aborted; NOSIGNAL stops curl from
  // using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvane-updater");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_WRITE_ERROR && body.size() + 1 > limit) return fail("the download from " + url + " is too large");
  if (rc != CURLE_OK) return fail("could not fetch " + url + ": " + curl_easy_strerror(rc));
  // curl_easy_perform succeeds on any HTTP status, so a non-2xx answer is refused here.
  if (status < 200 || status >= 300) return fail("could not fetch " + url + ": status " + std::to_string(status));
  return body;
}

// ---- versions

Result<std::vector<long>> version_parts(std::string_view text) {
  // A leading "v" is dropped and each dot-separated part must be one to nine digits, which keeps
  // stol in range: "v1.10.0" gives {1, 10, 0}, while "1..2" and "1.2-rc" fail.
  if (starts_with(text, "v")) text.remove_prefix(1);
  std::vector<long> parts;
  std::string_view rest = text;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return fail("invalid version " + std::string(text));
    parts.push_back(std::stol(std::string(part)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

// ---- manifest

Result<Offer> parse_manifest(const std::string& text, const std::string& platform) {
  json m = json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) return fail("the update manifest is invalid");
  Offer offer;
  offer.version = m["version"].get<std::string>();
  if (m.contains("pub_date") && m["pub_date"].is_string()) offer.date = m["pub_date"].get<std::string>();
  if (m.contains("notes") && m["notes"].is_string()) offer.notes = m["notes"].get<std::string>();
  if (!m.contains("platforms") || !m["platforms"].is_object() || !m["platforms"].contains(platform))
    return fail("the update manifest has no entry for " + platform);
  const json& entry = m["platforms"][platform];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return fail("the update manifest entry for " + platform + " is invalid");
  offer.url = entry["url"].get<std::string>();
  // The signature field holds Base64 of a whole minisign signature file; once decoded here,
  // download passes it to verify as that file.
  QV_TRY(signature, base64_decode(entry["signature"].get<std::string>()));
  offer.signature = std::move(signature);
  return offer;
}

namespace {

// The programs an update replaces: each archive entry with its target.
std::vector<std::pair<std::string, fs::path>> targets(const Settings& settings) {
  return {{kApplicationEntry, settings.application}, {kWorkerEntry, settings.worker}};
}

Result<void> targets_writable(const Settings& settings) {
  for (auto& [name, target] : targets(settings)) {
    fs::path folder = target.parent_path();
    // Staging and renaming create entries in the target's folder, so it must be writable; a target
    // not present yet is allowed, but an existing one must be writable too.
    if (target.empty() || folder.empty() || ::access(folder.c_str(), W_OK) != 0)
      return fail("the install folder " + folder.string() + " is not writable");
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0)
      return fail(target.string() + " is not writable");
  }
  return {};
}

// ---- archive (ustar, regular files only)

std::uint64_t octal(std::string_view field) {
  // Leading NULs and spaces are skipped; once the value is nonzero a NUL or space ends it; any
  // non-octal character yields UINT64_MAX, which unpack treats as damage. "0000644\0" gives 420.
  std::uint64_t v = 0;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (v) break;
      continue;
    }
    if (c < '0' || c > '7') return UINT64_MAX;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string field_text(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

Result<std::map<std::string, std::string_view>> unpack(std::string_view archive) {
  std::map<std::string, std::string_view> files;
  std::size_t at = 0;
  // Walks 512-byte headers, each followed by data padded to a multiple of 512 (1000 bytes take
  // 1024), and stops at an all-zero block or when fewer than 512 bytes remain. The returned views
  // point into `archive`, which must outlive them.
  while (at + 512 <= archive.size()) {
    std::string_view head = archive.substr(at, 512);
    if (head.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
    unsigned sum = 0;
    // The ustar checksum sums all 512 header bytes with its own eight-byte field counted as
    // spaces.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(head[i]);
    if (octal(head.substr(148, 8)) != sum) return fail("the update archive is damaged");
    std::string name = field_text(head.substr(0, 100));
    // A ustar prefix at offset 345 is joined to the name with '/', and a leading "./" is removed
    // so "./" plus an entry name still matches.
    std::string prefix = field_text(head.substr(345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    if (starts_with(name, "./")) name.erase(0, 2);
    std::uint64_t size = octal(head.substr(124, 12));
    char type = head[156];
    at += 512;
    if (size == UINT64_MAX || size > archive.size() - at) return fail("the update archive is damaged");
    if (type == '5' || (type == '\0' && name.empty())) {
      at += (size + 511) / 512 * 512;
      continue;  // folders carry nothing
    }
    // Only regular files are accepted, only under the two expected names and each once; together
    // with the check below, both must be present or the whole archive fails.
    if (type != '0' && type != '\0') return fail("the update archive holds an entry that is not a file: " + name);
    if (name != kApplicationEntry && name != kWorkerEntry) return fail("the update archive holds an unexpected entry: " + name);
    if (files.count(name)) return fail("the update archive holds " + name + " twice");
    files[name] = archive.substr(at, size);
    at += (size + 511) / 512 * 512;
  }
  for (const char* n : {kApplicationEntry, kWorkerEntry})
    if (!files.count(n)) return fail(std::string("the update archive lacks ") + n);
  return files;
}

Result<fs::path> stage(const fs::path& folder, const std::string& name, std::string_view bytes) {
  // mkstemp creates a unique owner-only file; putting it in the target's own folder keeps the
  // later rename on one file system, where it replaces the target in one step.
  std::string pattern = (folder / ("." + name + ".update-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(os_error("cannot write in " + folder.string()));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // Short writes continue where they stopped and EINTR retries; a zero-byte write counts as
  // failure so the loop cannot spin.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = os_error("cannot write " + pattern);
      ::close(fd);
      ::unlink(pattern.c_str());
      return fail(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The file is made executable and flushed to disk before any rename can give it the target's
  // name.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    auto err = os_error("cannot finish " + pattern);
    ::close(fd);
    ::unlink(pattern.c_str());
    return fail(err);
  }
  ::close(fd);
  return fs::path(pattern);
}

void sync_folder(const fs::path& folder) {
  // Syncing the folder makes the renames themselves durable; errors are ignored.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string file(text);
  // Text that starts, after white space, with a comment line or "RW" is read as a minisign key
  // file; any other text is first Base64-decoded as a whole file.
  auto trimmed = file.find_first_not_of(" \r\n\t");
  if (trimmed == std::string::npos) return fail("the updater has no public key");
  if (!starts_with(std::string_view(file).substr(trimmed), "untrusted comment:") &&
      !starts_with(std::string_view(file).substr(trimmed), "RW")) {
    QV_TRY(decoded, base64_decode(text));
    file = std::move(decoded);
  }
  std::string_view key_line;
  for (auto line : lines_of(file))
    if (!line.empty() && !starts_with(line, "untrusted comment:")) {
      key_line = line;
      break;
    }
  QV_TRY(raw, base64_decode(key_line));
  // The decoded key must be 42 bytes: the two-byte algorithm tag "Ed", an 8-byte key id and a
  // 32-byte Ed25519 public key.
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) return fail("the updater's public key is invalid");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Result<void> verify(const PublicKey& key, std::string_view data, std::string_view signature_file) {
  if (sodium_init() < 0) return fail("the signature library cannot start");
  auto lines = lines_of(signature_file);
  // The four lines are the untrusted comment, the Base64 signature, the trusted comment and the
  // Base64 global signature; lines after the fourth are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
    return fail("the update signature is malformed");
  QV_TRY(sig, base64_decode(lines[1]));
  // 74 bytes: two-byte algorithm, 8-byte key id, 64-byte signature. "ED" marks a signature over
  // the 64-byte BLAKE2b (crypto_generichash) digest of the data, "Ed" one over the data itself.
  if (sig.size() != 74) return fail("the update signature is malformed");
  bool prehashed = sig.compare(0, 2, "ED") == 0;
  if (!prehashed && sig.compare(0, 2, "Ed") != 0) return fail("the update signature uses an unknown algorithm");
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0)
    return fail("the update was signed with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig.data() + 10);

  std::string_view message = data;
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (prehashed) {
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0)
    return fail("the update signature does not match");

  // The global signature covers the 64-byte file signature followed by the trusted comment text,
  // which ties that comment to this signature; both checks must pass.
  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  QV_TRY(global, base64_decode(lines[3]));
  if (global.size() != crypto_sign_BYTES) return fail("the update signature is malformed");
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  signed_comment.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the update signature's trusted comment does not match");
  return {};
}

Result<bool> is_newer(std::string_view offered, std::string_view current) {
  QV_TRY(a, version_parts(offered));
  QV_TRY(b, version_parts(current));
  // The shorter list is padded with zeros and the lists compare element by element: "1.2" equals
  // "1.2.0" so it is not newer, and "1.10" is newer than "1.9" because parts compare as numbers.
  a.resize(std::max(a.size(), b.size()), 0);
  b.resize(a.size(), 0);
  return a > b;
}

Result<std::optional<Offer>> check(const Settings& settings) {
  // The key and the install folders are checked before any network request, so a setup that could
  // not install fetches nothing.
  QV_TRY(key, parse_public_key(settings.public_key));
  QV_CHECK(targets_writable(settings));
  QV_TRY(manifest, http_get(settings.endpoint, kManifestLimit));
  QV_TRY(manifest_signature, http_get(settings.endpoint + ".minisig", kManifestLimit));
  // The manifest is trusted only once signed: an unsigned one could point at an old archive
  // under a new version number.
  QV_CHECK(verify(key, manifest, manifest_signature));
  QV_TRY(offer, parse_manifest(manifest, settings.platform));
  QV_TRY(newer, is_newer(offer.version, settings.current_version));
  // An offer that is not newer is an empty success, not an error.
  if (!newer) return std::optional<Offer>();
  return std::optional<Offer>(std::move(offer));
}

Result<std::string> download(const Settings& settings, const Offer& offer) {
  // The archive must match the signature carried in the verified manifest, checked with the same
  // configured key.
  QV_TRY(key, parse_public_key(settings.public_key));
  QV_TRY(archive, http_get(offer.url, kArchiveLimit));
  QV_CHECK(verify(key, archive, offer.signature));
  return archive;
}

Settings installed_at(const fs::path& executable) {
  Settings s;
  s.application = executable;
  s.worker = layout::packaged_worker(layout::resource_dir_of(executable));
  return s;
}

Result<void> install(const Settings& settings, std::string_view archive) {
  // Writability is checked again here, since install does not require check to have run.
  QV_CHECK(targets_writable(settings));
  QV_TRY(files, unpack(archive));
  // Both new files are written in full, each beside its target, before either old one is touched.
  std::vector<std::pair<fs::path, fs::path>> staged;  // staged file, target
  auto drop_staged = [&] {
    for (auto& [from, to] : staged) ::unlink(from.c_str());
  };
  for (auto& [name, target] : targets(settings)) {
    auto path = stage(target.parent_path(), name, files[name]);
    if (!path) {
      drop_staged();
      return std::move(path).take_error();
    }
    staged.emplace_back(*path, target);
  }
  // Old files stay reachable as backups until both renames have succeeded.
  std::vector<std::pair<fs::path, fs::path>> replaced;  // backup (may be empty), target
  // Undoes replacements newest first: a target that had a backup gets it renamed back, and one
  // that had none is removed.
  auto roll_back = [&] {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      if (it->first.empty()) ::unlink(it->second.c_str());
      else ::rename(it->first.c_str(), it->second.c_str());
    }
  };
  for (auto& [from, to] : staged) {
    fs::path backup;
    // An existing target is hard-linked to "<target>.previous", after any leftover of that name is
    // removed, so the old file stays reachable while the rename takes its name.
    if (::access(to.c_str(), F_OK) == 0) {
      backup = to;
      backup += ".previous";
      ::unlink(backup.c_str());
      if (::link(to.c_str(), backup.c_str()) != 0) {
        auto err = os_error("cannot keep " + to.string());
        roll_back();
        drop_staged();
        return fail(err);
      }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      auto err = os_error("cannot replace " + to.string());
      // This target was not replaced, so its fresh backup goes before earlier targets are
      // restored; drop_staged then finds nothing at the staged paths of files already renamed.
      if (!backup.empty()) ::unlink(backup.c_str());
      roll_back();
      drop_staged();
      return fail(err);
    }
    replaced.emplace_back(backup, to);
  }
  // Backups are removed only once every rename has succeeded, then each target folder is synced.
  for (auto& [backup, to] : replaced)
    if (!backup.empty()) ::unlink(backup.c_str());
  for (auto& [name, target] : targets(settings)) sync_folder(target.parent_path());
  return {};
}

}  // namespace quorvane::shell::updater
