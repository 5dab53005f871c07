/*
 * Builds the first message of a recognition stream. The model comes from the environment variable
 * when it is set and non-empty, otherwise from the default. Audio is declared as 16 kHz mono
 * signed 16-bit, and a translation block is added only when asked for.
 */
#include "worker/service.hpp"

#include <cstdlib>

namespace quorvane::speech_worker {

std::vector<std::string> language_hints(const std::string& language) {
  // Any other choice, including an empty one, hints all three languages.
  if (language == "vi" || language == "en" || language == "zh") return {language};
  return {"vi", "en", "zh"};
}

json start_message(const std::string& language, bool translate) {
  const char* model = std::getenv(kModelVariable);
  json message = {
      {"model", model && *model ? model : kDefaultModel},
      {"audio_format", "pcm_s16le"},
      {"sample_rate", 16000},
      {"num_channels", 1},
      {"language_hints", language_hints(language)},
      {"enable_language_identification", true},
      {"enable_endpoint_detection", true},
      {"enable_speaker_diarization", true},
  };
  if (translate) message["translation"] = json{{"type", "one_way"}, {"target_language", kTranslationTarget}};
  return message;
}

}  // namespace quorvane::speech_worker
