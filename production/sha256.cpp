#include "production/sha256.h"

#include <gcrypt.h>

#include <mutex>

namespace production {

std::string sha256_hex(std::span<const std::uint8_t> data) {
  // libgcrypt wants its version check before first use.
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += hex[byte >> 4];
    text += hex[byte & 0x0F];
  }
  return text;
}

}  // namespace production
