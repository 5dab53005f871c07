/*
 * Parses a URL of a non-special scheme and writes it back out in one pass. The input is
 * preprocessed, the scheme is read and lower-cased, and the fragment and then the query are cut
 * off and percent-encoded. What remains is handled in one of three ways: as an opaque path, as an
 * authority followed by a path, or as a path with no host. A host is either a bracketed IPv6
 * address, which is normalised through inet_pton and printed in compressed form, or an opaque host
 * with only its controls and non-ASCII bytes encoded. Any invalid part makes the whole result
 * nullopt.
 */
#include "shell/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quorvane::shell {

namespace {

bool alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters are changed, so bytes of 0x80 and above pass through unchanged.
char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); }
bool in(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// The percent-encode sets, over UTF-8 bytes: every byte of a non-ASCII scalar is above 0x7E, so
// encoding byte by byte gives the same text as encoding the scalar's UTF-8.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Each set builds on an earlier one: path_set adds to query_set and userinfo_set adds to path_set.
// '%' is in none of them, so text that is already escaped is never escaped twice.
bool fragment_set(unsigned char c) { return c0_control_set(c) || in(c, " \"<>`"); }
bool query_set(unsigned char c) { return c0_control_set(c) || in(c, " \"#<>"); }
bool path_set(unsigned char c) { return query_set(c) || in(c, "?^`{}"); }
bool userinfo_set(unsigned char c) { return path_set(c) || in(c, "/:;=@[\\]|"); }

template <class Set>
void encode_into(std::string& out, std::string_view text, Set set) {
  // Escapes are written in upper case, so the byte 0xE9 becomes "%E9".
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// parse_url rejects every scheme in this list.
bool special_scheme(std::string_view scheme) {
  for (std::string_view s : {"ftp", "file", "http", "https", "ws", "wss"})
    if (scheme == s) return true;
  return false;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go wherever they are.
std::string preprocess(std::string_view input) {
  // The bytes are compared as unsigned, so space and the C0 controls are trimmed while bytes of
  // 0x80 and above are kept.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : input.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 there is no colon yet, so "::" is written; elsewhere the previous piece has
      // already added its ':'. A run reaching the end leaves i at 7, so 1,0,0,0,0,0,0,0 gives
      // "[1::]" and all zeros give "[::]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    std::uint16_t v = pieces[i];
    // The do-while prints a zero piece as "0", and no leading zeros are written.
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    std::string inner(host.substr(1, host.size() - 2));
    unsigned char bytes[16];
    // The sixteen bytes from inet_pton are in network order and are combined below into big-endian
    // pieces.
    if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return std::nullopt;
    std::array<std::uint16_t, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return ipv6_text(pieces);
  }
  // An opaque host: its case is kept, and only controls and non-ASCII are encoded.
  for (unsigned char c : host)
    if (c == 0 || in(c, " #/:<>?@[\\]^|")) return std::nullopt;
  std::string out;
  encode_into(out, host, c0_control_set);
  return out;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// The length bounds cover ".." (2) up to "%2e%2e" (6) before the copy is lower-cased, so "%2E."
// also counts as a double dot.
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(static_cast<unsigned char>(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path state over a list path, from just after its first slash (or its first byte).
std::vector<std::string> parse_path(std::string_view text) {
  std::vector<std::string> path;
  std::string buffer;
  // A ".." segment removes the previous segment. When it is the last segment, an empty segment is
  // pushed so the path ends in a slash: "a/b/.." gives ["a",""], which serialises as "/a/".
  auto finish = [&](bool slash) {
    if (double_dot(buffer)) {
      if (!path.empty()) path.pop_back();
      if (!slash) path.emplace_back();
    } else if (single_dot(buffer)) {
      if (!slash) path.emplace_back();
    } else {
      path.push_back(buffer);
    }
    buffer.clear();
  };
  for (char c : text) {
    if (c == '/') finish(true);
    else encode_into(buffer, std::string_view(&c, 1), path_set);
  }
  // The last segment is always finished, so the text "a/" gives ["a",""].
  finish(false);
  return path;
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
  std::string input = preprocess(raw);
  std::string_view in_view = input;
  if (in_view.empty() || !alpha(in_view[0])) return std::nullopt;
  std::size_t colon = 0;
  std::string scheme;
  for (; colon < in_view.size(); ++colon) {
    unsigned char c = in_view[colon];
    if (c == ':') break;
    if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    scheme += lower(c);
  }
  // Input with no colon is not a URL.
  if (colon == in_view.size() || special_scheme(scheme)) return std::nullopt;
  std::string_view rest = in_view.substr(colon + 1);

  // Query and fragment end every form; cut them off first.
  std::optional<std::string> query, fragment;
  // '#' is searched for before '?', so a '?' inside the fragment stays part of the fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment.emplace();
    encode_into(*fragment, rest.substr(hash + 1), fragment_set);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    query.emplace();
    encode_into(*query, rest.substr(question + 1), query_set);
    rest = rest.substr(0, question);
  }

  std::string out = scheme + ":";
  if (rest.empty() || rest[0] != '/') {
    // Space is not in c0_control_set, so "x:a b" keeps its space.
    encode_into(out, rest, c0_control_set);  // an opaque path
  } else if (rest.size() >= 2 && rest[1] == '/') {
    std::string_view after = rest.substr(2);
    std::size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    std::string_view path_text = slash == std::string_view::npos ? std::string_view() : after.substr(slash);

    std::string userinfo_text;
    // The last '@' is the one that separates userinfo from the host; any earlier '@' is escaped as
    // %40 inside the username.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (authority.empty()) return std::nullopt;
      std::size_t sep = userinfo.find(':');
      std::string username, password;
      encode_into(username, userinfo.substr(0, sep), userinfo_set);
      if (sep != std::string_view::npos) encode_into(password, userinfo.substr(sep + 1), userinfo_set);
      // When both the username and the password are empty, no "@" is written at all.
      if (!username.empty() || !password.empty())
        userinfo_text = username + (password.empty() ? "" : ":" + password) + "@";
    }
    std::string_view host_text = authority, port_text;
    bool bracket = false, has_port = false;
    // Colons inside brackets belong to the IPv6 host, so they cannot start the port.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') bracket = true;
      else if (authority[i] == ']') bracket = false;
      else if (authority[i] == ':' && !bracket) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        has_port = true;
        break;
      }
    }
    if (has_port && host_text.empty()) return std::nullopt;
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    std::string port;
    if (!port_text.empty()) {
      std::uint32_t value = 0;
      for (char c : port_text) {
        if (!digit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      port = ":" + std::to_string(value);
    }
    out += "//" + userinfo_text + *host + port;
    if (!path_text.empty())
      for (auto& segment : parse_path(path_text.substr(1))) out += "/" + segment;
  } else {
    auto path = parse_path(rest.substr(1));
    // Without a host, a path starting with an empty segment would read as an authority.
    if (path.size() > 1 && path[0].empty()) out += "/.";
    for (auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  // The returned scheme is the lower-cased copy, not the original text.
  return Url{std::move(scheme), std::move(out)};
}

}  // namespace quorvane::shell
