// Every fixed instruction the AI features send, in one place. The texts are exact: the service was
// tuned against these bytes, and the tests hold each assembled system text to its digest.
#pragma once
#include <string>
#include <string_view>

namespace quorvane::prompts {

// ---- the texts, as written ------------------------------------------------------------------
extern const std::string_view kSummaryBase;
extern const std::string_view kSummaryMeetingIntro;
extern const std::string_view kSummaryGenericIntro;
extern const std::string_view kSummaryMeetingTitleRule;
extern const std::string_view kSummaryGenericTitleRule;
extern const std::string_view kMergeAlone;
extern const std::string_view kMergeWithPreviousHead;
extern const std::string_view kMergeWithPreviousMiddle;
extern const std::string_view kMergeWithPreviousTail;
extern const std::string_view kTitleSystem;
extern const std::string_view kPartNotes;
extern const std::string_view kHanSystem;
extern const std::string_view kChatNote;
extern const std::string_view kChatLiveAddon;
extern const std::string_view kChatVideo;
extern const std::string_view kWriterBase;
extern const std::string_view kKindDefault;
extern const std::string_view kKindSelection;
extern const std::string_view kKindSummary;
extern const std::string_view kKindPost;
extern const std::string_view kKindArticle;
extern const std::string_view kKindWorkshop;
extern const std::string_view kKindLecture;
extern const std::string_view kKindMeeting;
extern const std::string_view kLengthPost;
extern const std::string_view kLengthSummary;
extern const std::string_view kLengthSelection;
extern const std::string_view kLengthLong;
extern const std::string_view kLengthShort;
extern const std::string_view kLengthMedium;
extern const std::string_view kContinuationCut;
extern const std::string_view kContinuationTailHeading;
extern const std::string_view kContinuationRest;

// ---- assembled system texts (the transport appends its own rule after these) ------------------

// Meeting summary. `label` is the word for the recording ("cuộc họp" or "bản ghi").
std::string merge_rule(bool has_previous, std::string_view label);
// The summary instruction with `merge_rule` in place; `generic` swaps the meeting introduction and
// title rule for the wording that suits videos, lectures and other recordings.
std::string summary_system(std::string_view merge_rule, bool generic);

// Note chat, by mode: the note prompt, the note prompt with the live add-on, the video prompt.
std::string chat_live_system();

// Document writer: the kind text (any unknown kind, "custom" included, gets the default), the
// length text (kind first, then length; both compared byte for byte), and the writing pass's
// system text built from the two.
std::string_view kind_text(std::string_view kind);
std::string_view length_text(std::string_view kind, std::string_view length);
std::string writer_system(std::string_view kind, std::string_view length);

// The user text of a continuing writing pass: the first pass's input (compact JSON text), the
// completed part of the document so far, and its unfinished rest (already trimmed).
std::string writer_continuation(std::string_view input, std::string_view completed, std::string_view unfinished);

}  // namespace quorvane::prompts
