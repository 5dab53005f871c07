/*
 * Serves admitted local files to WebKit pages over a custom URI scheme, honouring a single byte
 * range. allow_asset_file records paths in a process-wide map guarded by a mutex. serve_local_file
 * looks the decoded request path up through admitted_file, then reopens and rechecks the file. It
 * parses Range with byte_range and answers with a QvSliceStream over the chosen stretch.
 * local_file_address builds addresses that decode back to the same admitted key.
 */
#include "shell/local_files.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <map>

#include "base/os_error.hpp"
#include "shell/page_api.hpp"

namespace quorvane::shell {

namespace fs = std::filesystem;

namespace {

// Admitted files by the path their address names.
struct Admitted {
  std::mutex mutex;
  // Keys are decoded absolute path text. Values are the file to open, which differs from the key
  // when a page_path alias was admitted.
  std::map<std::string, fs::path> paths;
};
Admitted& admitted() {
  // The object is allocated and never destroyed, so lookups stay valid even during static
  // destruction at exit.
  static Admitted& files = *new Admitted;
  return files;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" needs two following characters. A truncated or non-hex escape rejects the whole path
    // rather than passing through.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Any decoded NUL byte rejects the path.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Only a complete run of decimal digits counts. "", "+5", " 5", "5x" and values above 2^64-1 all
// give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const char* content_type(const std::string& path) {
  // The extension is whatever follows the last dot, lower-cased, so "clip.MP4" is served as
  // video/mp4. Unlisted extensions get octet-stream.
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "webm") return "video/webm";
  if (ext == "mkv") return "video/x-matroska";
  return "application/octet-stream";
}

}  // namespace

Result<void> allow_asset_file(const fs::path& path, const std::string& page_path) {
  std::error_code error;
  // A relative path is resolved against the current folder at admission time.
  fs::path absolute = fs::absolute(path, error);
  if (error) return fail("asset protocol: " + error.message());
  struct stat st {};
  // stat follows links, so a link to a regular file is admitted, while a folder, a device or a
  // FIFO is refused.
  if (::stat(absolute.c_str(), &st) != 0) return fail("asset protocol: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("asset protocol: not a regular file");
  // The key is only lexically normalised ("/a/./b/../c" becomes "/a/c"). Links are not resolved,
  // so a link is admitted under its own path.
  fs::path real = absolute.lexically_normal();
  Admitted& files = admitted();
  std::lock_guard lock(files.mutex);
  // Admitting the same path again replaces the earlier target instead of failing.
  files.paths.insert_or_assign(real.native(), real);
  if (!page_path.empty()) {
    fs::path named = fs::absolute(fs::path(page_path), error);
    // The alias maps the page's text for the path to the same real file. If that text cannot be
    // made absolute, the alias is skipped without an error.
    if (!error) files.paths.insert_or_assign(named.lexically_normal().native(), real);
  }
  return {};
}

std::optional<fs::path> admitted_file(std::string_view request_path) {
  auto decoded = percent_decoded(request_path);
  // The decoded text must equal a key exactly, and no normalisation happens here.
  if (!decoded || !decoded->starts_with('/')) return std::nullopt;
  Admitted& files = admitted();
  std::lock_guard lock(files.mutex);
  auto found = files.paths.find(*decoded);
  if (found == files.paths.end()) return std::nullopt;
  return found->second;
}

std::string local_file_address(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  // Falls back to the path as given if it cannot be made absolute.
  const std::string& bytes = (error ? path : absolute).native();
  static const char* const digits = "0123456789ABCDEF";
  std::string address = kFileOrigin;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                 u == '.' || u == '_' || u == '~' || u == '/';
    // "/home/a b.mp4" becomes the origin plus "/home/a%20b.mp4". Non-ASCII bytes are encoded one
    // at a time, so decoding yields the same native bytes as the admitted key.
    if (plain) address += c;
    else {
      address += '%';
      address += digits[u >> 4];
      address += digits[u & 0xF];
    }
  }
  return address;
}

ByteRange byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return {};
  std::string_view h = *header;
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  // Only the bytes unit is understood. Any other header falls back to the whole file.
  if (!h.starts_with("bytes=")) return {};
  h.remove_prefix(6);
  auto dash = h.find('-');
  // A list of ranges contains a comma and gets the whole file, never a multipart answer.
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return {};
  std::string_view first_text = h.substr(0, dash), last_text = h.substr(dash + 1);
  // Suffix form: "bytes=-500" on 1000 bytes gives bytes 500 to 999. A suffix longer than the file
  // gives the whole file as a part.
  if (first_text.empty()) {
    auto suffix = number(last_text);
    if (!suffix) return {};
    // A zero-length suffix, or any suffix on an empty file, cannot be met and leads to a 416
    // answer.
    if (*suffix == 0 || size == 0) return {ByteRange::Unsatisfiable};
    std::uint64_t length = std::min(*suffix, size);
    return {ByteRange::Part, size - length, size - 1};
  }
  auto first = number(first_text);
  if (!first) return {};
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = number(last_text);
    // An end before the start counts as bad syntax, so the whole file is served.
    if (!last || *last < *first) return {};
  }
  // A start at or past the end is unsatisfiable. An end past the file is clamped: "bytes=200-5000"
  // on 1000 bytes gives 200 to 999.
  if (*first >= size) return {ByteRange::Unsatisfiable};
  return {ByteRange::Part, *first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace quorvane::shell

// A stream over one stretch of a file, read with pread so nothing else moves under it.
extern "C" {
// fd is owned by the stream, at is the next file offset to read, and left is the number of bytes
// still to deliver.
typedef struct {
  GInputStream parent;
  int fd;
  guint64 at;
  guint64 left;
} QvSliceStream;
typedef struct {
  GInputStreamClass parent_class;
} QvSliceStreamClass;
}

// Registers the GObject type and defines qv_slice_stream_parent_class, which finalize chains to.
G_DEFINE_TYPE(QvSliceStream, qv_slice_stream, G_TYPE_INPUT_STREAM)

static gssize qv_slice_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<QvSliceStream*>(stream);
  // Reading after close or past the stretch reports end of stream.
  if (self->fd < 0 || self->left == 0) return 0;
  gsize want = std::min<guint64>(count, self->left);
  for (;;) {
    // pread at an explicit offset leaves the descriptor's own file position untouched.
    ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->at));
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
      return -1;
    }
    self->at += static_cast<guint64>(n);
    self->left = n == 0 ? 0 : self->left - static_cast<guint64>(n);  // a file cut short ends here
    return n;
  }
}

static gboolean qv_slice_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QvSliceStream*>(stream);
  // Both close and finalize reset fd to -1, so the descriptor is closed once, by whichever runs
  // first.
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void qv_slice_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QvSliceStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(qv_slice_stream_parent_class)->finalize(object);
}

static void qv_slice_stream_class_init(QvSliceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qv_slice_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = qv_slice_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = qv_slice_stream_close;
}

static void qv_slice_stream_init(QvSliceStream* self) {
  // Starting at -1 lets finalize skip a stream that never received a descriptor.
  self->fd = -1;
  self->at = 0;
  self->left = 0;
}

namespace quorvane::shell {

namespace {

void refuse(WebKitURISchemeRequest* request) {
  // Every refusal looks the same, a not-found error, whether the address is malformed or the file
  // was never admitted.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

SoupMessageHeaders* common_headers() {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Our pages may read these files (a fetch, a media element with crossorigin); nothing else may.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // A file is data, never a document of ours: no scripts, whatever it holds.
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'none'; sandbox");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  return headers;
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, std::uint64_t length, int status,
            const char* type, SoupMessageHeaders* headers) {
  // The length passed here is exactly the number of bytes the stream will yield.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_local_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view origin = kFileOrigin;
  // The URI must be the origin followed by "/". The bare origin, or the origin followed by any
  // other character, is refused.
  if (!uri || !std::string_view(uri).starts_with(origin) || std::string_view(uri).size() == origin.size() ||
      uri[origin.size()] != '/')
    return refuse(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view wanted = uri + origin.size();
  // Query and fragment are cut off before decoding, so "?" and "#" belong to the path only when
  // percent-encoded.
  wanted = wanted.substr(0, wanted.find_first_of("?#"));
  auto path = admitted_file(wanted);
  if (!path) return refuse(request);

  // A CORS preflight for an admitted file gets an empty 204 with the shared headers, before any
  // file is opened.
  if (method && std::string_view(method) == "OPTIONS") {
    GInputStream* empty = g_memory_input_stream_new();
    finish(request, empty, 0, 204, "text/plain", common_headers());
    g_object_unref(empty);
    return;
  }
  // Without waiting on a FIFO that might have taken the file's place since it was admitted.
  int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) return refuse(request);
  // fstat on the open descriptor checks the file actually opened, not whatever the path names by
  // now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(request);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::string_view> header;
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_text = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  if (range_text) header = range_text;
  ByteRange range = byte_range(header, size);
  SoupMessageHeaders* headers = common_headers();
  if (range.kind == ByteRange::Unsatisfiable) {
    ::close(fd);
    std::string unsatisfied = "bytes */" + std::to_string(size);
    soup_message_headers_append(headers, "Content-Range", unsatisfied.c_str());
    GInputStream* empty = g_memory_input_stream_new();
    finish(request, empty, 0, 416, "text/plain", headers);
    g_object_unref(empty);
    return;
  }
  auto* stream = static_cast<QvSliceStream*>(g_object_new(qv_slice_stream_get_type(), nullptr));
  // From here the stream owns fd and is responsible for closing it.
  stream->fd = fd;
  std::uint64_t first = range.kind == ByteRange::Part ? range.first : 0;
  // Bounds are inclusive: first 200 and last 999 give 800 bytes.
  std::uint64_t length = range.kind == ByteRange::Part ? range.last - range.first + 1 : size;
  stream->at = first;
  stream->left = length;
  if (range.kind == ByteRange::Part) {
    std::string content_range =
        "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
    soup_message_headers_append(headers, "Content-Range", content_range.c_str());
  }
  finish(request, G_INPUT_STREAM(stream), length, range.kind == ByteRange::Part ? 206 : 200,
         content_type(path->native()), headers);
  // Drops this function's reference once the response has been finished.
  g_object_unref(stream);
}

}  // namespace

void serve_local_files(WebKitWebContext* context) {
  // The scheme is also marked secure and CORS-enabled, so WebKit applies CORS to it with the
  // headers set in common_headers.
  webkit_web_context_register_uri_scheme(context, kFileScheme, serve_local_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFileScheme);
}

}  // namespace quorvane::shell
