// A model's summary answer and the text helpers under it. The input is the answer text: its JSON
// object is taken out, read as a summary (and, the same value, as a segment and a writer request),
// validated against known ids named by the first line, printed for the page and compacted for the
// model; the text helpers are held to their promises on the raw input, malformed UTF-8 included.
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "src/ai/records.hpp"

using namespace quorvane;

namespace {

void check_text(std::string_view s, std::size_t n) {
  const std::size_t count = text::scalar_count(s);
  FUZZ_CHECK(count <= s.size());
  FUZZ_CHECK(text::utf16_length(s) >= count && text::utf16_length(s) <= 2 * count);
  auto first = text::first_scalars(s, n);
  FUZZ_CHECK(text::scalar_count(first) == std::min(n, count));
  FUZZ_CHECK(text::scalar_count(text::last_scalars(s, n)) == std::min(n, count));
  FUZZ_CHECK(text::scalar_count(first) + text::scalar_count(s.substr(first.size())) == count);
  auto cut = text::first_bytes(s, n);
  FUZZ_CHECK(cut.size() <= n && text::is_boundary(s, cut.size()));
  FUZZ_CHECK(text::ceil_boundary(s, n) >= std::min(n, s.size()));
  auto trimmed = text::trim(s);
  FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
  FUZZ_CHECK(text::trim(trimmed) == trimmed);
  FUZZ_CHECK(text::is_blank(s) == trimmed.empty());
  std::string collapsed = text::collapse_white_space(s);
  FUZZ_CHECK(text::trim(collapsed) == collapsed);
  FUZZ_CHECK(collapsed.find("  ") == std::string::npos);
  std::string lower = text::to_lower(s);
  FUZZ_CHECK(text::valid_utf8(lower));
  std::string title = ai::clean_title(s);
  FUZZ_CHECK(text::scalar_count(title) <= ai::kTitleMaxChars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t n = input.byte();
  std::string_view answer = input.rest();
  check_text(answer, n);

  auto line_end = answer.find('\n');
  ai::KnownIds known;
  std::string_view ids = answer.substr(0, line_end);
  for (auto& part : fuzz::sections(ids, " ")) known.emplace(part);

  auto parsed = ai::parse_json_object(answer);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  (void)record::read<ai::TranscriptSegment>(*parsed);
  (void)record::read<writer::WriteRequest>(*parsed);
  auto summary = ai::read_summary(*parsed);
  json compact = ai::compact_json(*parsed);
  FUZZ_CHECK(compact.type() == parsed->type());
  if (!summary) return 0;
  ai::AliasMap aliases;
  for (const auto& id : known) aliases.emplace(id, id);
  ai::map_evidence(*summary, aliases);
  auto valid = ai::validate_summary_with(*summary, known);
  for (auto* list : ai::evidence_lists(valid)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      FUZZ_CHECK(known.contains((*list)[i]));
      if (i) FUZZ_CHECK((*list)[i - 1] < (*list)[i]);
    }
  }
  for (const auto& d : valid.decisions) FUZZ_CHECK(!d.evidence_ids.empty() && !text::is_blank(d.text));
  for (const auto& u : valid.unresolved_topics) FUZZ_CHECK(u.status == ai::kNoFinalDecision);
  // The page's form reads back as the same summary.
  auto page = record::to_ordered_json(valid);
  auto again = ai::read_summary(json::parse(page.dump()));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(record::to_ordered_json(*again) == page);
  (void)ai::compact_json(record::to_json(valid)).dump();
  return 0;
}
