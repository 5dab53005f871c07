// A private folder for one test, removed afterwards, and a whole-file read.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvane::test_support {

// Makes a fresh directory from a mkdtemp pattern whose six X's become a unique suffix.
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const std::string& prefix = "qv-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    // Errors are ignored so that a destructor never throws.
    std::filesystem::remove_all(path, ignored);
  }
  // Not copyable, so only one object removes the folder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// Reads in binary mode, so bytes come back unchanged.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace quorvane::test_support
