// The instructions are held to digests of the exact texts the service was tuned against: SHA-256
// of the `system` member as the transport sends it (our text, "\n", the transport's own rule),
// first 16 hex digits. A changed byte anywhere shows up here.
#include "src/ai/prompts.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <string>

#include "src/account/account.hpp"

namespace quorvane::prompts {
namespace {

// Hashes the text after account::ai_system has wrapped it, so each digest covers the bytes the
// transport sends and not the bare instruction. The SHA-256 comes from libsodium, and only its
// first 8 bytes are hex-encoded, high nibble first, giving 16 lowercase digits.
std::string digest16(const std::string& system) {
  const std::string sent = account::ai_system(system);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(sent.data()), sent.size());
  // Nibble lookup: a byte 0x3c gives digest[i] >> 4 == 3 and digest[i] & 15 == 12, so it writes
  // "3c".
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Eight bytes make 16 characters, the length of every expected digest in the table below.
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// One table row: a label printed on failure, the system text as built, and its expected 16-digit
// digest.
struct Case {
  const char* name;
  std::string system;
  const char* digest;
};

// Covers all four pairings of the previous-summary flag with the label and source flag, the fixed
// texts, and writer kind/length pairs. These include the unknown length "x" and the mixed-case
// "Meeting"/"LONG", so the fallback texts are pinned too.
TEST(Prompts, EverySystemTextMatchesItsDigest) {
  const Case cases[] = {
      {"summary, no source, no previous", summary_system(merge_rule(false, "cuộc họp"), false), "0e6cbc2d27d6ce15"},
      {"summary, no source, previous", summary_system(merge_rule(true, "cuộc họp"), false), "2092cb31de42923a"},
      {"summary, source, no previous", summary_system(merge_rule(false, "bản ghi"), true), "67ed593e8b6c18c6"},
      {"summary, source, previous", summary_system(merge_rule(true, "bản ghi"), true), "8dfba7990ed7f909"},
      {"title", std::string(kTitleSystem), "3c762a7195866d40"},
      {"part notes", std::string(kPartNotes), "970e05dd76eaa756"},
      {"han", std::string(kHanSystem), "9b9b26895f94eb5c"},
      {"chat note", std::string(kChatNote), "4c555917a82883f0"},
      {"chat live", chat_live_system(), "ab8b2cef6368d508"},
      {"chat video", std::string(kChatVideo), "18cb76a1da2461e8"},
      {"writer workshop/long", writer_system("workshop", "long"), "ed39c995e63065a1"},
      {"writer lecture/short", writer_system("lecture", "short"), "d205a0ae8acd6923"},
      {"writer meeting/medium", writer_system("meeting", "medium"), "351d6f9cdb862ed6"},
      {"writer article/x", writer_system("article", "x"), "de1d0d29f53acfb7"},
      {"writer post/long", writer_system("post", "long"), "fdff9ab0584d0cf9"},
      {"writer summary/short", writer_system("summary", "short"), "3d90bb9b21148046"},
      {"writer selection/long", writer_system("selection", "long"), "a221742a5f35efc5"},
      {"writer Meeting/LONG", writer_system("Meeting", "LONG"), "1ac700a87be0421f"},
  };
  // EXPECT rather than ASSERT, so one run reports every mismatching text, each tagged with its
  // case name.
  for (const Case& c : cases) EXPECT_EQ(digest16(c.system), c.digest) << c.name;
}

// Pins the user-side text that writer_continuation builds from the request JSON, the completed
// part and the unfinished rest. It is hashed as is, without the account::ai_system wrapping that
// digest16 applies.
TEST(Prompts, WriterContinuationUserText) {
  // Input {"content":"a","instruction":"","source":"transcript","title":"T"} and the document
  // "# T\n\nMột\n\nHai ba": the completed part is "# T\n\nMột", the unfinished rest "Hai ba".
  const std::string text = writer_continuation(
      R"({"content":"a","instruction":"","source":"transcript","title":"T"})", "# T\n\nMột", "Hai ba");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // 17 bytes hold 16 hex digits plus the terminator. Each snprintf writes two digits and a NUL at
  // offset 2*i, and the next call overwrites that NUL.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(std::string(hex), "dcbc29bf5a2f40f0") << text;
}

// Sizes as the texts were handed over: a second, independent check of each copy.
TEST(Prompts, SizesOfTheFixedTexts) {
  // Two counts besides byte length: UTF-16 code units and Unicode scalar values. Vietnamese
  // letters take several UTF-8 bytes, so the counts differ. For example, "ệ" is 3 bytes, 1 UTF-16
  // unit and 1 scalar. Each expectation uses the measure its figure was recorded in.
  const auto utf16 = [](std::string_view s) { return icu::UnicodeString::fromUTF8(s).length(); };
  const auto scalars = [](std::string_view s) { return icu::UnicodeString::fromUTF8(s).countChar32(); };
  // size() on a string_view counts UTF-8 bytes, not characters.
  EXPECT_EQ(kSummaryBase.size(), 2499u);
  EXPECT_EQ(kTitleSystem.size(), 285u);
  EXPECT_EQ(kPartNotes.size(), 1566u);
  EXPECT_EQ(kHanSystem.size(), 449u);
  EXPECT_EQ(utf16(kChatNote), 3261);
  EXPECT_EQ(scalars(kChatLiveAddon), 544);
  EXPECT_EQ(scalars(kChatVideo), 1038);
  EXPECT_EQ(scalars(kWriterBase), 1412);
}

// A decomposed letter (base plus combining mark) looks like its composed form but has other bytes,
// so it would change the digests. This test names the piece that holds it.
TEST(Prompts, EveryTextIsNormalizedComposed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // ASSERT because nfc is dereferenced below; a failed lookup must stop the test here.
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string_view texts[] = {
      kSummaryBase, kSummaryMeetingIntro, kSummaryGenericIntro, kSummaryMeetingTitleRule, kSummaryGenericTitleRule,
      kMergeAlone, kMergeWithPreviousHead, kMergeWithPreviousMiddle, kMergeWithPreviousTail, kTitleSystem, kPartNotes,
      kHanSystem, kChatNote, kChatLiveAddon, kChatVideo, kWriterBase, kKindDefault, kKindSelection, kKindSummary,
      kKindPost, kKindArticle, kKindWorkshop, kKindLecture, kKindMeeting, kLengthPost, kLengthSummary,
      kLengthSelection, kLengthLong, kLengthShort, kLengthMedium};
  for (std::string_view text : texts) {
    // The first 60 bytes label a failure. substr counts bytes, so the cut may fall inside a
    // multi-byte letter.
    EXPECT_TRUE(nfc->isNormalized(icu::UnicodeString::fromUTF8(text), status)) << text.substr(0, 60);
    EXPECT_TRUE(U_SUCCESS(status));
  }
}

// The output of merge_rule is substituted into the summary text. The meeting variant must leave no
// MERGE_RULE placeholder, and each variant must open with its own intro and carry only its own
// title rule.
TEST(Prompts, SummaryVariantsSwapOnlyWhatTheyShould) {
  const std::string meeting = summary_system(merge_rule(false, "cuộc họp"), false);
  const std::string generic = summary_system(merge_rule(true, "bản ghi"), true);
  EXPECT_EQ(meeting.find("MERGE_RULE"), std::string::npos);
  EXPECT_TRUE(meeting.starts_with(kSummaryMeetingIntro));
  EXPECT_TRUE(generic.starts_with(kSummaryGenericIntro));
  // The generic title rule must be followed directly by the sentence on an unclear topic and a
  // newline, which pins the joint between the two pieces as well.
  EXPECT_NE(generic.find(std::string(kSummaryGenericTitleRule) + " Chưa rõ chủ đề thì để rỗng.\n"), std::string::npos);
  EXPECT_EQ(generic.find(kSummaryMeetingTitleRule), std::string::npos);
  // The label stands twice in the merge rule.
  const std::string rule = merge_rule(true, "bản ghi");
  // find and rfind return different positions only when the label occurs at least twice.
  EXPECT_EQ(rule.find("bản ghi") != rule.rfind("bản ghi"), true);
  // The rule as merge_rule returns it appears unchanged inside the full summary text.
  EXPECT_NE(generic.find(rule), std::string::npos);
}

// Kind matching is case-sensitive: an unknown, empty or differently cased kind gets kKindDefault.
// For post, summary and selection the length text is the kind's own, not the one the length names.
// "Meeting"/"LONG" matches neither a kind nor a length and gets kLengthMedium.
TEST(Prompts, KindAndLengthChoice) {
  struct Row {
    const char* kind;
    const char* length;
    std::string_view kind_text;
    std::string_view length_text;
  };
  const Row rows[] = {
      {"custom", "long", kKindDefault, kLengthLong},      {"", "short", kKindDefault, kLengthShort},
      {"Meeting", "LONG", kKindDefault, kLengthMedium},   {"post", "long", kKindPost, kLengthPost},
      {"summary", "short", kKindSummary, kLengthSummary}, {"selection", "long", kKindSelection, kLengthSelection},
      {"meeting", "medium", kKindMeeting, kLengthMedium},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kind_text(row.kind), row.kind_text) << row.kind;
    EXPECT_EQ(length_text(row.kind, row.length), row.length_text) << row.kind << "/" << row.length;
  }
  // "chưa rõ" stands in straight quotes in the minutes' kind text; the Han instruction's example
  // holds the one-character ellipsis.
  EXPECT_NE(kKindMeeting.find("ghi \"chưa rõ\" khi"), std::string_view::npos);
  // The ellipsis is searched for as the single character U+2026 inside the JSON example, so three
  // dots would fail.
  EXPECT_NE(kHanSystem.find("{\"sentences\": [\"…\"]}"), std::string_view::npos);
}

}  // namespace
}  // namespace quorvane::prompts
