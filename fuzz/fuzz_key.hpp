// The update key of the fuzz inputs: a fixed Ed25519 seed, so the committed signatures stay valid.
#pragma once
#include <sodium.h>

#include <string>

#include "base/base64.hpp"

namespace fuzz {

// A deterministic Ed25519 key pair with helpers that write minisign-format public key and
// signature files for it.
struct Key {
  std::string id = "QVFUZZ01";
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  Key() {
    // Traps rather than going on, since every later call needs an initialized libsodium.
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES];
    // The seed bytes follow a fixed formula, so every run derives the same key pair and matching
    // signatures.
    for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x51 + 7 * i);
    crypto_sign_seed_keypair(pk, sk, seed);
  }

  static std::string b64(const std::string& bytes) { return quorvane::base64::encode(bytes.data(), bytes.size()); }

  // The minisign public-key file.
  std::string public_key_file() const {
    // The key line is base64 of the algorithm tag "Ed", the key id and the raw public key bytes.
    return "untrusted comment: minisign public key " + id + "\n" +
           b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
  }

  std::string sign_raw(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // A minisign signature file of `data`, plain or prehashed.
  std::string signature_file(const std::string& data, const std::string& trusted, bool prehashed) const {
    std::string message = data;
    // Prehashed mode signs the 64-byte BLAKE2b digest of the data instead of the data itself.
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    std::string sig = sign_raw(message);
    // The global signature covers the first signature followed by the trusted comment, so editing
    // that comment breaks it.
    std::string global = sign_raw(sig + trusted);
    // The tag "ED" marks a prehashed signature, "Ed" a plain one.
    return "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
           "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n";
  }
};

}  // namespace fuzz
