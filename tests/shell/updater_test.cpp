// The updater against a stand-in release server on 127.0.0.1: manifests and archives signed in
// the test with a key made in the test, installed into a temporary folder.
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/layout.hpp"
#include "src/app/app_folders.hpp"
#include "src/speech/worker.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/no_web_files.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::shell::updater;

namespace {

// Encodes with libsodium's original base64 alphabet, with padding. The size from the macro counts
// the terminator that bin2base64 writes.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A fresh Ed25519 key pair with a random 8-byte key id. It produces public keys and signatures
// laid out as minisign lays them out.
struct SigningKey {
  // Eight bytes, overwritten with random ones in the constructor.
  std::string id = std::string(8, '\0');
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  SigningKey() {
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id.data(), id.size());
  }

  // The configured form: base64 of the minisign public-key file.
  std::string public_key_config() const {
    // The raw key is the algorithm tag "Ed", the 8-byte id and the 32-byte public key. It is
    // base64-encoded inside a key file, and that whole file is encoded again.
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }

  // Returns the 64-byte Ed25519 signature alone, without the message.
  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // A minisign signature file of `data`.
  std::string sign(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1 file:x") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    std::string sig = detached(message);
    std::string global = detached(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
           "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n";
  }
};

// A ustar archive of regular files.
std::string tar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (auto& [name, body] : files) {
    std::string head(512, '\0');
    head.replace(0, name.size(), name);
    std::snprintf(&head[100], 8, "%07o", 0755);
    std::snprintf(&head[108], 8, "%07o", 0);
    std::snprintf(&head[116], 8, "%07o", 0);
    std::snprintf(&head[124], 12, "%011o", static_cast<unsigned>(body.size()));
    std::snprintf(&head[136], 12, "%011o", 0);
    head[156] = '0';
    head.replace(257, 6, std::string("ustar\0", 6));
    head.replace(263, 2, "00");
    // The checksum is the sum of all header bytes with its own field counted as eight spaces. It
    // is written as six octal digits, a NUL from snprintf, and the space set just after.
    head.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    std::snprintf(&head[148], 8, "%06o", sum);
    head[155] = ' ';
    out += head + body + std::string((512 - body.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The two entries the installer expects, with contents that differ from the old files.
std::string good_archive() { return tar({{"quorvane", "new app"}, {"quorvane-worker", "new worker"}}); }

// Each test gets a fresh temporary installed copy, a local release server, and a key configured as
// the trusted one. TearDown restores the folder's mode before deleting it, since one test makes
// part of it read-only.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    char pattern[] = "/tmp/qv-updater-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    // An installed copy: bin/quorvane, and the worker in share/quorvane.
    settings = installed_at(folder / "bin" / "quorvane");
    fs::create_directories(settings.application.parent_path());
    fs::create_directories(settings.worker.parent_path());
    std::ofstream(settings.application) << "old app";
    std::ofstream(settings.worker) << "old worker";
    settings.endpoint = server.base_url() + "/latest.json";
    settings.public_key = key.public_key_config();
    // Offers are compared against this version.
    settings.current_version = "0.8.61";
  }
  void TearDown() override {
    ::chmod(folder.c_str(), 0755);
    fs::remove_all(folder);
  }

  // Publishes a signed manifest offering `version`, whose archive is signed by `archive_key`.
  void publish(const std::string& version, const std::string& archive, const SigningKey& archive_key,
               const SigningKey& manifest_key) {
    json manifest = {{"version", version},
                     {"notes", "fixes"},
                     {"pub_date", "2026-01-02T00:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server.base_url() + "/quorvane.tar"}, {"signature", b64(archive_key.sign(archive))}}}}}};
    std::string text = manifest.dump();
    server.queue_reply("/latest.json", standins::Reply::text(200, "application/json", text));
    server.queue_reply("/latest.json.minisig", standins::Reply::text(200, "text/plain", manifest_key.sign(text)));
    server.queue_reply("/quorvane.tar", standins::Reply::text(200, "application/x-tar", archive));
  }
  // The usual case: one key signs both the manifest and the archive.
  void publish(const std::string& version, const std::string& archive) { publish(version, archive, key, key); }

  // The whole path the banner drives: check, download, install.
  Result<bool> update() {
    QV_TRY(offer, check(settings));
    if (!offer) return false;
    QV_TRY(archive, download(settings, *offer));
    QV_CHECK(install(settings, archive));
    return true;
  }

  // The files under the installed copy, other than folders.
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    for (auto& entry : fs::recursive_directory_iterator(folder))
      if (!entry.is_directory()) out.push_back(entry.path());
    // Sorted so the comparison does not depend on directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
  }

  void expect_untouched() {
    EXPECT_EQ(read(settings.application), "old app");
    EXPECT_EQ(read(settings.worker), "old worker");
    // Besides the old contents, no extra file may remain, such as a partly written new program.
    EXPECT_EQ(files(), (std::vector<fs::path>{settings.application, settings.worker})) << "something was left behind";
  }

  standins::Backend server;
  SigningKey key;
  fs::path folder;
  Settings settings;
};

TEST(MinisignTest, SignaturesAreCheckedWhole) {
  ASSERT_GE(sodium_init(), 0);
  SigningKey key, other;
  // same_id signs with other's secret key but carries key's id, so the id check passes and the
  // signature itself must fail.
  SigningKey same_id = other;
  same_id.id = key.id;  // another key claiming this key's id
  auto pub = parse_public_key(key.public_key_config());
  ASSERT_TRUE(pub) << pub.error();
  std::string data = "archive bytes";

  std::string good = key.sign(data);
  std::string tampered_comment = good;
  // Changing the trusted comment leaves the data signature valid but breaks the signature over
  // signature plus comment.
  tampered_comment.replace(tampered_comment.find("file:x"), 6, "file:y");

  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"prehashed", data, key.sign(data, true), nullptr},
      {"plain", data, key.sign(data, false), nullptr},
      {"tampered data", data + "!", good, "does not match"},
      {"tampered trusted comment", data, tampered_comment, "trusted comment does not match"},
      {"another key", data, other.sign(data), "signed with another key"},
      {"another key under this id", data, same_id.sign(data), "does not match"},
      {"not a signature", data, "hello", "malformed"},
  };
  // Errors are matched by substring of the returned text.
  for (auto& c : cases) {
    auto result = verify(*pub, c.data, c.signature);
    if (!c.error) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
    }
  }
}

TEST(MinisignTest, PublicKeyForms) {
  ASSERT_GE(sodium_init(), 0);
  SigningKey key;
  std::string file = "untrusted comment: k\n" + b64("Ed" + key.id + std::string(reinterpret_cast<const char*>(key.pk), 32)) + "\n";
  // Three forms are accepted: the configured double-base64 file, the key file itself, and the bare
  // key line after the comment.
  for (const std::string& form : {key.public_key_config(), file, file.substr(file.find('\n') + 1)}) {
    auto pub = parse_public_key(form);
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(std::string(pub->key_id.begin(), pub->key_id.end()), key.id);
  }
  EXPECT_FALSE(parse_public_key(""));  // the product ships no key yet: updates are refused
  EXPECT_FALSE(parse_public_key(b64("untrusted comment: k\nRWQ=\n")));
}

// Parts compare as numbers, so 0.10.0 beats 0.9.9. A leading v is accepted, and an extra part
// makes a version newer. 0.8 against 0.8.0 is not newer. A non-numeric part or an empty version is
// an error, not "older".
TEST(VersionTest, NewerIsNumericPerPart) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {{"0.8.62", "0.8.61", true},  {"0.8.61", "0.8.61", false}, {"0.8.60", "0.8.61", false},
               {"0.10.0", "0.9.9", true},  {"v1.0.0", "0.8.61", true},  {"0.8.61.1", "0.8.61", true},
               {"0.8", "0.8.0", false}};
  for (auto& c : cases) {
    auto r = is_newer(c.offered, c.current);
    ASSERT_TRUE(r) << c.offered;
    EXPECT_EQ(*r, c.newer) << c.offered << " vs " << c.current;
  }
  EXPECT_FALSE(is_newer("0.8.x", "0.8.61"));
  EXPECT_FALSE(is_newer("", "0.8.61"));
}

TEST_F(UpdaterTest, ValidNewerUpdateReplacesBothExecutables) {
  publish("0.8.62", good_archive());
  auto offer = check(settings);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.8.62");
  EXPECT_EQ((*offer)->notes, "fixes");
  auto archive = download(settings, **offer);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_TRUE(install(settings, *archive));
  EXPECT_EQ(read(settings.application), "new app");
  EXPECT_EQ(read(settings.worker), "new worker");
  for (auto& program : {settings.application, settings.worker})
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << program;
  EXPECT_EQ(files(), (std::vector<fs::path>{settings.application, settings.worker}));
}

// The worker an update writes is the one the next launch runs: the launch rules, asked about the
// same installed copy, choose exactly that file.
TEST_F(UpdaterTest, UpdateReplacesTheWorkerTheLaunchRulesRun) {
  // The launch rules are asked about this same installed copy, with an empty asr/server.py under
  // its resource folder.
  fs::path resources = shell::layout::resource_dir_of(settings.application);
  fs::create_directories(resources / "asr");
  std::ofstream(resources / "asr" / "server.py") << "";
  publish("0.8.62", good_archive());
  auto updated = update();
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_TRUE(*updated);
  auto root = project_root_from(nullptr, fs::path(), resources);
  ASSERT_TRUE(root) << root.error();
  auto program = worker::choose_program(*root, nullptr);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(read(program->path), "new worker");
  EXPECT_EQ(read(settings.application), "new app");
}

TEST_F(UpdaterTest, SameOrOlderVersionIsNoUpdate) {
  for (const char* version : {"0.8.61", "0.8.60"}) {
    publish(version, good_archive());
    auto result = update();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result) << version;
  }
  // A version that is not newer stops before the archive is ever fetched.
  EXPECT_EQ(server.count("/quorvane.tar"), 0u);
  expect_untouched();
}

TEST_F(UpdaterTest, BadSignaturesInstallNothing) {
  SigningKey stranger;
  struct Case {
    const char* what;
    const SigningKey* archive_key;
    const SigningKey* manifest_key;
    bool tamper;
  } cases[] = {
      {"archive signed by another key", &stranger, &key, false},
      {"manifest signed by another key", &key, &stranger, false},
      {"archive changed after signing", &key, &key, true},
  };
  for (auto& c : cases) {
    std::string archive = good_archive();
    publish("0.8.62", archive, *c.archive_key, *c.manifest_key);
    // The tamper case skips the manifest. It hands download an offer whose signature is of the
    // good archive while the URL serves a changed one, so verification must fail at download.
    if (c.tamper) {
      // The server's archive differs from the one signed.
      std::string changed = tar({{"quorvane", "evil app"}, {"quorvane-worker", "new worker"}});
      server.queue_reply("/evil.tar", standins::Reply::text(200, "application/x-tar", changed));
      auto offer = Offer{"0.8.62", "", "", server.base_url() + "/evil.tar", key.sign(archive)};
      auto downloaded = download(settings, offer);
      EXPECT_FALSE(downloaded) << c.what;
      expect_untouched();
      continue;
    }
    auto result = update();
    EXPECT_FALSE(result) << c.what;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, UnreachableEndpointFails) {
  settings.endpoint = "http://127.0.0.1:1/latest.json";
  auto result = check(settings);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("could not fetch"), std::string::npos) << result.error();
  // Port 1 on loopback refuses the connection, which gives "could not fetch".
  settings.endpoint = "http://example.invalid/latest.json";  // only loopback may be plain HTTP
  EXPECT_FALSE(check(settings));
  expect_untouched();
}

// The check refuses before any network request when either program's folder is missing or
// read-only; the request count below proves nothing was fetched.
TEST_F(UpdaterTest, UnwritableInstallFolderFailsTheCheck) {
  publish("0.8.62", good_archive());
  Settings installed = settings;
  std::vector<Settings> cases;
  cases.push_back(installed);
  cases.back().application = folder / "missing" / "quorvane";
  cases.push_back(installed);
  cases.back().worker = folder / "missing" / "quorvane-worker";
  if (::geteuid() != 0) {  // root writes everywhere
    ::chmod(settings.worker.parent_path().c_str(), 0555);
    cases.push_back(installed);
  }
  for (auto& c : cases) {
    auto result = check(c);
    ASSERT_FALSE(result) << c.application << " " << c.worker;
    EXPECT_NE(result.error().find("not writable"), std::string::npos) << result.error();
  }
  EXPECT_EQ(server.count("/latest.json"), 0u);
  ::chmod(settings.worker.parent_path().c_str(), 0755);
}

TEST_F(UpdaterTest, ArchiveMustCarryExactlyBothExecutables) {
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"worker missing", tar({{"quorvane", "new app"}})},
      {"unexpected entry", tar({{"quorvane", "a"}, {"quorvane-worker", "b"}, {"../evil", "c"}})},
      {"damaged", good_archive().replace(10, 3, "xyz")},
      {"not an archive", "hello"},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(install(settings, c.archive)) << c.what;
    expect_untouched();
  }
  // A first installation (no old files) works too.
  fs::remove(settings.application);
  ASSERT_TRUE(install(settings, good_archive()));
  EXPECT_EQ(read(settings.application), "new app");
}

}  // namespace

