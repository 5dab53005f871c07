// Parts of an opened local video heard as short clips: the sound of a time range is cut from the
// file's AAC track without decoding and transcribed, and its tokens are moved onto the video's
// own time line.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::local_video {

// {from, to, tokens} of the range actually cut, or an error text (those of video_part, or of the
// transcription). `path` is the page's text for a video opened in this run.
boost::asio::awaitable<Result<ordered_json>> hear_video_part(std::string path, double from, double to);

}  // namespace quorvane::local_video

namespace quorvane::file_job {

// hear_video_part
std::vector<shell::Command> clip_commands();

}  // namespace quorvane::file_job
