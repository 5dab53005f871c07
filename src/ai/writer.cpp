/*
 * Writes a Markdown document from a note's transcript for the write_document command. write checks
 * the request, then picks its material: digest notes the request already carries, the whole
 * transcript when it fits kPartLimit, or notes made part by part through split_parts and
 * read_parts. read_parts runs read_part calls on one strand around a shared Reading and hands
 * their results back in part order. The material goes out as a JSON input in up to kMaxPasses
 * streamed passes, and a pass cut for length is continued, with repeated headings dropped by
 * without_repeats. WriteProgress records reach the sink throughout, and the final Markdown is
 * stripped of fences and Han-repaired unless the instruction asks for Han.
 */
#include "src/ai/writer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/text.hpp"
#include "shell/router.hpp"
#include "src/account/account.hpp"
#include "src/ai/han.hpp"
#include "src/ai/prompts.hpp"

namespace quorvane::writer {

namespace asio = boost::asio;

namespace {

using text::is_blank;
using text::scalar_count;
using text::trim;

constexpr std::string_view kFence = "```";

// With an empty prefix the text comes back alone, so the first pass's document gets no leading
// blank line.
std::string joined(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return std::string(text);
  std::string out;
  out.reserve(prefix.size() + 2 + text.size());
  out.append(prefix).append("\n\n").append(text);
  return out;
}

// Leading spaces before the '#' are allowed, so an indented heading still counts.
bool is_heading(std::string_view line) { return text::trim_start(line).starts_with('#'); }

// Gives the key two headings are compared by: trimmed, every leading '#' dropped, each '**' pair
// removed, and lowercased. For example, '## **Summary** ' and '#summary' both give 'summary'. A
// single '*' is kept.
std::string heading_key(std::string_view line) {
  std::string_view s = trim(line);
  while (s.starts_with('#')) s.remove_prefix(1);
  std::string unbolded;
  unbolded.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      ++i;
      continue;
    }
    unbolded.push_back(s[i]);
  }
  return text::to_lower(trim(unbolded));
}

// The lines of a text split at line feeds, a carriage return before the feed left out.
std::vector<std::string_view> lines_of(std::string_view s) {
  // An empty input gives one empty line, and a trailing line feed gives a final empty line. The
  // views point into `s`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------------

ordered_json to_json(const WriteProgress& progress) {
  // ordered_json keeps the keys in the order they are written here.
  ordered_json out = ordered_json::object();
  out["stage"] = progress.stage;
  out["done"] = progress.done;
  out["total"] = progress.total;
  out["text"] = progress.text;
  return out;
}

ordered_json to_json(const WrittenDocument& document) {
  ordered_json out = ordered_json::object();
  out["markdown"] = document.markdown;
  out["digest"] = document.digest;
  out["incomplete"] = document.incomplete;
  return out;
}

// ---- the text tools --------------------------------------------------------------------------------

std::string_view kind_prompt(std::string_view kind) { return prompts::kind_text(kind); }

// Example with limit 10: lines 'abc', 'defgh' and 'ij' make 'abc\ndefgh' (3+1+5 = 9), because
// adding 'ij' would need 9+1+2 = 12. A limit of 0 gives no parts at all.
std::vector<std::string> split_parts(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<std::string> parts;
  if (limit == 0) return parts;
  std::string current;
  std::size_t current_chars = 0;
  auto close = [&] {
    if (current.empty()) return;
    parts.push_back(std::move(current));
    current.clear();
    current_chars = 0;
  };
  for (const auto& raw : lines) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    std::size_t chars = scalar_count(line);
    for (;;) {
      // The first line of a part needs no separator, while each later line costs one more
      // character for its line feed.
      if (current.empty() ? chars <= limit : current_chars + 1 + chars <= limit) {
        if (!current.empty()) current.push_back('\n'), ++current_chars;
        current.append(line);
        current_chars += chars;
        break;
      }
      close();
      // After the close, a line that fits an empty part loops back and starts the new part.
      if (chars <= limit) continue;  // starts the new part
      // An over-long line: a part of its first `limit` characters, the rest read like a new line.
      std::string_view head = text::first_scalars(line, limit);
      parts.emplace_back(head);
      line.remove_prefix(head.size());
      // `head` is cut by characters while remove_prefix takes bytes, so `chars` drops by exactly
      // `limit`.
      chars -= limit;
    }
  }
  close();
  return parts;
}

// Example: title 'X', index 0 and count 3 give 'Tên bản ghi: X', then 'Phần 1/3.', a blank line,
// 'TRANSCRIPT:' and the part.
std::string part_user_text(std::string_view title, std::size_t index, std::size_t count, std::string_view part) {
  std::string user = "Tên bản ghi: ";
  user.append(title);
  user.append("\nPhần ").append(std::to_string(index + 1)).append("/").append(std::to_string(count)).append(".");
  user.append("\n\nTRANSCRIPT:\n");
  user.append(part);
  return user;
}

// Both attempts send the same system prompt and user text, with a 1600-token cap, no JSON answer
// and the 'writer' feature.
Task<Result<std::string>> read_part(std::string title, std::size_t index, std::size_t count, std::string part) {
  std::string user = part_user_text(title, index, count, part);
  auto first = co_await account::ai_complete(std::string(prompts::kPartNotes), user, 1600, false, "writer");
  if (first) co_return first;
  co_return co_await account::ai_complete(std::string(prompts::kPartNotes), user, 1600, false, "writer");
}

// The instruction is sent trimmed, and currentDocument is left out when the current document is
// blank.
json write_input(const WriteRequest& request, std::string_view source, std::string_view content) {
  json input = json::object();
  input["title"] = request.title;
  input["instruction"] = std::string(trim(request.instruction));
  input["source"] = std::string(source);
  input["content"] = std::string(content);
  if (!is_blank(request.current)) input["currentDocument"] = request.current;
  return input;
}

// Example: 'A\n\nB\n\nC' gives 'A\n\nB'. Text with no blank line gives an empty prefix, so the
// whole answer counts as the cut-off tail.
std::string_view completed_prefix(std::string_view text) {
  auto at = text.rfind("\n\n");
  if (at == std::string_view::npos) return {};
  return text::trim_end(text.substr(0, at));
}

// The user text of a later pass: the original input, the finished prefix, and the last paragraph
// as its own block, which the model is told to rewrite in full before going on.
std::string continuation(const json& input, std::string_view answer) {
  std::string_view prefix = completed_prefix(answer);
  std::string_view tail = trim(answer.substr(prefix.size()));
  // The replace handler puts a replacement character in place of invalid UTF-8 instead of
  // throwing.
  std::string out = input.dump(-1, ' ', false, json::error_handler_t::replace);
  out.append("\n\nTÀI LIỆU ĐANG VIẾT DỞ, bị ngắt vì giới hạn độ dài. KHÔNG viết lại từ đầu.\n<<<\n");
  out.append(prefix);
  out.append("\n>>>\n\nĐOẠN CUỐI BỊ CẮT DỞ:\n<<<\n");
  out.append(tail);
  out.append(
      "\n>>>\n\nChỉ viết phần còn lại: bắt đầu bằng đoạn bị cắt (viết lại đầy đủ), rồi viết tiếp các phần chưa có "
      "cho đến hết tài liệu. Không lặp lại tiêu đề hay phần nào đã viết.");
  return out;
}

// Example: if the previous document has '## Plan', then new text 'x\n## plan\ny' comes back as
// ('x', true).
std::pair<std::string, bool> without_repeats(std::string_view previous, std::string_view text) {
  std::unordered_set<std::string> keys;
  for (auto line : lines_of(previous))
    if (is_heading(line)) keys.insert(heading_key(line));
  // A previous document without headings has nothing to repeat, so the text is kept whole.
  if (keys.empty()) return {std::string(text), false};
  std::string kept;
  bool first = true;
  for (auto line : lines_of(text)) {
    if (is_heading(line) && keys.count(heading_key(line)))
      return {std::string(text::trim_end(kept)), true};
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  return {std::string(text), false};
}

// '```markdown' is tried before '```md' because the second is a prefix of the first. A closing
// fence is removed only after an opening one, so text that merely ends with a fence comes back
// just trimmed.
std::string clean_markdown(std::string_view text) {
  std::string_view s = trim(text);
  if (s.size() > 10 && s.starts_with("```markdown")) s.remove_prefix(11);
  else if (s.starts_with("```md")) s.remove_prefix(5);
  else if (s.starts_with(kFence)) s.remove_prefix(3);
  else return std::string(s);
  s = text::trim_start(s);
  if (s.ends_with(kFence)) {
    s.remove_suffix(3);
    s = text::trim_end(s);
  }
  return std::string(s);
}

// ---- ordered part reading --------------------------------------------------------------------------

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// What the reads of one command share: each read's result, the signal that aborts it, and the
// channel that says which read ended. Reads run on one strand, where their signals are emitted.
struct Reading {
  // The channel holds `count` messages and each read sends its index once, so every try_send finds
  // room.
  Reading(asio::any_io_executor executor, std::size_t count)
      : strand(asio::make_strand(executor)), signals(count), results(count), done(executor, count) {}

  asio::strand<asio::any_io_executor> strand;
  std::vector<asio::cancellation_signal> signals;
  std::mutex m;
  std::vector<std::optional<Result<std::string>>> results;
  Done done;
};

// The result stays 'aborted' when the reader throws, for example when its terminal signal is
// emitted.
Task<void> read_one(std::shared_ptr<Reading> reading, PartReader reader, std::size_t index, std::size_t count,
                    std::string part) {
  Result<std::string> result = fail("aborted");
  try {
    result = co_await reader(index, count, std::move(part));
  } catch (const std::exception&) {
    // Aborted (or broken): the reading has already failed or never reads this result.
  }
  // The result is stored before the coroutine ends. The completion handler, which announces the
  // index, runs only after that, so read_parts always finds the result in place.
  std::lock_guard lock(reading->m);
  reading->results[index] = std::move(result);
}

}  // namespace

Task<Result<std::vector<std::string>>> read_parts(std::vector<std::string> parts, PartReader reader,
                                                  std::function<void(std::size_t done)> on_read,
                                                  std::size_t in_flight) {
  const std::size_t count = parts.size();
  std::vector<std::string> notes;
  if (count == 0) co_return notes;
  // An in_flight of 0 is treated as 1, so parts are still launched.
  if (in_flight == 0) in_flight = 1;
  auto executor = co_await asio::this_coro::executor;
  auto reading = std::make_shared<Reading>(executor, count);
  // `launched` is the next part to start, `running` the reads not yet reported, and `taken` the
  // next part to hand over.
  std::size_t launched = 0, running = 0, taken = 0;
  std::vector<bool> finished(count, false);
  std::optional<Error> failure;
  for (;;) {
    // Hand over, in part order, whatever has arrived (failures were caught on arrival).
    while (taken < count && finished[taken]) {
      std::lock_guard lock(reading->m);
      notes.push_back(std::move(reading->results[taken]->value()));
      ++taken;
      if (on_read) on_read(taken);
    }
    if (taken == count) break;
    while (running < in_flight && launched < count) {
      std::size_t index = launched++;
      ++running;
      // The completion handler sends the index whether the read returned or threw. The bound slot
      // lets an emitted signal abort this read.
      asio::co_spawn(reading->strand, read_one(reading, reader, index, count, std::move(parts[index])),
                     asio::bind_cancellation_slot(reading->signals[index].slot(), [reading, index](std::exception_ptr) {
                       reading->done.try_send(boost::system::error_code{}, index);
                     }));
    }
    // Each arrival frees one slot, so the next turn of the loop can launch another part.
    std::size_t ended = co_await reading->done.async_receive(asio::use_awaitable);
    finished[ended] = true;
    --running;
    // Any part that fails fails the reading at once: waiting for earlier parts would change nothing.
    std::lock_guard lock(reading->m);
    if (!*reading->results[ended]) {
      failure = Error{reading->results[ended]->error()};
      break;
    }
  }
  if (failure) {
    // The other reads are aborted, not left to finish: their transfers end now.
    for (std::size_t i = 0; i < launched; ++i) {
      if (finished[i]) continue;
      auto abort = [reading, i] { reading->signals[i].emit(asio::cancellation_type::terminal); };
      // The emit is posted to the strand because the signals are emitted on the strand the reads
      // run on.
      asio::post(reading->strand, std::move(abort));
    }
    // Waits until every launched read has reported, so no read is still running when the failure
    // is returned.
    while (running > 0) {
      std::size_t ended = co_await reading->done.async_receive(asio::use_awaitable);
      finished[ended] = true;
      --running;
    }
    co_return std::move(*failure);
  }
  co_return notes;
}

// ---- the pipeline ----------------------------------------------------------------------------------

Task<Result<WrittenDocument>> write(WriteRequest request, ProgressSink sink) {
  auto send = [&sink](WriteProgress item) {
    if (sink) sink(item);
  };
  // Material is a digest or any non-blank transcript line.
  bool material = !request.digest.empty();
  for (const auto& line : request.lines) material = material || !is_blank(line);
  // A rewrite of the summary or of a selection may work from the current document alone, while the
  // other kinds need material, and 'custom' also needs an instruction.
  if (request.kind == "selection" || request.kind == "summary") {
    if (!material && is_blank(request.current)) co_return fail(kNoMaterial);
  } else {
    if (!material) co_return fail(kNoMaterial);
    if (request.kind == "custom" && is_blank(request.instruction)) co_return fail(kNoInstruction);
  }
  if (scalar_count(request.instruction) > kMaxInstruction || scalar_count(request.current) > kMaxCurrent)
    co_return fail(kTooLong);

  std::size_t size = 0;
  // Each line counts its characters plus one for its line feed. Unlike split_parts, lines are not
  // trimmed here.
  for (const auto& line : request.lines) size += scalar_count(line) + 1;
  const bool fits = size <= kPartLimit;
  std::vector<std::string> notes = request.digest;
  std::string label;
  std::string content;
  auto join_notes = [](const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.append("\n\n");
      out.append(list[i]);
    }
    return out;
  };
  // The label tells the model what `content` holds. 'none' goes with empty content.
  if (!material) {
    label = "none";
  } else if (!request.digest.empty()) {
    label = "notes";
    content = join_notes(notes);
  } else if (fits) {
    label = "transcript";
    for (std::size_t i = 0; i < request.lines.size(); ++i) {
      if (i) content.push_back('\n');
      content.append(request.lines[i]);
    }
  } else {
    auto parts = split_parts(request.lines, kPartLimit);
    const std::size_t total = parts.size();
    // Reading progress starts at 0 of total before any part ends.
    send({"reading", 0, total, ""});
    PartReader reader = [title = request.title](std::size_t index, std::size_t count, std::string part) {
      return read_part(title, index, count, std::move(part));
    };
    auto on_read = [&send, total](std::size_t done) { send({"reading", done, total, ""}); };
    auto read = co_await read_parts(std::move(parts), std::move(reader), on_read);
    if (!read) co_return std::move(read).take_error();
    notes = std::move(*read);
    label = "notes";
    content = join_notes(notes);
  }

  const std::string system = prompts::writer_system(request.kind, request.length);
  const json input = write_input(request, label, content);

  using clock = std::chrono::steady_clock;
  std::string document;
  bool incomplete = false;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // A later pass keeps only the document up to its last blank line. The cut-off paragraph after
    // it is asked for again and replaced.
    std::string prefix = pass == 0 ? std::string() : std::string(completed_prefix(document));
    std::string user = pass == 0 ? input.dump(-1, ' ', false, json::error_handler_t::replace)
                                 : continuation(input, document);
    // `last` starts one second back, so the first streamed piece is sent at once and later ones at
    // most every 60 ms.
    auto last = clock::now() - std::chrono::seconds(1);
    account::Progress progress = [&](const std::string& so_far) {
      auto now = clock::now();
      if (now - last < std::chrono::milliseconds(60)) return;
      last = now;
      send({"writing", 0, 0, clean_markdown(prefix.empty() ? so_far : joined(prefix, so_far))});
    };
    auto answer = co_await account::ai_complete_stream(system, std::move(user), 2000, "writer", progress);
    if (!answer) {
      // A failure on the first pass is the command's error. On a later pass the document so far is
      // kept, still marked incomplete.
      if (pass == 0) co_return std::move(answer).take_error();
      break;  // the document so far stands; it is still marked incomplete
    }
    std::string text(trim(answer->content));
    if (pass == 0 && text.empty()) co_return fail(account::kNoContent);
    bool cut = false;
    if (pass > 0) std::tie(text, cut) = without_repeats(document, text);
    document = joined(prefix, text);
    const bool length = answer->finish_reason == "length";
    // Example: pass 0 ends for length, so it continues. If pass 1 ends for another reason, the
    // document is complete. A cut pass stops the loop as incomplete, and three passes cut for
    // length leave it incomplete.
    incomplete = length || cut;
    if (!length || cut) break;
  }

  WrittenDocument result;
  result.markdown = clean_markdown(document);
  // Han repair runs after the fences are removed, and only when the instruction does not ask for
  // Han.
  if (!han::wants_han(request.instruction)) result.markdown = co_await han::repair(std::move(result.markdown));
  // The last writing progress carries the final Markdown.
  send({"writing", 0, 0, result.markdown});
  // The digest is returned only when notes were the material, whether given or just read.
  if (label == "notes") result.digest = std::move(notes);
  result.incomplete = incomplete;
  co_return result;
}

Task<Result<WrittenDocument>> write_document(WriteRequest request, ProgressSink sink) {
  co_return co_await write(std::move(request), std::move(sink));
}

}  // namespace quorvane::writer

namespace quorvane::writer {

std::vector<shell::Command> commands() {
  std::vector<shell::Command> out;
  out.push_back(shell::async_command(
      "write_document", {shell::record_of<WriteRequest>("request"), shell::channel()},
      shell::AsyncHandler([](shell::Invocation call) -> Task<Result<ordered_json>> {
        shell::ProgressSender channel = call.args.channel();
        // The channel's send result is discarded, so a failed progress send does not stop the
        // writing.
        ProgressSink sink = [channel](const WriteProgress& item) { (void)channel.send(to_json(item)); };
        auto document = co_await write_document(call.args.read<WriteRequest>("request"), std::move(sink));
        if (!document) co_return std::move(document).take_error();
        co_return to_json(*document);
      })));
  return out;
}

}  // namespace quorvane::writer
