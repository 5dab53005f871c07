// Update manifests and signatures, in the order check() and download() meet them: the manifest's
// minisign signature, the manifest, the versions, and the archive's signature from the manifest;
// and the public key as configured.
//
// One input holds up to four files, cut at "\n//--\n": the manifest, its signature file, the archive
// and a public key. The committed inputs are signed with the key of fuzz_key.hpp.
#include <string>

#include "fuzz_key.hpp"
#include "fuzz_support.hpp"
#include "shell/updater.hpp"

namespace updater = quorvane::shell::updater;

namespace {

const updater::PublicKey& fixed_key() {
  static const updater::PublicKey key = [] {
    static const fuzz::Key signer;
    auto parsed = updater::parse_public_key(signer.public_key_file());
    FUZZ_CHECK(parsed.ok());
    return *parsed;
  }();
  return key;
}

void check_versions(const std::string& offered) {
  auto newer = updater::is_newer(offered, "0.8.61");
  auto older = updater::is_newer("0.8.61", offered);
  FUZZ_CHECK(newer.ok() == older.ok());
  if (newer.ok()) FUZZ_CHECK(!(*newer && *older));
  auto same = updater::is_newer(offered, offered);
  FUZZ_CHECK(same.ok() == newer.ok());
  if (same.ok()) FUZZ_CHECK(!*same);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto files = fuzz::sections(text, "\n//--\n");
  const std::string manifest(files[0]);
  const updater::PublicKey& key = fixed_key();

  if (files.size() > 1) (void)updater::verify(key, manifest, files[1]);
  if (files.size() > 3) {
    auto other = updater::parse_public_key(files[3]);
    if (other && files.size() > 1) (void)updater::verify(*other, manifest, files[1]);
  }
  (void)updater::parse_public_key(manifest);

  for (const char* platform : {"linux-x86_64", "linux-aarch64"}) {
    auto offer = updater::parse_manifest(manifest, platform);
    if (!offer) continue;
    check_versions(offer->version);
    std::string_view archive = files.size() > 2 ? files[2] : std::string_view();
    (void)updater::verify(key, archive, offer->signature);
  }
  return 0;
}
