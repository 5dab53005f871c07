/*
 * Pulls the JSON object out of a model's answer, prunes a summary's JSON before it is shown back
 * to the model, and checks a read summary against the transcript's segment ids. evidence_lists is
 * the shared walk: map_evidence and validate_summary_with both edit the lists in place through the
 * pointers it returns. Those pointers aim into the item vectors, so validate_summary_with finishes
 * all evidence edits before keep_items erases any item.
 */
#include "src/ai/records.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace quorvane::ai {

namespace {

// The parser's own description, without its "[json.exception.…] " tag.
std::string describe(const json::exception& e) {
  std::string what = e.what();
  // Only a leading '[' tag is cut, through the first "] ", so "[json.exception.parse_error.101]
  // parse error at …" becomes "parse error at …"; text without the tag is returned whole.
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// The ASCII double quote, number sign, apostrophe, asterisk and full stop, plus the two curly
// double quotes.
bool is_title_mark(char32_t c) {
  return c == U'"' || c == U'#' || c == U'\'' || c == U'*' || c == U'.' || c == U'\u201C' || c == U'\u201D';
}

// Erase-remove, so the items that survive keep their relative order.
template <class Item>
void keep_items(std::vector<Item>& items, auto&& keep) {
  items.erase(std::remove_if(items.begin(), items.end(), [&](const Item& item) { return !keep(item); }), items.end());
}

}  // namespace

Result<json> parse_json_object(std::string_view answer) {
  // The span runs from the first '{' to the last '}'. For "ok: {"a":1} bye" that is {"a":1}. Two
  // objects such as "{…} {…}" give one span that fails to parse (kJsonInvalid). "} x {" has its
  // last '}' before its first '{' (kJsonNotClosed).
  auto first = answer.find('{');
  if (first == std::string_view::npos) return fail(kNoJsonObject);
  auto last = answer.rfind('}');
  if (last == std::string_view::npos || last < first) return fail(kJsonNotClosed);
  try {
    return json::parse(answer.substr(first, last - first + 1));
  } catch (const json::exception& e) {
    return fail(kJsonInvalid + describe(e));
  }
}

// Each structured node is visited twice. The first pop pushes it back marked done and then pushes
// its structured children above it, so every child is pruned before the parent's own members are
// tested.
json compact_json(json value) {
  // Children are pruned before their parent looks at them; the stack keeps any depth off the
  // machine stack.
  struct Visit {
    json* node;
    bool children_done;
  };
  std::vector<Visit> stack{{&value, false}};
  while (!stack.empty()) {
    Visit visit = stack.back();
    stack.pop_back();
    json& node = *visit.node;
    if (!node.is_structured()) continue;
    if (!visit.children_done) {
      stack.push_back({&node, true});
      for (auto& child : node)
        if (child.is_structured()) stack.push_back({&child, false});
      continue;
    }
    // Arrays are walked into but never shrunk, so a null or "" element inside an array stays.
    if (!node.is_object()) continue;
    for (auto it = node.begin(); it != node.end();) {
      const json& v = *it;
      // An object emptied by pruning is {} and does not count as empty here, so it stays in its
      // parent.
      bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                   (v.is_array() && v.empty());
      if (empty) it = node.erase(it);
      else ++it;
    }
  }
  return value;
}

std::vector<std::vector<std::string>*> evidence_lists(MeetingSummary& s) {
  std::vector<std::vector<std::string>*> lists;
  // One list per item, so the reserve is the total item count.
  lists.reserve(s.key_points.size() + s.decisions.size() + s.tentative_decisions.size() + s.open_questions.size() +
                s.unresolved_topics.size() + s.action_items.size() + s.deferred.size());
  for (auto* bullets : {&s.key_points, &s.decisions, &s.tentative_decisions, &s.open_questions})
    for (auto& item : *bullets) lists.push_back(&item.evidence_ids);
  for (auto& item : s.unresolved_topics) lists.push_back(&item.evidence_ids);
  for (auto& item : s.action_items) lists.push_back(&item.evidence_ids);
  for (auto& item : s.deferred) lists.push_back(&item.evidence_ids);
  return lists;
}

// Builds each list anew. With aliases s2 -> seg-9, the list ["s2","zz","s2"] becomes
// ["seg-9","seg-9"]: the unaliased id is lost and the duplicate stays.
void map_evidence(MeetingSummary& summary, const AliasMap& aliases) {
  for (auto* ids : evidence_lists(summary)) {
    std::vector<std::string> mapped;
    mapped.reserve(ids->size());
    for (const auto& id : *ids)
      if (auto it = aliases.find(id); it != aliases.end()) mapped.push_back(it->second);
    *ids = std::move(mapped);
  }
}

void keep_evidence(std::vector<std::string>& ids, const KnownIds& known) {
  std::erase_if(ids, [&](const std::string& id) { return !known.contains(id); });
}

MeetingSummary validate_summary_with(MeetingSummary s, const KnownIds& known) {
  s.title = clean_title(s.title);
  // Evidence is filtered before the items are judged, so an item that cites only unknown ids ends
  // up with an empty list and is dropped below. Sorting then unique() leaves the ids in sorted
  // order, not citation order.
  for (auto* ids : evidence_lists(s)) {
    keep_evidence(*ids, known);
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  auto has_text = [](const std::string& t) { return !text::is_blank(t); };
  keep_items(s.key_points, [&](const SummaryBullet& b) { return has_text(b.text); });
  keep_items(s.open_questions, [&](const SummaryBullet& b) { return has_text(b.text); });
  // Decisions need evidence as well as text; key points and open questions only need text.
  for (auto* list : {&s.decisions, &s.tentative_decisions})
    keep_items(*list, [&](const SummaryBullet& b) { return has_text(b.text) && !b.evidence_ids.empty(); });
  for (auto& topic : s.unresolved_topics) {
    // The status is overwritten whatever the model sent. A topic with no text takes its topic as
    // its text, but whether it is kept depends on topic and evidence only.
    topic.status = kNoFinalDecision;
    if (!has_text(topic.text)) topic.text = topic.topic;
  }
  keep_items(s.unresolved_topics, [&](const UnresolvedTopic& t) { return has_text(t.topic) && !t.evidence_ids.empty(); });
  keep_items(s.action_items, [&](const ActionItem& a) { return has_text(a.task) && !a.evidence_ids.empty(); });
  keep_items(s.deferred, [&](const DeferredItem& d) { return has_text(d.text) && !d.evidence_ids.empty(); });
  return s;
}

std::string clean_title(std::string_view title) {
  // Trimmed once, then marks are peeled one scalar at a time from each end. "\"Weekly sync.\""
  // becomes "Weekly sync".
  std::string_view t = text::trim(title);
  while (!t.empty()) {
    auto d = text::decode_at(t, 0);
    if (!is_title_mark(d.scalar)) break;
    t.remove_prefix(d.length);
  }
  while (!t.empty()) {
    auto last = text::last_scalars(t, 1);
    if (!is_title_mark(text::decode_at(last, 0).scalar)) break;
    t.remove_suffix(last.size());
  }
  std::string collapsed = text::collapse_white_space(t);
  // first_scalars counts characters, not bytes, so the resize keeps at most 80 whole UTF-8
  // characters.
  collapsed.resize(text::first_scalars(collapsed, kTitleMaxChars).size());
  return collapsed;
}

}  // namespace quorvane::ai
