/*
 * Serves the embedded UI files: find_asset matches a path exactly against the generated table and
 * returns a pointer into it, or nullptr; decompress inflates one entry's Brotli bytes; mime_type
 * picks a content type from the path's suffix alone.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quorvane::shell {

const EmbeddedAsset* find_asset(std::string_view path) {
  auto assets = embedded_assets();
  // The generated table is sorted by file name, which is not quite path order; a linear scan of
  // under a hundred entries costs nothing next to decompression.
  auto it = std::find_if(assets.begin(), assets.end(), [&](const EmbeddedAsset& a) { return path == a.path; });
  return it == assets.end() ? nullptr : &*it;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  // The buffer is sized to the recorded raw size, and the decoder rewrites size with the bytes it
  // produced, so a decode error or output shorter than raw_size both give nullopt.
  std::string out(asset.raw_size, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.raw_size)
    return std::nullopt;
  return out;
}

std::string mime_type(std::string_view path) {
  // Suffixes compare case-sensitively, so "/app.mjs" is text/javascript but "/LOGO.PNG" falls
  // through to application/octet-stream.
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".wasm")) return "application/wasm";
  if (ends(".mp3")) return "audio/mpeg";
  if (ends(".wav")) return "audio/wav";
  return "application/octet-stream";
}

}  // namespace quorvane::shell
