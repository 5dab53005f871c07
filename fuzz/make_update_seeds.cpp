// Writes the updater's committed inputs, signed with the key of fuzz_key.hpp:
//   build-fuzz/make_update_seeds fuzz/corpus/fuzz_updater
// Not run by scripts/run-fuzz; only when the inputs are to be made anew.
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_key.hpp"

namespace {

const std::string kNext = "\n//--\n";

void write(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A manifest offering `version` whose archive signature is that of `archive`.
std::string manifest(const fuzz::Key& key, const std::string& version, const std::string& archive, bool prehashed) {
  std::string archive_sig = key.signature_file(archive, "timestamp:1767225600\tfile:quorvane-" + version +
                                                            "-linux-x86_64.tar", prehashed);
  return "{\n  \"version\": \"" + version + "\",\n  \"notes\": \"Sửa lỗi ghi âm khi đổi micro; nhanh hơn khi mở ghi chú.\",\n"
         "  \"pub_date\": \"2026-01-01T00:00:00Z\",\n  \"platforms\": {\n    \"linux-x86_64\": {\n"
         "      \"signature\": \"" + fuzz::Key::b64(archive_sig) + "\",\n"
         "      \"url\": \"https://updates.quorvane.local/quorvane-" + version + "-linux-x86_64.tar\"\n    }\n  }\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const fuzz::Key key;
  const std::string archive(600, 'q');  // stands for the archive's bytes

  std::string m = manifest(key, "0.9.0", archive, true);
  write(folder, "manifest-signed", m + kNext + key.signature_file(m, "timestamp:1767225600\tfile:latest.json", true) +
                                       kNext + archive + kNext + key.public_key_file());
  std::string plain = manifest(key, "v0.8.61", archive, false);
  write(folder, "manifest-plain-signature", plain + kNext + key.signature_file(plain, "file:latest.json", false) +
                                                kNext + archive);
  // The configured form of the key: Base64 of the whole public-key file.
  write(folder, "manifest-key-configured", m + kNext + key.signature_file(m, "t", true) + kNext + archive + kNext +
                                               fuzz::Key::b64(key.public_key_file()));
  std::string older = manifest(key, "0.8.9.1", "tampered", true);
  write(folder, "manifest-older-tampered", older + kNext + key.signature_file(older + " ", "x", true));
  write(folder, "manifest-no-platform",
        "{\"version\":\"1.0.0\",\"platforms\":{\"darwin-aarch64\":{\"url\":\"https://x/y\",\"signature\":\"\"}}}");
  write(folder, "public-key-file", key.public_key_file());
  return 0;
}
