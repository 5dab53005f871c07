// The shell's updater: a signed manifest names a newer version and its Linux archive; the archive
// carries the application and the speech worker, is checked against the compiled-in minisign key
// and only then replaces both executables. Served to the pages as the "updater.*" operations.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "base/result.hpp"

namespace quorvane::shell::updater {

// An Ed25519 key as minisign writes it: the key id names which key made a signature.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the base64 text of a minisign public-key file (the configured form), the file's text
// itself, or its bare key line.
Result<PublicKey> parse_public_key(std::string_view text);

// Checks `data` against the text of a minisign signature file: the key id, the signature (plain
// "Ed" or prehashed "ED") and the global signature over the trusted comment. All must hold.
Result<void> verify(const PublicKey& key, std::string_view data, std::string_view signature_file);

// Dotted numeric versions ("0.8.61", an optional leading "v"); true when `offered` is newer.
Result<bool> is_newer(std::string_view offered, std::string_view current);

// Where updates come from and go to. The product takes them from the compiled-in configuration;
// only a test build constructs other settings.
struct Settings {
  std::string endpoint;        // the manifest; its signature is at endpoint + ".minisig"
  std::string public_key;      // as in the configuration
  std::filesystem::path application;  // the executable an update replaces
  std::filesystem::path worker;       // the speech worker it replaces
  std::string current_version;
  std::string platform = "linux-x86_64";
};

// The files an update replaces for a copy whose executable is `executable`: the executable itself
// and the speech worker in its resource folder, where the worker's launch looks for it
// (shell/layout.hpp).
Settings installed_at(const std::filesystem::path& executable);

// What a manifest offers for this platform.
struct Offer {
  std::string version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;  // minisign signature file of the archive (decoded from the manifest)
};

// The two programs an archive must carry, by their names in the archive; replaced together.
inline constexpr const char* kApplicationEntry = "quorvane";
inline constexpr const char* kWorkerEntry = "quorvane-worker";

// What a manifest's text offers for `platform`. check() reads a manifest only once its signature
// held; the parsing itself trusts nothing.
Result<Offer> parse_manifest(const std::string& text, const std::string& platform);

// Fetches and verifies the manifest; nothing when it offers no newer version. Fails when either
// program's folder cannot be written, since an offer could not be installed anyway.
Result<std::optional<Offer>> check(const Settings& settings);
// Downloads the offer's archive and verifies it; the verified bytes.
Result<std::string> download(const Settings& settings, const Offer& offer);
// Unpacks a verified archive (ustar) and replaces the application and the worker.
Result<void> install(const Settings& settings, std::string_view archive);

// The product's settings: the configured endpoint and key, the programs installed beside the
// executable this process was started from.
Settings product_settings(const App& app);

class UpdaterPlugin : public Plugin {
 public:
  UpdaterPlugin() = default;
  // A test build passes settings of its own; the product never does.
  explicit UpdaterPlugin(Settings settings) : fixed_(std::move(settings)) {}
  std::string name() const override { return "updater"; }
  Result<void> initialize(App& app) override;

  struct State;

 private:
  std::optional<Settings> fixed_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::shell::updater
