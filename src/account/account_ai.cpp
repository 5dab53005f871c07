// The AI completion transport: one server function, answered either as one JSON object or as
// server-sent events read chunk by chunk while the answer is written.
#include "src/account/account.hpp"
#include "src/ai/ai_stream.hpp"
#include "base/text.hpp"

namespace quorvane::account {

namespace {

using text::trim;

// The steps both forms share, up to the answer's head: settings, token, client.
struct Prepared {
  Client client;
  Request request;
};

// Checks run in order of settings, token, then client, so an unconfigured build never asks for a
// token. A signed-out token error becomes the sign-in sentence, and other token errors pass
// through unchanged.
Task<Result<Prepared>> prepare(json body) {
  auto settings = config();
  if (!settings) co_return fail(kNotConfiguredSentence);
  auto token = co_await access_token();
  if (!token) {
    if (token.error() == kSignedOut) co_return fail(kSignInSentence);
    co_return std::move(token).take_error();
  }
  auto shared = client();
  if (!shared) co_return std::move(shared).take_error();
  Request request;
  request.url = settings->base_url + "/functions/v1/ai-complete";
  request.headers.emplace_back("apikey", settings->anon_key);
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.body = body.dump();
  // AI exchanges use their own limit from timing() instead of the client's exchange limit.
  request.limit = timing().ai_exchange_limit;
  co_return Prepared{*shared, std::move(request)};
}

// 401, 402 and 429 have fixed sentences; any other non-2xx status is quoted in the unavailable
// sentence.
std::string refusal(long status) {
  if (status == 401) return kSignInSentence;
  if (status == 402) return kOutOfMinutes;
  if (status == 429) return kAiTooManyRequests;
  return ai_unavailable_sentence(status);
}

bool ok_status(long status) { return status >= 200 && status <= 299; }

// Any control byte but tab, or any byte above 0x7E, rejects the header. Otherwise a case-sensitive
// prefix match decides, so parameters such as a charset are accepted.
bool event_stream_type(std::string_view type) {
  for (unsigned char c : type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return type.starts_with("text/event-stream");
}

}  // namespace

std::string ai_system(std::string_view system) { return std::string(system) + "\n" + kAiRule; }

// Content must be a string that is not blank once trimmed, and the trimmed text is what is kept; a
// finish_reason that isn't a string is ignored.
Result<AiCompletion> completion_from(const json& answer) {
  if (!answer.is_object()) return fail(kNoContent);
  auto content = answer.find("content");
  if (content == answer.end() || !content->is_string()) return fail(kNoContent);
  std::string_view text = trim(content->get_ref<const std::string&>());
  if (text.empty()) return fail(kNoContent);
  AiCompletion completion{std::string(text), std::nullopt};
  if (auto reason = answer.find("finish_reason"); reason != answer.end() && reason->is_string())
    completion.finish_reason = reason->get<std::string>();
  return completion;
}

Task<Result<AiCompletion>> ai_complete_with_metadata(std::string system, std::string user, std::uint32_t max_tokens,
                                                     bool json_answer, std::string feature) {
  json body;
  body["system"] = ai_system(system);
  body["user"] = std::move(user);
  body["max_tokens"] = max_tokens;
  body["json"] = json_answer;
  body["feature"] = std::move(feature);
  // In this non-streaming form the whole answer is read first. Its status then picks a refusal, or
  // the JSON is read as a completion.
  auto prepared = co_await prepare(std::move(body));
  if (!prepared) co_return std::move(prepared).take_error();
  auto response = co_await prepared->client.send(std::move(prepared->request));
  if (!response) co_return fail(unreachable_sentence(response.error()));
  if (!ok_status(response->status)) co_return fail(refusal(response->status));
  co_return completion_from(response->json_or_null());
}

Task<Result<std::string>> ai_complete(std::string system, std::string user, std::uint32_t max_tokens, bool json_answer,
                                      std::string feature) {
  auto completion = co_await ai_complete_with_metadata(std::move(system), std::move(user), max_tokens, json_answer,
                                                       std::move(feature));
  if (!completion) co_return std::move(completion).take_error();
  // finish_reason is dropped, so an answer cut off for length looks complete here.
  co_return std::move(completion->content);
}

Task<Result<AiCompletion>> ai_complete_stream_with_images(std::string system, std::string user,
                                                          std::vector<std::string> images, std::uint32_t max_tokens,
                                                          std::string feature, Progress progress) {
  json body;
  body["system"] = ai_system(system);
  body["user"] = std::move(user);
  body["max_tokens"] = max_tokens;
  body["json"] = false;
  body["feature"] = std::move(feature);
  body["images"] = std::move(images);
  body["stream"] = true;
  auto prepared = co_await prepare(std::move(body));
  if (!prepared) co_return std::move(prepared).take_error();
  auto stream = co_await prepared->client.open(std::move(prepared->request));
  if (!stream) co_return fail(unreachable_sentence(stream.error()));
  auto& answer = **stream;
  // Status is checked before content type, so a refusal is never reported as missing streaming
  // support.
  if (!ok_status(answer.status())) co_return fail(refusal(answer.status()));
  if (!event_stream_type(answer.content_type())) co_return fail(kNoStreaming);
  co_return co_await consume_ai_stream(answer, progress);
}

Task<Result<AiCompletion>> ai_complete_stream(std::string system, std::string user, std::uint32_t max_tokens,
                                              std::string feature, Progress progress) {
  // Not a coroutine itself: it hands back the awaitable of the image form with an empty image
  // list.
  return ai_complete_stream_with_images(std::move(system), std::move(user), {}, max_tokens, std::move(feature),
                                        std::move(progress));
}

Task<Result<AiCompletion>> consume_ai_stream(BodyStream& body, const Progress& progress) {
  ai_stream::SseDecoder decoder;
  ai_stream::StreamAnswer answer;
  std::optional<std::string> error;
  bool reading = true;
  while (reading) {
    auto chunk = co_await body.next();
    // The transport's own error text is replaced by the stream-lost error.
    if (!chunk) {
      error = ai_stream::kStreamLost;
      break;
    }
    // An empty optional marks the end of the body.
    if (!*chunk) break;
    auto fold = [&](std::string_view data) {
      // accept fails on a bad event, or else reports whether the text grew; progress then receives
      // the whole text so far.
      auto grew = answer.accept(data);
      if (!grew) {
        error = grew.error();
        return false;
      }
      if (*grew && progress) progress(answer.text);
      return !answer.done;  // later events and the rest of the body are ignored
    };
    auto pushed = decoder.push_each(**chunk, fold);
    if (!pushed) error = pushed.error();
    // Reading stops on the first error or once the answer marks itself done.
    if (error || answer.done) reading = false;
  }
  // Blank text fails with the recorded error, or with the no-content sentence when there was none.
  if (trim(answer.text).empty()) co_return fail(error.value_or(kNoContent));
  // A body that ended without the done mark and without an error also falls through to the length
  // answer below.
  if (answer.done && !error) co_return AiCompletion{std::move(answer.text), std::move(answer.finish_reason)};
  // Cut off by a lost connection, a bad event or a missing end mark: handed back as an answer that
  // stopped for length, so the caller can continue it.
  co_return AiCompletion{std::move(answer.text), "length"};
}

}  // namespace quorvane::account
