// Build-time tool: compresses every file of the built web UI with Brotli and writes an assembly
// file that includes the compressed bytes plus a C++ table that finds them by path.
#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, with no text-mode translation.
static std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

static std::string compress(const std::string& data) {
  // This is Brotli's worst-case output bound. A result of 0 means no bound could be computed, so a
  // generous fallback buffer is used instead.
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  // Inputs above 1 MiB (1 << 20 bytes) use quality 9 rather than the maximum of 11, trading a
  // little size for encoding time.
  int quality = data.size() > (1 << 20) ? 9 : 11;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli failed\n";
    std::exit(1);
  }
  // size now holds the length the encoder actually wrote, so the buffer is trimmed to it.
  out.resize(size);
  return out;
}

// Quotes text as a string literal valid in both the generated assembly and the C++ file. Only
// quote and backslash are escaped, and every other byte passes through.
static std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <dist folder> <output folder>\n";
    return 2;
  }
  fs::path dist = argv[1], out = argv[2];
  fs::create_directories(out / "blobs");
  std::vector<fs::path> files;
  if (fs::is_directory(dist)) {
    for (auto& entry : fs::recursive_directory_iterator(dist))
      if (entry.is_regular_file()) files.push_back(entry.path());
  } else {
    std::cerr << "embed_assets: " << dist << " is missing; the executable carries no web UI\n";
  }
  // Sorting fixes each file's index, so blob names, symbols and table rows follow path order on
  // every run.
  std::sort(files.begin(), files.end());

  std::ofstream asm_file(out / "assets.S");
  std::ofstream table(out / "assets.cpp");
  asm_file << "  .section .rodata\n";
  table << "#include \"shell/assets.hpp\"\n\nextern \"C\" {\n";
  std::ostringstream rows;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string raw = read_file(files[i]);
    std::string packed = compress(raw);
    // Each blob is named by its index. The symbol qv_asset_<i> marks its start in .rodata, 16-byte
    // aligned. .incbin gets an absolute path so the assembler finds the blob from any working
    // folder.
    fs::path blob = out / "blobs" / (std::to_string(i) + ".br");
    std::ofstream(blob, std::ios::binary) << packed;
    asm_file << "  .global qv_asset_" << i << "\n  .balign 16\nqv_asset_" << i << ":\n  .incbin "
             << c_string(fs::absolute(blob).string()) << "\n";
    table << "extern const unsigned char qv_asset_" << i << "[];\n";
    // The lookup key is the path relative to dist, with forward slashes and a leading slash:
    // dist/js/app.js becomes /js/app.js.
    std::string path = "/" + fs::relative(files[i], dist).generic_string();
    rows << "    {" << c_string(path) << ", qv_asset_" << i << ", " << packed.size() << "u, " << raw.size()
         << "u},\n";
  }
  // Marks the stack as non-executable for the linker.
  asm_file << "  .section .note.GNU-stack,\"\",@progbits\n";
  // The array ends with a null sentinel row, but the returned span counts only the real files.
  table << "}\n\nnamespace quorvane::shell {\n\nstatic const EmbeddedAsset kAssets[] = {\n"
        << rows.str() << "    {nullptr, nullptr, 0u, 0u}};\n\n"
        << "std::span<const EmbeddedAsset> embedded_assets() { return {kAssets, " << files.size()
        << "u}; }\n\n}  // namespace quorvane::shell\n";
  return 0;
}
