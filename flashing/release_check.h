// Whether a firmware image is a release from its maker: a detached signature
// in minisign's format beside the image (IMAGE.minisig), made with one of the
// keys this program trusts, and the facts the maker signed with it in the
// trusted comment (the device types the image is for, its version). The
// cryptography is libsodium's; this reads the two file formats and says what
// the operator reads. No wxWidgets, so the window and tarvex-update share it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace flashing {

// A signature or key file that cannot be used; what() is the reason, a clause
// such as "its signature line is not base64".
class ReleaseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits of the format's own tool: a trusted comment of at most 8192 bytes;
// a signature file, its four lines with the base64 and the untrusted comment
// (at most 1024 bytes), well below 16 KiB. Bigger files are refused unread.
inline constexpr std::size_t MAX_TRUSTED_COMMENT = 8192;
inline constexpr std::size_t MAX_SIGNATURE_FILE = 16384;
inline constexpr std::size_t MAX_KEY_FILE = 4096;

using KeyId = std::array<std::uint8_t, 8>;

// The key ID as minisign writes it in its comment lines: the little-endian
// number in upper-case hexadecimal, without leading zeros (up to 16 digits).
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct SignatureFile {
  bool prehashed = true;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file itself
  KeyId keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> globalSignature{};
};

// The text of a .pub file; throws ReleaseFormatError.
PublicKey parse_public_key(std::string_view text);
// A .pub file by its path; throws ReleaseFormatError, also when unreadable.
PublicKey read_public_key_file(const std::string& path);
// The text of a .minisig file; throws ReleaseFormatError.
SignatureFile parse_signature_file(std::string_view text);

// What the maker signed about the release, from the trusted comment's words
// "device-types=12,13" and "version=2.4.0"; other words are ignored.
struct ReleaseFacts {
  std::optional<std::vector<int>> deviceTypes;  // absent: any device type
  std::optional<std::string> version;
  std::string keyId;  // as key_id_text writes it
};

// Reads the facts from a trusted comment; throws ReleaseFormatError for a
// device-types word that is not a list of decimal numbers.
ReleaseFacts parse_trusted_comment(std::string_view comment);

enum class ReleaseStatus {
  NotChecked,  // no trusted key and none required: the image alone counts
  Signed,      // a valid signature by a trusted key
  Unsigned,    // no signature file, and none required
  Refused,     // unsigned while required, or a signature that is not valid or not trusted
};

struct ReleaseCheck {
  ReleaseStatus status = ReleaseStatus::NotChecked;
  bool untrusted = false;             // Refused because the key is not trusted
  bool missing = false;               // there is no signature file
  std::string line;                   // the operator's one line; empty for NotChecked
  std::optional<ReleaseFacts> facts;  // Signed only

  bool accepted() const { return status != ReleaseStatus::Refused; }
};

inline const char* const IMAGE_NOT_SIGNED_TEXT = "The firmware image is not signed.";
inline const char* const ONLY_SIGNED_TEXT = "Only signed firmware images are accepted.";

// The image file's bytes as read (HEX text included), the signature file's
// text or absent when there is none, the trusted keys and whether a signature
// is required. Without trusted keys and without the requirement the
// signature is not looked at.
ReleaseCheck check_release(std::span<const std::uint8_t> fileBytes,
                           const std::optional<std::string>& signatureText,
                           const std::vector<PublicKey>& trusted, bool requireSigned);

// The same for an image on disk: reads the file and IMAGE.minisig beside it.
// A signature file that exists but cannot be read is refused; so is an image
// file that cannot be read when a signature is looked at.
ReleaseCheck check_release_file(const std::string& imagePath, const std::vector<PublicKey>& trusted,
                                bool requireSigned);
// The same for an image already read: fileBytes are checked, not the file
// as it may be now, and IMAGE.minisig is read beside imagePath.
ReleaseCheck check_release_file(const std::string& imagePath,
                                std::span<const std::uint8_t> fileBytes,
                                const std::vector<PublicKey>& trusted, bool requireSigned);

// The keys compiled in with TARVEX_TRUSTED_KEYS (empty when none), and
// whether TARVEX_REQUIRE_SIGNED was set. Defined in the source that
// cmake/release_keys.cmake writes: the programs link flashing_release, a test
// build with keys of its own links its own (tarvex_release_keys in CMake).
const std::vector<PublicKey>& built_in_keys();
bool built_in_require_signed();

// The keys a program trusts: the built-in ones (built_in_keys()) and those of
// the key files given with --trust-key. Throws ReleaseFormatError with the operator's line
// "The key file 'F' cannot be used: <reason>." for a file that cannot be used.
std::vector<PublicKey> trusted_keys(const std::vector<PublicKey>& builtIn,
                                    const std::vector<std::string>& keyFiles);

}  // namespace flashing
