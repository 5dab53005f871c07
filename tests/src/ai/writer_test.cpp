/*
 * Tests the document writer, from its text helpers up to the full pipeline. The helpers cover
 * packing transcript lines into parts of at most 24000 characters, building part and continuation
 * prompts, cutting repeated headings, and stripping code fences. Further tests check reading parts
 * in order with a bounded number at once, and write_document against a test backend and a loopback
 * server. start and test::start_task turn a Task into a std::future, so the test thread can wait
 * with a deadline while the work runs on runtime::io. Several tests lengthen the AI exchange limit
 * so that only an abort can end a held request in time.
 */
#include "src/ai/writer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>

#include "base/text.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/ai/prompts.hpp"
#include "tests/support/ai_driver.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/standins/loopback_server.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::writer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Joins n copies of unit. With a multi-byte unit such as "ệ", the result has n characters but more
// bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Hashes the text with SHA-256 through libsodium and returns the first 8 bytes as 16 lowercase hex
// digits. That is enough to pin every byte of a long prompt in one comparison.
std::string sha_prefix(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives its high nibble, then its low nibble.
  for (int i = 0; i < 8; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

// Runs the task on runtime::io and exposes its result as a std::future. The shared promise
// outlives both the coroutine and the completion handler. On success the coroutine has already set
// the value, so the handler acts only when an exception ended the task.
template <class T>
std::future<T> start(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      runtime::io(),
      [task = std::move(task), promise]() mutable -> Task<void> { promise->set_value(co_await std::move(task)); },
      [promise](std::exception_ptr error) {
        if (error) promise->set_exception(error);
      });
  return future;
}

// ---- text tools ----------------------------------------------------------------------------------

TEST(SplitParts, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::size_t> sizes;  // characters of each part
  };
  // Sizes are counted in characters, and each joined line adds one separator. For example, 10000 +
  // 1 + 10000 = 20001 fits the 24000 limit, but another 1 + 5000 would not, so the third line
  // opens a second part. Likewise 23999 + 1 + 1 = 24001 is over the limit, while 23998 + 1 + 1 =
  // 24000 fits exactly.
  std::vector<Case> cases = {
      {"10000 + 10000 + 5000", {repeat("ạ", 10000), repeat("b", 10000), repeat("c", 5000)}, {20001, 5000}},
      {"23999 takes no line of 1", {repeat("a", 23999), "b"}, {23999, 1}},
      {"23998 takes a line of 1", {repeat("a", 23998), "b"}, {24000}},
      {"an empty part takes 24000", {repeat("ư", 24000), "x"}, {24000, 1}},
      {"over-long line", {"trước", repeat("ộ", 50000), "sau", "nữa"}, {5, 24000, 24000, 2000 + 1 + 3 + 1 + 3}},
      {"blank lines never count", {"  ", "\t", "\u3000"}, {}},
      {"trimmed lines", {"  a  ", "\u00a0b\u2003"}, {3}},
  };
  // A 50000-character line is cut into 24000, 24000 and 2000, and its pieces start new parts.
  // "trước" therefore stands alone at 5, and the 2000-character tail shares a part with "sau" and
  // "nữa". Blank lines, including those made of U+3000, are dropped, and lines are trimmed of
  // spaces such as U+00A0 and U+2003.
  for (const auto& c : cases) {
    auto parts = split_parts(c.lines, kPartLimit);
    std::vector<std::size_t> sizes;
    for (const auto& p : parts) sizes.push_back(text::scalar_count(p));
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  // Kept lines are trimmed and joined with a single newline.
  auto parts = split_parts({"  a  ", "\u00a0b\u2003"}, kPartLimit);
  EXPECT_EQ(parts, std::vector<std::string>{"a\nb"});
  // The fourth part begins with the 2000-character tail of the long line, followed by the next
  // line.
  auto long_line = split_parts({"trước", repeat("ộ", 50000), "sau"}, kPartLimit);
  EXPECT_EQ(long_line[3], repeat("ộ", 2000) + "\nsau");
}

TEST(WriterTools, PartUserText) {
  // The index is zero-based, so index 1 of 3 is written "Phần 2/3". The record title comes first,
  // and the part text follows a blank line.
  EXPECT_EQ(part_user_text("Họp", 1, 3, "dòng 1\ndòng 2"), "Tên bản ghi: Họp\nPhần 2/3.\n\nTRANSCRIPT:\ndòng 1\ndòng 2");
}

TEST(WriterTools, WriteInput) {
  // WriteRequest fields, in order, are title, lines, digest, current document, kind, length and
  // instruction.
  WriteRequest r{"T", {"a"}, {}, "   ", "post", "long", "  viết ngắn  "};
  // Keys come out in alphabetical order. The instruction is trimmed, and a blank current document
  // is left out.
  EXPECT_EQ(write_input(r, "transcript", "a").dump(),
            R"({"content":"a","instruction":"viết ngắn","source":"transcript","title":"T"})");
  // A non-blank current document is sent untrimmed as currentDocument.
  r.current = " bản cũ ";
  EXPECT_EQ(write_input(r, "none", "").dump(),
            R"({"content":"","currentDocument":" bản cũ ","instruction":"viết ngắn","source":"none","title":"T"})");
}

TEST(WriterTools, ContinuationBytes) {
  json input = {{"content", "a"}, {"instruction", ""}, {"source", "transcript"}, {"title", "T"}};
  // The hash pins the whole continuation prompt for this input and partial answer, so any change
  // to its wording or layout changes the prefix.
  std::string text = continuation(input, "# T\n\nMột\n\nHai ba");
  EXPECT_EQ(sha_prefix(text), "dcbc29bf5a2f40f0") << text;
  // The prompt starts with the compact input JSON, a blank line and the header for the unfinished
  // document.
  EXPECT_TRUE(text.starts_with(input.dump() + "\n\nTÀI LIỆU ĐANG VIẾT DỞ"));
  // Without a blank line the first block is empty and the second holds the whole answer.
  std::string flat = continuation(input, "  Một dòng  ");
  EXPECT_NE(flat.find("\n<<<\n\n>>>\n"), std::string::npos);
  EXPECT_NE(flat.find("\n<<<\nMột dòng\n>>>\n"), std::string::npos);
}

TEST(WriterTools, CompletedPrefix) {
  // completed_prefix keeps the text up to the last blank line and trims trailing spaces. With no
  // blank line, nothing counts as completed.
  EXPECT_EQ(completed_prefix("# T\n\nMột  \n\nHai"), "# T\n\nMột");
  EXPECT_EQ(completed_prefix("Một\nHai"), "");
  EXPECT_EQ(completed_prefix(""), "");
}

// without_repeats cuts the new text at the first heading that repeats a heading of the previous
// text. Headings are compared ignoring level, bold markers and letter case. It returns the trimmed
// kept text and whether a cut was made.
TEST(WriterTools, WithoutRepeats) {
  struct Case {
    std::string previous, text, kept;
    bool cut;
  } cases[] = {
      {"# Tiêu đề\n\n## Quyết Định\nx", "đoạn tiếp\n\n### **quyết định**  \ny", "đoạn tiếp", true},
      {"## Việc cần làm", "a\r\n  ## VIỆC CẦN LÀM\r\nb", "a", true},
      {"## Một", "## Hai\n## Hai\nz", "## Hai\n## Hai\nz", false},
      {"không tiêu đề", "## A\nb", "## A\nb", false},
      {"## Ý", "## Ý\nb", "", true},
  };
  // Headings repeated only within the new text are not cut, and a previous text without headings
  // cuts nothing. A repeat on the first line keeps nothing but still reports the cut, and CRLF
  // line ends are handled.
  for (const auto& c : cases) {
    auto [kept, cut] = without_repeats(c.previous, c.text);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(cut, c.cut) << c.text;
  }
}

// clean_markdown removes a wrapping fence tagged markdown, md or nothing, then trims. Any other
// tag, such as json or the partial "markdow", stays as text once the backticks go. A lone closing
// fence with no opening is kept.
TEST(WriterTools, CleanMarkdown) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"```markdown\n# A\n\nB\n```", "# A\n\nB"},
      {"  ```md\n# A\n```  ", "# A"},
      {"```\n# A\n```", "# A"},
      {"```json\n{}\n```", "json\n{}"},
      {"# A\n```", "# A\n```"},
      {"```markdow", "markdow"},
      {"```markdown", ""},
      {"\n\n  # A  \n", "# A"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_markdown(c.in), c.out) << c.in;
}

TEST(WriterTools, KindsAndRecords) {
  // Kinds match exactly, so "Meeting" spelled with a capital gets the same prompt as "custom".
  EXPECT_TRUE(kind_prompt("meeting").starts_with("KIỂU TÀI LIỆU: biên bản cuộc họp."));
  EXPECT_EQ(kind_prompt("Meeting"), kind_prompt("custom"));
  // Records serialize in declaration order, not alphabetically.
  EXPECT_EQ(to_json(WriteProgress{"reading", 1, 3, ""}).dump(), R"({"stage":"reading","done":1,"total":3,"text":""})");
  EXPECT_EQ(to_json(WrittenDocument{"# A", {"n1"}, true}).dump(), R"({"markdown":"# A","digest":["n1"],"incomplete":true})");
  // digest may be omitted and then reads as empty, but kind is required.
  auto read = record::read<WriteRequest>(json{{"title", "T"}, {"lines", {"a"}}, {"kind", "post"}, {"length", "x"}});
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->digest.empty());
  EXPECT_EQ(record::read<WriteRequest>(json{{"title", "T"}, {"lines", {"a"}}, {"length", "x"}}).error(),
            "missing field `kind`");
}

// The module registers only write_document. A number inside lines refuses the call before the
// command runs, and the message names the argument and the expected type.
TEST(WriterCommand, ARefusedRequestFailsBeforeTheCommandRuns) {
  auto table = commands();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "write_document");
  shell::Call call;
  call.command = "write_document";
  call.payload = {{"request", {{"title", "T"}, {"lines", {"a", 3}}, {"kind", "post"}, {"length", "x"}}},
                  {"onProgress", "__CHANNEL__:1"}};
  EXPECT_EQ(shell::Router::decode(table[0], call).error(),
            "invalid args `request` for command `write_document`: invalid type: integer, expected a string");
  call.payload["request"]["lines"] = {"a"};
  EXPECT_TRUE(shell::Router::decode(table[0], call).ok());
}

// ---- ordered part reading ------------------------------------------------------------------------

// A reader whose parts finish after the given delays; it notes how many run at once and which were
// aborted. Only `fail_part` fails.
struct FakeReads {
  // Holds the delay for each part by index, so a test must give one per part it reads.
  std::vector<std::chrono::milliseconds> delays;
  std::optional<std::size_t> fail_part;
  std::mutex m;
  // running counts reads in progress and most keeps its peak. These fields and both lists are
  // updated under m.
  int running = 0;
  int most = 0;
  std::vector<std::size_t> started;
  std::vector<std::size_t> aborted;

  // The lambda only forwards to the static coroutine read, so self, index and part are copied into
  // the coroutine frame. A coroutine lambda would keep reading its captures from the lambda
  // object, which may be destroyed while the read is suspended. The FakeReads object must outlive
  // every read.
  PartReader reader() {
    return [this](std::size_t index, std::size_t, std::string part) -> Task<Result<std::string>> {
      return read(this, index, std::move(part));
    };
  }

  static Task<Result<std::string>> read(FakeReads* self, std::size_t index, std::string part) {
    {
      std::lock_guard lock(self->m);
      self->started.push_back(index);
      self->most = std::max(self->most, ++self->running);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(self->delays[index]);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
      std::lock_guard lock(self->m);
      --self->running;
      self->aborted.push_back(index);
      throw;
    }
    // The lock stays held until the coroutine returns, covering the check of fail_part.
    std::lock_guard lock(self->m);
    --self->running;
    // Only the index equal to fail_part fails, and the message gives a one-based part number.
    if (self->fail_part == index) co_return fail("hỏng phần " + std::to_string(index + 1));
    co_return "ghi chép " + part;
  }
};

// The notes come back in part order, and on_read is called with counts rising from 1 to 7. The
// peak running count shows no more than three reads ran at once.
TEST(ReadParts, ResultsInPartOrderWithAtMostThreeAtOnce) {
  FakeReads fake;
  // Part 1 is the slowest; later parts finish first and wait for it.
  fake.delays = {300ms, 10ms, 20ms, 5ms, 1ms, 50ms, 2ms};
  std::vector<std::string> parts = {"1", "2", "3", "4", "5", "6", "7"};
  std::vector<std::size_t> done;
  std::function<void(std::size_t)> on_read = [&](std::size_t n) { done.push_back(n); };
  auto notes = start(read_parts(parts, fake.reader(), on_read)).get();
  ASSERT_TRUE(notes.ok()) << notes.error();
  EXPECT_EQ(*notes, (std::vector<std::string>{"ghi chép 1", "ghi chép 2", "ghi chép 3", "ghi chép 4", "ghi chép 5",
                                              "ghi chép 6", "ghi chép 7"}));
  EXPECT_EQ(done, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_LE(fake.most, 3);
  EXPECT_EQ(fake.started.size(), 7u);
}

TEST(ReadParts, AFailedPartAbortsTheOthers) {
  FakeReads fake;
  // Part 2 fails after 1 ms, while parts 1 and 3, the other reads already started, wait an hour.
  fake.delays = {std::chrono::hours(1), 1ms, std::chrono::hours(1), std::chrono::hours(1)};
  fake.fail_part = 1;
  std::vector<std::size_t> done;
  std::function<void(std::size_t)> on_read = [&](std::size_t n) { done.push_back(n); };
  auto future = start(read_parts({"1", "2", "3", "4"}, fake.reader(), on_read));
  // Without the abort the slow parts would hold the reading for an hour.
  ASSERT_EQ(future.wait_for(test::kDeadline), std::future_status::ready);
  auto notes = future.get();
  // The failing part's own message becomes the result, and no progress was reported.
  EXPECT_EQ(notes.error(), "hỏng phần 2");
  EXPECT_TRUE(done.empty());
  std::vector<std::size_t> aborted = fake.aborted;
  std::sort(aborted.begin(), aborted.end());
  // Part 4 never starts: the failure ends the reading before another part is taken on.
  EXPECT_EQ(aborted, (std::vector<std::size_t>{0, 2}));
  // Only three reads ever started. running back at zero shows both aborted reads had unwound by
  // the time the result was taken.
  EXPECT_EQ(fake.started.size(), 3u);
  EXPECT_EQ(fake.running, 0);
}

// ---- the pipeline against the backend stand-in --------------------------------------------------

using standins::Reply;
using standins::sse_events;

// Builds a streamed reply of one server-sent event holding the whole text, with finish_reason only
// when given. The tests use "length" for an answer cut off by the token limit and "stop" for a
// finished one.
Reply streamed(const std::string& text, std::optional<std::string> finish) {
  json event = {{"content", text}};
  if (finish) event["finish_reason"] = *finish;
  return Reply::event_stream({sse_events({event})});
}

class WriterDriver : public test::AiDriverTest {
 protected:
  // Clears earlier items, then runs write_document with a sink that appends each progress item
  // under m_.
  Result<WrittenDocument> run_write(WriteRequest request) {
    items_.clear();
    ProgressSink sink = [this](const WriteProgress& item) {
      std::lock_guard lock(m_);
      items_.push_back(item);
    };
    return test::run_task(write_document(std::move(request), std::move(sink)));
  }
  // Reads items_ without the lock, because it is called only after run_write has returned.
  std::vector<WriteProgress> reading_items() {
    std::vector<WriteProgress> out;
    for (const auto& item : items_)
      if (item.stage == "reading") out.push_back(item);
    return out;
  }
  std::mutex m_;
  std::vector<WriteProgress> items_;
};

// Lines whose size (characters + 1 each) is exactly `size`.
std::vector<std::string> lines_of_size(std::size_t size) {
  // Each line holds up to 999 "ệ" and counts 1000 with its separator. For example, 24000 gives 24
  // such lines, which join to 23999 characters.
  std::vector<std::string> lines;
  while (size > 0) {
    std::size_t take = std::min<std::size_t>(size, 1000);
    lines.push_back(repeat("ệ", take - 1));
    size -= take;
  }
  return lines;
}

// Every check fails before any request is made. custom needs both lines and a non-blank
// instruction, and blank lines count as no material. A summary with neither lines nor a current
// document has nothing to work from. An instruction over 2000 characters, or a current document
// over 60000, is too long.
TEST_F(WriterDriver, RequestChecksTable) {
  struct Case {
    std::string name;
    WriteRequest request;
    std::optional<std::string> error;
  };
  std::vector<Case> cases = {
      {"custom without lines", {"T", {}, {}, "", "custom", "medium", ""}, kNoMaterial},
      {"custom with a blank instruction", {"T", {"a"}, {}, "", "custom", "medium", "  "}, kNoInstruction},
      {"blank lines only", {"T", {" ", "\t"}, {}, "", "meeting", "medium", ""}, kNoMaterial},
      {"summary of nothing", {"T", {}, {}, "  ", "summary", "short", ""}, kNoMaterial},
      {"instruction of 2001", {"T", {"a"}, {}, "", "post", "x", repeat("ữ", 2001)}, kTooLong},
      {"current of 60001", {"T", {"a"}, {}, repeat("ữ", 60001), "selection", "x", ""}, kTooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(run_write(c.request).error(), *c.error) << c.name;
  EXPECT_EQ(backend_.count(test::kAiPath), 0u);
}

TEST_F(WriterDriver, ATranscriptOf24000IsSentWholeAnd24001IsReadInParts) {
  // The stream arrives in two chunks ending with stop, so writing finishes in one pass.
  backend_.set_ai_stream({"# Tài ", "liệu"}, "stop");
  // lines_of_size(24000) sits exactly at the limit, and the instruction is 2000 characters, the
  // longest the checks above allow.
  WriteRequest request{"Họp", lines_of_size(24000), {}, "", "meeting", "medium", repeat("ữ", 2000)};
  auto whole = run_write(request);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->markdown, "# Tài liệu");
  EXPECT_TRUE(whole->digest.empty());
  EXPECT_FALSE(whole->incomplete);
  auto bodies = ai_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The user text is the JSON input, and a transcript within the limit goes in directly with
  // source transcript.
  json sent = json::parse(bodies[0]["user"].get<std::string>());
  EXPECT_EQ(sent["source"], "transcript");
  EXPECT_EQ(bodies[0]["system"], prompts::writer_system("meeting", "medium") + "\n" + account::kAiRule);
  EXPECT_EQ(bodies[0]["feature"], "writer");
  // A whole-transcript pass asks for 2000 tokens under the writer feature. Its system text is the
  // writer prompt and the AI rule joined by a newline.
  EXPECT_EQ(bodies[0]["max_tokens"], 2000);
  EXPECT_TRUE(reading_items().empty());
  // The last progress item is the writing stage carrying the full text, and no reading items were
  // sent.
  EXPECT_EQ(to_json(items_.back()).dump(), R"({"stage":"writing","done":0,"total":0,"text":"# Tài liệu"})");

  // This plain content becomes the answer to the requests that follow.
  backend_.set_ai_answer(json{{"content", "ghi chép"}});
  // One more character raises the measure to 24001, which is over the limit.
  request.lines.back() += "a";
  auto parts = run_write(request);
  ASSERT_TRUE(parts.ok()) << parts.error();
  // One more character makes the writer read, even though the lines still pack into one part.
  EXPECT_EQ(parts->digest, (std::vector<std::string>{"ghi chép"}));
  // The recorded bodies keep earlier requests: index 0 is the first run's, 1 is the part read and
  // 2 is the writing.
  bodies = ai_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["user"], part_user_text("Họp", 0, 1, split_parts(request.lines, kPartLimit).at(0)));
  for (int i : {1}) {
    // Part reads use the part-notes prompt, 1600 tokens, no JSON mode and no stream field.
    EXPECT_EQ(bodies[i]["system"], std::string(prompts::kPartNotes) + "\n" + account::kAiRule);
    EXPECT_EQ(bodies[i]["max_tokens"], 1600);
    EXPECT_EQ(bodies[i]["json"], false);
    EXPECT_FALSE(bodies[i].contains("stream"));
  }
  // The writing request carries the notes in place of the transcript.
  EXPECT_EQ(json::parse(bodies[2]["user"].get<std::string>())["content"], "ghi chép");
  // Reading progress reports 0 of 1 before the single part and 1 of 1 after it.
  EXPECT_EQ(reading_items(), (std::vector<WriteProgress>{{"reading", 0, 1, ""}, {"reading", 1, 1, ""}}));
  // Reading items come before every writing item.
  EXPECT_EQ(items_.at(0).stage, "reading");
  EXPECT_EQ(items_.at(1).stage, "reading");
  EXPECT_EQ(items_.at(2).stage, "writing");

  // The digest sent back spares the reading, whatever the transcript's size.
  request.digest = {"n1", "n2"};
  // A 100000-character line would need several parts, yet no part is read. Only the writing
  // request is added, and its content is the digest joined by a blank line.
  request.lines.push_back(repeat("x", 100000));
  auto reused = run_write(request);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->digest, request.digest);
  EXPECT_EQ(backend_.count(test::kAiPath), 4u);
  EXPECT_EQ(json::parse(ai_bodies()[3]["user"].get<std::string>())["content"], "n1\n\nn2");
}

TEST_F(WriterDriver, SummaryWithoutMaterialWritesFromNothing) {
  backend_.set_ai_stream({"## Ý"}, "stop");
  // A summary with no lines writes from its current document alone: source is none, content is
  // empty, and no digest is made.
  auto written = run_write({"T", {}, {}, "bản tóm tắt", "summary", "long", "gọn hơn"});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->digest.empty());
  EXPECT_EQ(ai_bodies()[0]["user"],
            R"({"content":"","currentDocument":"bản tóm tắt","instruction":"gọn hơn","source":"none","title":"T"})");
}

TEST_F(WriterDriver, ARepeatedHeadingEndsTheWriting) {
  // The first pass is cut by the token limit mid-paragraph. The continuation then repeats heading
  // "Một" in bold capitals.
  backend_.queue_reply(test::kAiPath, streamed("# T\n\n## Một\nA\n\n## Hai\nB dở", "length"));
  backend_.queue_reply(test::kAiPath, streamed("B đầy đủ.\n\n## Ba\nC\n\n## **MỘT**\nlặp lại", "length"));
  auto written = run_write({"T", {"dòng"}, {}, "", "article", "long", ""});
  ASSERT_TRUE(written.ok()) << written.error();
  // The result keeps the first pass up to its last blank line and drops the unfinished "B dở". It
  // then adds the second pass up to the repeated heading, and is marked incomplete because writing
  // ended early.
  EXPECT_EQ(written->markdown, "# T\n\n## Một\nA\n\nB đầy đủ.\n\n## Ba\nC");
  EXPECT_TRUE(written->incomplete);
  auto bodies = ai_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  json input = json::parse(bodies[0]["user"].get<std::string>());
  // The second request is the continuation built from the same input and the first pass's raw
  // text.
  EXPECT_EQ(bodies[1]["user"], continuation(input, "# T\n\n## Một\nA\n\n## Hai\nB dở"));
}

TEST_F(WriterDriver, ThreeCutPassesAndAFailedLaterPass) {
  // Every pass is cut, and writing stops after three passes.
  for (int i = 0; i < 3; ++i) backend_.queue_reply(test::kAiPath, streamed("Đoạn " + std::to_string(i), "length"));
  auto written = run_write({"T", {"dòng"}, {}, "", "post", "long", ""});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->markdown, "Đoạn 2");  // no blank line: nothing of the earlier passes is completed
  EXPECT_TRUE(written->incomplete);
  EXPECT_EQ(backend_.count(test::kAiPath), 3u);

  // The first pass is cut inside a markdown fence, and the second is refused with 429. What was
  // written is kept without the fence and marked incomplete.
  backend_.queue_reply(test::kAiPath, streamed("```markdown\n# A\n\nB dở", "length"));
  backend_.queue_reply(test::kAiPath, Reply::json_body(429, json::object()));
  written = run_write({"T", {"dòng"}, {}, "", "post", "long", ""});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->markdown, "# A\n\nB dở");
  EXPECT_TRUE(written->incomplete);

  // When the first pass itself fails, the command fails with that refusal's error.
  backend_.queue_reply(test::kAiPath, Reply::json_body(429, json::object()));
  EXPECT_EQ(run_write({"T", {"dòng"}, {}, "", "post", "long", ""}).error(), account::kAiTooManyRequests);
}

TEST_F(WriterDriver, HanRepairUnlessTheInstructionAsksForIt) {
  backend_.queue_reply(test::kAiPath, streamed("# Họp\n\nĐã chốt 预算.", "stop"));
  // The second request is the Han repair, answered with the sentence to put back.
  backend_.queue_reply(test::kAiPath, Reply::json_body(200, json{{"content", R"({"sentences":["Đã chốt ngân sách."]})"}}));
  auto repaired = run_write({"T", {"dòng"}, {}, "", "meeting", "short", ""});
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(repaired->markdown, "# Họp\n\nĐã chốt ngân sách.");
  // The final progress item shows the repaired text.
  EXPECT_EQ(items_.back().text, repaired->markdown);
  EXPECT_EQ(backend_.count(test::kAiPath), 2u);

  backend_.queue_reply(test::kAiPath, streamed("# Họp\n\nĐã chốt 预算.", "stop"));
  // This instruction asks to keep the Han characters, so the repair is skipped and only one more
  // request is made.
  auto kept = run_write({"T", {"dòng"}, {}, "", "meeting", "short", "Giữ nguyên Chữ Hán"});
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->markdown, "# Họp\n\nĐã chốt 预算.");
  EXPECT_EQ(backend_.count(test::kAiPath), 3u);
}

TEST_F(WriterDriver, APartFailingTwiceFailsTheCommandAndAbortsTheOthers) {
  // Only an abort can end the stalled read within the test's deadline.
  account::Timing slow;
  slow.ai_exchange_limit = std::chrono::minutes(30);
  account::set_timing(slow);
  // The first request stalls for an hour, and the next two are refused with 503. The total of
  // three requests shows that a refused read is tried once more before it fails.
  Reply stalled = Reply::json_body(200, json{{"content", "muộn"}});
  stalled.stall = std::chrono::hours(1);
  backend_.queue_reply(test::kAiPath, stalled);
  backend_.queue_reply(test::kAiPath, Reply::json_body(503, json::object()));
  backend_.queue_reply(test::kAiPath, Reply::json_body(503, json::object()));
  // Two lines of 24000 characters each need two parts. No progress sink is given.
  WriteRequest request{"T", {repeat("a", 24000), repeat("b", 24000)}, {}, "", "workshop", "long", ""};
  auto future = test::start_task(write_document(request, {}));
  ASSERT_EQ(future.wait_for(test::kDeadline), std::future_status::ready);
  // The command fails with the 503 sentence within the deadline, so the stalled read was aborted
  // rather than waited out.
  EXPECT_EQ(future.get().error(), account::ai_unavailable_sentence(503));
  EXPECT_EQ(backend_.count(test::kAiPath), 3u);
}

// ---- aborted part reads end their transfers -------------------------------------------------------

// The AI function for two parts: part 2 is refused at once, part 1 is held open, and the server
// notes when the client closes that held connection.
class HeldPartServer {
 public:
  HeldPartServer() {
    server_.start([this](asio::ip::tcp::socket socket) { return serve(std::move(socket)); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::atomic<int> held{0};
  std::atomic<int> closed{0};

 private:
  // Reads the head up to the blank line and finds Content-Length, in either capitalization, before
  // the end of the head. It then reads exactly the rest of the body.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      std::string data;
      std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                                         asio::use_awaitable);
      std::size_t length = 0;
      for (std::string_view name : {"Content-Length: ", "content-length: "})
        if (auto at = data.find(name); at != std::string::npos && at < head)
          length = std::stoul(data.substr(at + name.size()));
      // async_read_until may already have read past the head, so only the missing bytes are read.
      if (data.size() < head + length)
        co_await asio::async_read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(head + length - data.size()),
                                  asio::use_awaitable);
      // Part 2 of 2 is refused at once. The co_return here skips the closed count, so closed
      // counts only held connections.
      if (data.find("Phần 2/2.") != std::string::npos) {
        std::string refusal =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}";
        co_await asio::async_write(socket, asio::buffer(refusal), asio::use_awaitable);
        co_return;
      }
      ++held;
      // The held request waits for a byte that never comes. The read ends with an error when the
      // client closes the socket, and the catch absorbs it.
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    } catch (const std::exception&) {
    }
    ++closed;
  }

  standins::LoopbackServer server_;
};

TEST_F(WriterDriver, TheTransferOfAnAbortedPartIsClosed) {
  account::Timing slow;
  slow.ai_exchange_limit = std::chrono::minutes(30);
  account::set_timing(slow);
  HeldPartServer server;
  ::setenv(account::kBaseUrlVariable, server.url().c_str(), 1);
  WriteRequest request{"T", {repeat("a", 24000), repeat("b", 24000)}, {}, "", "lecture", "short", ""};
  auto future = test::start_task(write_document(request, {}));
  ASSERT_EQ(future.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_EQ(future.get().error(), account::ai_unavailable_sentence(503));
  // Part 1's connection ends now, not when its 30-minute limit would have passed.
  EXPECT_TRUE(test::eventually([&] { return server.closed.load() >= 1 && server.held.load() == 1; }));
  EXPECT_EQ(server.closed.load(), 1);
}

// Awaits a token and discards it, so the spawned coroutine has no result to deliver.
Task<void> token_only() { (void)co_await account::access_token(); }

// A read aborted while it waits for the session's refresh leaves the queue, so later callers are
// not stuck behind it.
TEST_F(WriterDriver, AnAbortedWaitForTheTokenLeavesTheQueue) {
  // The session expires 10 seconds from now, close enough that access_token refreshes it.
  auto issued = backend_.issue_session("an@example.vn", account::now_seconds() + 10);  // due for refresh
  ASSERT_TRUE(account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  // The refresh takes 500 ms, keeping the first caller's refresh open while a second caller waits
  // behind it.
  backend_.set_refresh_delay(500ms);
  auto first = test::start_task(account::access_token());
  // Waiting until the refresh request reaches the backend ensures the second caller queues behind
  // a refresh already under way.
  ASSERT_TRUE(backend_.wait_for_count("/auth/v1/token", 1, test::kDeadline));
  auto strand = asio::make_strand(runtime::io());
  asio::cancellation_signal cancel;
  std::promise<bool> ended;
  asio::co_spawn(strand, token_only(),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr error) {
                   ended.set_value(static_cast<bool>(error));
                 }));
  auto emit = [&cancel] { cancel.emit(asio::cancellation_type::terminal); };
  // A cancellation_signal must be emitted from its coroutine's executor. Posting to the same
  // strand also places the emit after the coroutine has started.
  asio::post(strand, emit);
  auto waiter = ended.get_future();
  ASSERT_EQ(waiter.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_TRUE(waiter.get());  // it was cancelled
  // The first caller still receives its token, and a caller after the cancelled one finishes
  // instead of waiting behind it.
  ASSERT_TRUE(first.get().ok());
  auto later = test::start_task(account::access_token());
  ASSERT_EQ(later.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_TRUE(later.get().ok());
}

}  // namespace
}  // namespace quorvane::writer
