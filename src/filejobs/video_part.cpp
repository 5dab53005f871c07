/*
 * Serves the hear_video_part command. It cuts the sound of the requested range from a local video
 * on the blocking pool and hands it to hear_clip as an in-memory .aac clip. It returns the range
 * actually cut, with the tokens shifted onto the video's time line. The cut's own start, not the
 * requested `from`, names the clip and sets the token offset.
 */
#include "src/filejobs/video_part.hpp"

#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/filejobs/audio_file.hpp"
#include "src/filejobs/hear_clip.hpp"
#include "src/filejobs/local_video.hpp"
#include "src/filejobs/stretches.hpp"

namespace quorvane::local_video {

namespace {

ordered_json answer_of(double from, double to, json tokens) {
  ordered_json out = ordered_json::object();
  out["from"] = from;
  out["to"] = to;
  // The tokens are carried over through their text, because ordered_json and json are different
  // types.
  out["tokens"] = ordered_json::parse(tokens.dump());
  return out;
}

}  // namespace

boost::asio::awaitable<Result<ordered_json>> hear_video_part(std::string path, double from, double to) {
  std::filesystem::path real = file_job::real_path(path);
  std::optional<Result<Stretch>> cut;
  // Any exception from the cut or the pool leaves cut empty, which is reported as kNoSound. An
  // error inside the Result is passed on unchanged.
  try {
    auto cutting = [real, from, to] { return video_part(real, from, to); };
    cut.emplace(co_await runtime::blocking(std::move(cutting)));
  } catch (...) {
    cut.reset();
  }
  if (!cut) co_return fail(kNoSound);
  if (!*cut) co_return std::move(*cut).take_error();
  Stretch* stretch = &cut->value();

  const std::string name = clip_name(stretch->start);
  auto sound = std::make_shared<file_job::Sound>(file_job::Sound{std::move(stretch->bytes), name + ".aac"});
  // The maker moves the Sound out of the shared pointer, so its first call yields the cut bytes.
  file_job::SoundMaker maker = [sound]() -> boost::asio::awaitable<Result<file_job::Sound>> {
    co_return std::move(*sound);
  };
  auto heard = co_await file_job::hear_clip(name, "auto", stretch->end - stretch->start, std::move(maker), false);
  if (!heard) co_return std::move(heard).take_error();
  // A non-object answer, or one without tokens, gives null tokens, which go to shifted_tokens as
  // they are.
  json tokens = heard->is_object() && heard->contains("tokens") ? (*heard)["tokens"] : json(nullptr);
  co_return answer_of(stretch->start, stretch->end, shifted_tokens(std::move(tokens), offset_ms(stretch->start)));
}

}  // namespace quorvane::local_video

namespace quorvane::file_job {

std::vector<shell::Command> clip_commands() {
  using shell::Invocation;
  return {
      shell::async_command("hear_video_part", {shell::text("path"), shell::f64("from"), shell::f64("to")},
                           [](Invocation call) -> boost::asio::awaitable<Result<ordered_json>> {
                             co_return co_await local_video::hear_video_part(
                                 call.args.text("path"), call.args.f64("from"), call.args.f64("to"));
                           }),
  };
}

}  // namespace quorvane::file_job
