// The built web UI, stored Brotli-compressed in the executable and found by path ("/index.html").
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::shell {

struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;  // Brotli
  std::size_t size;
  std::size_t raw_size;
};

// Defined by the generated table linked into each executable.
std::span<const EmbeddedAsset> embedded_assets();

const EmbeddedAsset* find_asset(std::string_view path);
std::optional<std::string> decompress(const EmbeddedAsset& asset);
std::string mime_type(std::string_view path);

}  // namespace quorvane::shell
