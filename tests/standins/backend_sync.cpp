// The backend stand-in's note sync and share links: the stored procedures `push_note`,
// `pull_notes`, `note_sync_usage` and the five share procedures, and the `note_shares` table read
// through the REST query form the client uses. Revisions count per account and note, `seq` is one
// counter for every account, and each stored change is announced on the realtime socket.
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <cstdio>
#include <ctime>

#include "tests/standins/backend_state.hpp"

namespace quorvane::standins {

namespace {

// Every argument error from the procedures goes out through this helper as a 400 with the same
// code, and with detail and hint always null.
Reply bad_request(const std::string& message) {
  return Reply::json_body(400, json{{"code", "22023"}, {"message", message}, {"details", nullptr}, {"hint", nullptr}});
}

// Refusals such as "too_large", "quota" and "not_found" also go out through this helper with
// status 200, carrying an "error" member in the body.
Reply ok_answer(const json& body) { return Reply::json_body(200, body); }

// Gives a pointer into `p` rather than a copy, so callers can tell a missing key (null pointer)
// from a key holding JSON null.
const json* member(const json& p, const char* key) {
  auto found = p.find(key);
  return found == p.end() ? nullptr : &*found;
}

std::optional<std::string> text_of(const json& p, const char* key) {
  const json* v = member(p, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Takes signed and unsigned JSON integers but rejects floats, and rejects unsigned values above
// INT64_MAX so the get below cannot wrap to a negative number.
std::optional<std::int64_t> integer_of(const json& p, const char* key) {
  const json* v = member(p, key);
  if (!v || !(v->is_number_integer() || v->is_number_unsigned())) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

json edited_at(const json& body) {
  // A body without a text "editedAt" (or a null or non-object body) logs as null.
  if (body.is_object() && body.value("editedAt", json()).is_string()) return body["editedAt"];
  return nullptr;
}

std::string random_token() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string token;
  // Each of the 22 characters is drawn uniformly from the 64-symbol alphabet, so the token needs
  // no escaping in a URL query.
  for (int i = 0; i < 22; ++i) token += alphabet[randombytes_uniform(64)];
  return token;
}

std::string random_uuid() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, marking a random (version
  // 4) UUID.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string decode_query(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Turns the two hex digits after '%' into one byte, and the loop index then skips past them.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads the share arguments create_share and update_share have in common; an error text or nothing.
std::optional<std::string> share_content(const json& p, json& parts, json& snapshot, json& expires_at) {
  // Every argument is checked before any output is written, so on an error `parts`, `snapshot` and
  // `expires_at` are left as they were.
  const json* pp = member(p, "p_parts");
  const json* ps = member(p, "p_snapshot");
  const json* pe = member(p, "p_expires_at");
  if (!pp || !pp->is_array() || !std::all_of(pp->begin(), pp->end(), [](const json& e) { return e.is_string(); }))
    return "p_parts must be a list of texts";
  if (!ps || !ps->is_object()) return "p_snapshot must be an object";
  if (!pe || !(pe->is_null() || pe->is_string())) return "p_expires_at must be a date or null";
  parts = *pp;
  snapshot = *ps;
  if (pe->is_null()) {
    expires_at = nullptr;
  } else {
    // The expiry is parsed and written back out in this file's own form, so stored expiries always
    // compare and parse the same way, whatever offset the caller used.
    auto ms = parse_iso_time(pe->get<std::string>());
    if (!ms) return "invalid input syntax for type timestamp with time zone: \"" + pe->get<std::string>() + "\"";
    expires_at = iso_time(*ms);
  }
  return std::nullopt;
}

}  // namespace

std::string iso_time(std::int64_t ms) {
  // Floors toward negative infinity so that the milliseconds stay in 0..999, e.g. ms = -1 gives
  // seconds (-1000)/1000 = -1 and millis -1 - (-1000) = 999; ms = 1500 gives 1 and 500.
  std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - seconds * 1000);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

// Reads YYYY-MM-DD, then 'T' or a space, then hh:mm:ss, an optional fraction and an optional Z or
// ±hh[:]mm offset, and gives milliseconds since the epoch, or nothing for any other text,
// including trailing characters.
std::optional<std::int64_t> parse_iso_time(std::string_view s) {
  std::size_t at = 0;
  // Reads exactly `digits` decimal digits at `at`, moving `at` only when all of them are present.
  auto number = [&](std::size_t digits) -> std::optional<int> {
    if (at + digits > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at += digits;
    return v;
  };
  auto expect = [&](char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  auto year = number(4);
  if (!year || !expect('-')) return std::nullopt;
  auto month = number(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = number(2);
  if (!day || !(expect('T') || expect(' '))) return std::nullopt;
  auto hour = number(2);
  if (!hour || !expect(':')) return std::nullopt;
  auto minute = number(2);
  if (!minute || !expect(':')) return std::nullopt;
  auto second = number(2);
  if (!second) return std::nullopt;
  int millis = 0;
  if (expect('.')) {
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Only the first three fraction digits count, and the rest are skipped, e.g. ".1234" gives
      // 123 ms.
      if (digits < 3) millis = millis * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to milliseconds, e.g. ".5" gives 5, then 50, then 500.
    for (; digits < 3; ++digits) millis *= 10;
  }
  int offset_minutes = 0;
  if (expect('Z') || expect('z')) {
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at] == '-' ? -1 : 1;
    ++at;
    auto oh = number(2);
    if (!oh) return std::nullopt;
    // The colon in the offset is optional, so "+0530" and "+05:30" both give 330 minutes.
    expect(':');
    auto om = number(2);
    if (!om) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  // The ranges are checked only once the whole text has been read; a day of 31 is accepted for any
  // month, and a second of 60 is passed on to timegm.
  if (at != s.size() || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // The offset is subtracted to reach UTC, e.g. "+02:00" gives offset_minutes 120 and takes 7200
  // seconds off the local time.
  std::int64_t seconds = static_cast<std::int64_t>(timegm(&tm)) - offset_minutes * 60;
  return seconds * 1000 + millis;
}

// ---- procedures ----------------------------------------------------------------------------------

Reply Backend::State::sync_rpc(const Exchange& x, const std::string& email) {
  // The procedure name is what follows the fixed RPC prefix in the path.
  std::string name = x.path.substr(std::string_view("/rest/v1/rpc/").size());
  // An empty body stands for no arguments, and each procedure then reports its own missing fields.
  json p = x.body.empty() ? json::object() : x.json_body();
  if (!p.is_object()) return Reply::json_body(400, json{{"code", "PGRST102"}, {"message", "Invalid body"}});
  std::string user = user_uuid(email);
  if (name == "push_note") return push_note(user, p);
  if (name == "pull_notes") return pull_notes(user, p);
  if (name == "note_sync_usage") return usage(user);
  if (name == "get_share" || name == "copy_share" || name == "create_share" || name == "update_share" ||
      name == "revoke_share")
    return share(name, user, p);
  return Reply::json_body(404, json{{"code", "PGRST202"}, {"message", "Could not find the function public." + name}});
}

// Every accepted change goes through here: the note's `rev` rises by one per note, while `seq`
// takes the next value of the one counter shared by all accounts, so a pull cursor orders changes
// across notes.
const Backend::State::Row& Backend::State::store(const std::string& user, const std::string& note_id, json body,
                                                 json deleted, const std::string& device, std::int64_t base_rev,
                                                 bool notify_sockets) {
  // Indexing creates the row on first use, so a new note starts at rev 0 and is stored as rev 1.
  Row& row = rows[user][note_id];
  // The body before the change is kept so the log can show which edit this one replaced.
  json replaced = row.body;
  row.note_id = note_id;
  row.rev += 1;
  row.seq = ++seq;
  row.deleted = deleted;
  // A tombstone keeps no body and so counts 0 bytes; only live bodies count toward usage and
  // quotas.
  row.body = deleted.is_null() ? std::move(body) : json(nullptr);
  row.bytes = row.body.is_null() ? 0 : row.body.dump().size();
  // Any revision put in place by inject_row is dropped by the next real store.
  row.shown_rev.reset();
  pushes.push_back(Push{user, note_id, device, base_rev, row.rev, true, false, std::nullopt, row.body, replaced});
  record(json{{"push",
               {{"user", user}, {"note_id", note_id}, {"device", device}, {"base_rev", base_rev}, {"rev", row.rev},
                {"seq", row.seq}, {"stored", true}, {"conflict", false}, {"error", nullptr}, {"deleted", deleted},
                {"body_edited_at", edited_at(row.body)}, {"replaced_edited_at", edited_at(replaced)}}}});
  if (notify_sockets) notify(user, row);
  return row;
}

// The checks run in a fixed order, each ending the push: bad arguments (400), then body too large,
// then a revision conflict, then the account quota; only a push passing all of them is stored.
Reply Backend::State::push_note(const std::string& user, const json& p) {
  auto note = text_of(p, "p_note");
  auto base = integer_of(p, "p_base_rev");
  const json* body = member(p, "p_body");
  const json* deleted = member(p, "p_deleted");
  std::string device = text_of(p, "p_device").value_or("");
  if (!note || note->empty()) return bad_request("p_note must be a text");
  if (!base || *base < 0) return bad_request("p_base_rev must be a whole number");
  if (!body || !(body->is_null() || body->is_object())) return bad_request("p_body must be an object or null");
  if (!deleted || !(deleted->is_null() || *deleted == "deleted" || *deleted == "unsynced"))
    return bad_request("p_deleted must be \"deleted\", \"unsynced\" or null");
  // Both may be set: a deletion with a body is accepted, and `store` then throws the body away.
  if (body->is_null() && deleted->is_null()) return bad_request("a push carries a body or a deletion");

  auto& mine = rows[user];
  auto current = mine.find(*note);
  // A note the account has never stored is at revision 0, so its first push must carry base 0.
  std::int64_t rev = current == mine.end() ? 0 : current->second.rev;
  std::size_t size = body->is_null() ? 0 : body->dump().size();
  auto refused = [&](const char* error) {
    pushes.push_back(Push{user, *note, device, *base, rev, false, false, std::string(error), *body, nullptr});
    record(json{{"push", {{"user", user}, {"note_id", *note}, {"device", device}, {"base_rev", *base}, {"rev", rev},
                          {"stored", false}, {"conflict", false}, {"error", error}, {"deleted", *deleted},
                          {"body_edited_at", edited_at(*body)}, {"replaced_edited_at", nullptr}}}});
    return ok_answer(json{{"error", error}});
  };
  // Only non-deletion pushes are size-checked, against the length of the compact JSON dump.
  if (deleted->is_null() && size > limits.max_body_bytes) return refused("too_large");
  // Optimistic concurrency, e.g. stored rev 3 with base 2 gives {conflict, rev 3, body}, and the
  // client rebases and pushes again with base 3.
  if (*base != rev) {
    json out = {{"conflict", true}, {"rev", rev}};
    // A tombstone has no body to offer.
    if (current != mine.end() && !current->second.body.is_null()) out["body"] = current->second.body;
    pushes.push_back(Push{user, *note, device, *base, rev, false, true, std::nullopt, *body, nullptr});
    record(json{{"push", {{"user", user}, {"note_id", *note}, {"device", device}, {"base_rev", *base}, {"rev", rev},
                          {"stored", false}, {"conflict", true}, {"error", nullptr}, {"deleted", *deleted},
                          {"body_edited_at", edited_at(*body)}, {"replaced_edited_at", nullptr}}}});
    return ok_answer(out);
  }
  // Deletions skip the quota so an account at its limit can still free space.
  if (deleted->is_null()) {
    std::size_t notes = 0, bytes = 0;
    // The pushed note's own old body is left out, so replacing a note counts it once, e.g. with
    // max_notes 10 and 10 notes stored, an update gives 9 + 1 = 10 (allowed) and a new note gives
    // 10 + 1 = 11 (refused).
    for (const auto& [id, row] : mine)
      if (id != *note && !row.body.is_null()) ++notes, bytes += row.bytes;
    if (notes + 1 > limits.max_notes || bytes + size > limits.max_bytes) return refused("quota");
  }
  const Row& row = store(user, *note, *body, *deleted, device, *base, true);
  return ok_answer(json{{"rev", row.rev}});
}

// Gives the account's rows with seq above p_after in seq order; the client passes the last seq it
// received as the next p_after to page through changes.
Reply Backend::State::pull_notes(const std::string& user, const json& p) {
  auto after = integer_of(p, "p_after");
  auto limit = integer_of(p, "p_limit");
  if (!after || !limit || *limit < 1) return bad_request("p_after and p_limit must be whole numbers, p_limit above 0");
  std::vector<const Row*> changed_rows;
  for (const auto& [id, row] : rows[user])
    if (row.seq > *after) changed_rows.push_back(&row);
  std::sort(changed_rows.begin(), changed_rows.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
  // The page is at most 1000 rows, whatever p_limit asks for.
  std::size_t take = std::min<std::size_t>(changed_rows.size(), static_cast<std::size_t>(std::min<std::int64_t>(*limit, 1000)));
  json out = json::array();
  for (std::size_t i = 0; i < take; ++i) {
    const Row& r = *changed_rows[i];
    // A revision set by inject_row replaces the real one, so pullers see exactly what the test
    // planted.
    out.push_back(json{{"note_id", r.note_id}, {"rev", r.shown_rev.value_or(json(r.rev))}, {"seq", r.seq},
                       {"deleted", r.deleted}, {"body", r.body}});
  }
  record(json{{"pull", {{"user", user}, {"after", *after}, {"limit", *limit}, {"rows", take},
                        {"last_seq", take ? json(changed_rows[take - 1]->seq) : json(nullptr)}}}});
  return ok_answer(out);
}

// Tombstones are not counted, matching the quota arithmetic in push_note.
Reply Backend::State::usage(const std::string& user) {
  std::size_t notes = 0, bytes = 0;
  for (const auto& [id, row] : rows[user])
    if (!row.body.is_null()) ++notes, bytes += row.bytes;
  return ok_answer(json{{"notes", notes}, {"bytes", bytes}});
}

// A revoked share is never live, and a null expiry never ends; an expiry that does not parse, or
// that equals now, counts as ended.
bool Backend::State::live(const Share& s) const {
  if (s.revoked) return false;
  if (s.expires_at.is_null()) return true;
  auto ends = parse_iso_time(s.expires_at.get<std::string>());
  return ends && *ends > now_ms();
}

Reply Backend::State::share(const std::string& name, const std::string& user, const json& p) {
  auto not_found = [] { return ok_answer(json{{"error", "not_found"}}); };
  if (name == "create_share") {
    auto note = text_of(p, "p_note");
    if (!note) return bad_request("p_note must be a text");
    json parts, snapshot, expires_at;
    if (auto problem = share_content(p, parts, snapshot, expires_at)) return bad_request(*problem);
    if (snapshot.dump().size() > limits.max_body_bytes) return ok_answer(json{{"error", "too_large"}});
    // The quota counts only this user's live shares, so revoked and expired ones free a slot.
    std::size_t mine = std::count_if(shares.begin(), shares.end(), [&](const Share& s) { return s.user == user && live(s); });
    if (mine >= limits.max_live_shares) return ok_answer(json{{"error", "quota"}});
    // The clock moves forward by at least 1 ms per share, e.g. two creates at now 1000 get 1000
    // and 1001, so created_at texts are distinct and sort in creation order.
    share_clock_ms = std::max(now_ms(), share_clock_ms + 1);
    Share s{random_token(), user, *note, parts, snapshot, expires_at, iso_time(share_clock_ms), 0, false};
    shares.push_back(s);
    record(json{{"share", {{"action", "create"}, {"token", s.token}, {"user", user}, {"note_id", *note}}}});
    return ok_answer(json{{"token", s.token}});
  }
  // The other four procedures identify the share by token; an unknown token gives "not_found",
  // never a 400.
  auto token = text_of(p, "p_token");
  if (!token) return bad_request("p_token must be a text");
  auto found = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.token == *token; });
  if (name == "update_share") {
    json parts, snapshot, expires_at;
    // The arguments are validated before the share is looked up, so malformed input gives a 400
    // even for a foreign or unknown token.
    if (auto problem = share_content(p, parts, snapshot, expires_at)) return bad_request(*problem);
    // Expired shares can still be updated, for example to extend them, but revoked ones cannot.
    if (found == shares.end() || found->user != user || found->revoked) return not_found();
    if (snapshot.dump().size() > limits.max_body_bytes) return ok_answer(json{{"error", "too_large"}});
    found->parts = parts;
    found->snapshot = snapshot;
    found->expires_at = expires_at;
    record(json{{"share", {{"action", "update"}, {"token", *token}, {"user", user}}}});
    return ok_answer(json::object());
  }
  if (name == "revoke_share") {
    // Revoking twice gives "not_found" the second time.
    if (found == shares.end() || found->user != user || found->revoked) return not_found();
    found->revoked = true;
    record(json{{"share", {{"action", "revoke"}, {"token", *token}, {"user", user}}}});
    return ok_answer(json::object());
  }
  // get_share and copy_share need only the token, not ownership, and both fail the same way for
  // missing, revoked and expired shares.
  if (found == shares.end() || !live(*found)) return not_found();
  if (name == "get_share") {
    // Every successful read counts as a view, and the new count comes back in the same answer.
    ++found->views;
    return ok_answer(json{{"parts", found->parts}, {"snapshot", found->snapshot}, {"expires_at", found->expires_at},
                       {"created_at", found->created_at}, {"views", found->views}});
  }
  // copy_share: the snapshot becomes a note of the copier's account, pulled like any other.
  json body = found->snapshot;
  std::string id = random_uuid();
  body["id"] = id;
  body["origin"] = "shared";
  std::size_t notes = 0, bytes = 0;
  for (const auto& [nid, row] : rows[user])
    if (!row.body.is_null()) ++notes, bytes += row.bytes;
  // The same quota arithmetic as a new note in push_note; the per-body size limit was already
  // applied when the share was created or updated.
  if (notes + 1 > limits.max_notes || bytes + body.dump().size() > limits.max_bytes) return ok_answer(json{{"error", "quota"}});
  // Base 0 with a fresh id always stores rev 1, and the copier's sockets are told as for any push.
  store(user, id, std::move(body), nullptr, "share", 0, true);
  record(json{{"share", {{"action", "copy"}, {"token", *token}, {"user", user}, {"note_id", id}}}});
  return ok_answer(json{{"note_id", id}});
}

// ---- the share table -----------------------------------------------------------------------------

Reply Backend::State::note_shares(const Exchange& x, const std::string& email) {
  // A read-only view of the shares shaped like a database table; snapshots are not exposed as a
  // column.
  static const std::vector<std::string> columns = {"token",      "user_id",    "note_id", "parts",     "views",
                                                   "expires_at", "created_at", "revoked_at"};
  auto known = [&](const std::string& c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
  auto no_column = [](const std::string& c) {
    return Reply::json_body(400, json{{"code", "42703"}, {"message", "column note_shares." + c + " does not exist"}});
  };
  std::string user = user_uuid(email);
  // Without a select parameter every column is returned.
  std::vector<std::string> selected = columns;
  std::vector<std::pair<std::string, std::string>> filters;  // column, operator text
  auto q = x.target.find('?');
  std::string_view rest = q == std::string::npos ? std::string_view() : std::string_view(x.target).substr(q + 1);
  // Splits the query at '&', then each piece at its first '='; a piece without '=' fails the whole
  // request.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return bad_request("malformed query");
    std::string key = decode_query(piece.substr(0, eq));
    std::string value = decode_query(piece.substr(eq + 1));
    if (key == "select") {
      selected.clear();
      // Each comma-separated name must be a known column; an empty select value leaves no columns,
      // so each row comes back as an empty object.
      std::string_view list = value;
      while (!list.empty()) {
        auto comma = list.find(',');
        std::string c(list.substr(0, comma));
        if (!known(c)) return no_column(c);
        selected.push_back(c);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (key == "order") {
      // Only newest-first ordering is accepted, and it is applied whether or not it is asked for.
      if (value != "created_at.desc") return Reply::json_body(400, json{{"code", "PGRST100"}, {"message", "order not served: " + value}});
    } else {
      if (!known(key)) return no_column(key);
      if (value != "is.null" && !value.starts_with("eq."))
        return Reply::json_body(400, json{{"code", "PGRST100"}, {"message", "operator not served: " + value}});
      // Filters combine with AND; a key that is repeated adds a second condition.
      filters.emplace_back(key, value);
    }
  }
  std::vector<const Share*> mine;
  // Only the caller's own shares are listed, whatever the filters say.
  for (const auto& s : shares)
    if (s.user == user) mine.push_back(&s);
  // created_at texts share one fixed format, so comparing them as strings orders them by time.
  std::stable_sort(mine.begin(), mine.end(), [](const Share* a, const Share* b) { return a->created_at > b->created_at; });
  json out = json::array();
  for (const Share* s : mine) {
    json row = {{"token", s->token},           {"user_id", s->user},           {"note_id", s->note_id},
                {"parts", s->parts},           {"views", s->views},            {"expires_at", s->expires_at},
                {"created_at", s->created_at}, {"revoked_at", s->revoked ? json(s->created_at) : json(nullptr)}};
    bool keep = true;
    for (const auto& [column, op] : filters) {
      const json& v = row[column];
      if (op == "is.null") {
        keep = keep && v.is_null();
        continue;
      }
      std::string wanted = op.substr(3);
      // Non-text values compare through their JSON text, e.g. views=eq.3 matches a views of 3, and
      // a null column compares as "null".
      std::string have = v.is_string() ? v.get<std::string>() : v.dump();
      // Note ids are UUIDs to the database: letter case does not matter.
      keep = keep && (column == "note_id" ? lower_ascii(have) == lower_ascii(wanted) : have == wanted);
    }
    if (!keep) continue;
    json picked = json::object();
    for (const auto& c : selected) picked[c] = row[c];
    out.push_back(picked);
  }
  return ok_answer(out);
}

// ---- the tests' side -----------------------------------------------------------------------------

namespace {
// Copies the fields tests inspect out of a row, so callers hold no reference into the guarded
// state.
Backend::SyncNote note_of(const Backend::State::Row& r) { return {r.note_id, r.rev, r.seq, r.deleted, r.body}; }
}  // namespace

std::vector<Backend::SyncNote> Backend::stored_notes(const std::string& email) const {
  std::lock_guard lock(state_->m);
  std::vector<SyncNote> out;
  auto found = state_->rows.find(user_uuid(email));
  if (found == state_->rows.end()) return out;
  for (const auto& [id, row] : found->second) out.push_back(note_of(row));
  // Rows come out in store order (ascending seq), not in map order.
  std::sort(out.begin(), out.end(), [](const SyncNote& a, const SyncNote& b) { return a.seq < b.seq; });
  return out;
}

std::optional<Backend::SyncNote> Backend::stored_note(const std::string& email, const std::string& note_id) const {
  std::lock_guard lock(state_->m);
  auto found = state_->rows.find(user_uuid(email));
  if (found == state_->rows.end()) return std::nullopt;
  auto row = found->second.find(note_id);
  if (row == found->second.end()) return std::nullopt;
  return note_of(row->second);
}

std::vector<Backend::Push> Backend::pushes() const {
  std::lock_guard lock(state_->m);
  return state_->pushes;
}

std::vector<Backend::Share> Backend::shares() const {
  std::lock_guard lock(state_->m);
  return state_->shares;
}

void Backend::set_sync_limits(const SyncLimits& limits) {
  std::lock_guard lock(state_->m);
  state_->limits = limits;
}

Backend::SyncLimits Backend::sync_limits() const {
  std::lock_guard lock(state_->m);
  return state_->limits;
}

// Acts as another device of the account: the base is always the current revision, so it never
// conflicts and no limit is checked, and joined sockets are told.
std::int64_t Backend::phone_push(const std::string& email, const std::string& note_id, json body) {
  std::lock_guard lock(state_->m);
  std::string user = user_uuid(email);
  auto& mine = state_->rows[user];
  std::int64_t base = mine.count(note_id) ? mine[note_id].rev : 0;
  return state_->store(user, note_id, std::move(body), nullptr, "phone", base, true).rev;
}

void Backend::seed_notes(const std::string& email, const std::vector<json>& bodies) {
  std::lock_guard lock(state_->m);
  std::string user = user_uuid(email);
  for (const auto& body : bodies) {
    if (!body.is_object() || !body.value("id", json()).is_string())
      throw std::invalid_argument("a seeded note is a record with a text id");
    std::string id = body["id"];
    auto& mine = state_->rows[user];
    std::int64_t base = mine.count(id) ? mine[id].rev : 0;
    // Seeding does not notify, so sockets see no notices for seeded notes.
    state_->store(user, id, body, nullptr, "seed", base, false);
  }
}

void Backend::inject_row(const std::string& email, const std::string& note_id, json body, std::optional<json> shown_rev) {
  std::lock_guard lock(state_->m);
  std::string user = user_uuid(email);
  auto& mine = state_->rows[user];
  std::int64_t base = mine.count(note_id) ? mine[note_id].rev : 0;
  // Stored first, then given its odd revision, so the notice carries the row as pullers see it.
  auto& row = const_cast<State::Row&>(state_->store(user, note_id, std::move(body), nullptr, "phone", base, false));
  // The planted revision lasts until the note's next store.
  row.shown_rev = std::move(shown_rev);
  state_->notify(user, row);
}

void Backend::expire_share(const std::string& token) {
  std::lock_guard lock(state_->m);
  for (auto& s : state_->shares)
    if (s.token == token) s.expires_at = iso_time(state_->now_ms() - 1000);
}

void Backend::hold_pulls(bool on) {
  {
    std::lock_guard lock(state_->m);
    state_->holding_pulls = on;
    // Turning holding off also clears any releases granted that were not used.
    if (!on) state_->pull_releases = 0;
  }
  // Notified after the lock is released, so threads waiting on `changed` can take it at once.
  state_->changed.notify_all();
}

void Backend::release_pull() {
  std::lock_guard lock(state_->m);
  ++state_->pull_releases;
}

std::size_t Backend::held_pulls() const {
  std::lock_guard lock(state_->m);
  return state_->held;
}

}  // namespace quorvane::standins
