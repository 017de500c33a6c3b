/*
 * Hashes a byte span with libsodium and spells the digest as 64 hex characters.
 */
#include "production/sha256.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace production {

std::string sha256_hex(std::span<const std::uint8_t> data) {
  static std::once_flag started;
  static bool usable = false;
  // Runs once for all threads; a positive result means already initialised, so only a negative one
  // fails.
  std::call_once(started, [] { usable = sodium_init() >= 0; });
  if (!usable) throw std::runtime_error("The cryptography library cannot be started");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    // High half first: 0x3A becomes "3a".
    text += hex[byte >> 4];
    text += hex[byte & 0x0F];
  }
  return text;
}

}  // namespace production
