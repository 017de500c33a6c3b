// Whether a firmware image is a release from its maker: a detached signature
// in minisign's format beside the image (IMAGE.minisig), made with one of the
// keys this program trusts, and the facts the maker signed with it in the
// trusted comment (the device types and chips the image is for, its version
// and the software version the device reports once it runs). The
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

// A key file that holds minisign's secret key where its public key belongs;
// what() is SECRET_KEY_TEXT.
class SecretKeyError : public ReleaseFormatError {
 public:
  SecretKeyError();
};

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

// What the maker signed about the release, from the trusted comment. The
// comment is read strictly: besides minisign's own default words
// ("timestamp:N", "file:NAME" running to the next tab, "hashed"), every word
// is one of "device-types=12,13" (or "device-types=any"), "version=2.4.0",
// "chip-ids=0x410,0x432" and "software-version=104", each at most once. A
// misspelt word would otherwise silently make a release fit every device;
// so would one of ours swallowed by a file name that a tab did not end.
struct ReleaseFacts {
  std::optional<std::vector<int>> deviceTypes;  // absent: any device type
  // "device-types=any": the maker said that the image fits every type, which
  // a release must say when signatures are required.
  bool anyDeviceType = false;
  std::optional<std::string> version;
  // The product IDs (the boot loader's Get ID) of the chips the image is
  // built for; absent: any chip.
  std::optional<std::vector<int>> chipIds;
  // The number the device answers as its Software Version once this release
  // runs (0 to 65535, the range of that answer); absent: the release does
  // not say, and neither a downgrade nor the version after the update can
  // be checked.
  std::optional<int> softwareVersion;
  std::string keyId;  // as key_id_text writes it

  // Whether the maker said which device types the image is for.
  bool names_device_types() const { return deviceTypes.has_value() || anyDeviceType; }
};

// The words a trusted comment may hold, as the refusal of an unknown one lists them.
inline const char* const TRUSTED_COMMENT_KEYS = "device-types, version, chip-ids, software-version";

// Reads the facts from a trusted comment; throws ReleaseFormatError with the
// reason for a word that is not one of ours, a repeated key, an empty value,
// a value with characters other than letters, digits and . _ + - (lists
// split at commas), a list that is not one of numbers, a software version
// that is not a decimal number from 0 to 65535, or a file name that holds a
// blank followed by one of our words ("file:fw.bin device-types=13": the
// tab that ends minisign's file name is missing, and the words would be lost).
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
// A signed image that does not say which device types it is for, while
// signatures are required: such an image would fit every unit unseen.
inline const char* const TYPES_NOT_NAMED_TEXT =
    "The firmware image does not say which device types it is for.";
inline const char* const NO_TRUSTED_KEY_TEXT = "No trusted key is given: use --trust-key FILE.";
// The reason a key file that holds minisign's secret key is refused.
inline const char* const SECRET_KEY_TEXT =
    "This is a secret key; give its public key, the .pub file.";

// Why an unsigned image is refused when signatures are required, for the
// line after ONLY_SIGNED_TEXT: "There is no signature file 'NAME.minisig'
// beside it." with the image's file name.
std::string no_signature_line(const std::string& imagePath);

// The image file's bytes as read (HEX text included), the signature file's
// text or absent when there is none, the trusted keys and whether a signature
// is required. Without trusted keys and without the requirement the
// signature is not looked at. When a signature is required, a signed image
// must also name its device types (TYPES_NOT_NAMED_TEXT otherwise). A legacy
// signature over a file of exactly 64 bytes is refused: a hashed signature
// of any other file verifies as one over that file's 64-byte hash.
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

// The line --check adds for a signed release about its software version:
// the number, or that the release does not name one and what is then not
// checked.
std::string software_version_line(const ReleaseFacts& facts);

// What `tarvex-update --check IMAGE` reports about an image it has read and
// found to be a program: the lines to print and its exit status, 0 (signed
// by a trusted key), 1 (not signed, or signed for other device types than
// deviceType) or 2 (no trusted key to check against, or an image the window
// would refuse). The signature is looked at even without the requirement;
// requireSigned adds its refusals (an unsigned image, one that does not
// name its types). deviceType is the type the release manager names
// (--device-type): a signed release must fit it.
struct ReleaseCheckReport {
  std::vector<std::string> lines;
  int status = 0;
};
ReleaseCheckReport check_release_report(const std::string& imagePath,
                                        std::span<const std::uint8_t> fileBytes,
                                        const std::vector<PublicKey>& trusted, bool requireSigned,
                                        std::optional<int> deviceType = std::nullopt);
// The refusal of --check when no key is trusted (NO_TRUSTED_KEY_TEXT, status
// 2); absent when there is one.
std::optional<std::string> no_trusted_key_refusal(const std::vector<PublicKey>& trusted);

// The keys compiled in with TARVEX_TRUSTED_KEYS (empty when none), and
// whether TARVEX_REQUIRE_SIGNED was set. Defined in the source that
// cmake/release_keys.cmake writes: the programs link flashing_release, a test
// build with keys of its own links its own (tarvex_release_keys in CMake).
const std::vector<PublicKey>& built_in_keys();
bool built_in_require_signed();

// The keys a program trusts: the built-in ones (built_in_keys()) and those of
// the key files given with --trust-key. Throws ReleaseFormatError with the operator's line
// "The key file 'F' cannot be used: <reason>." for a file that cannot be used;
// for minisign's secret key "The key file 'F' cannot be used. " then SECRET_KEY_TEXT.
std::vector<PublicKey> trusted_keys(const std::vector<PublicKey>& builtIn,
                                    const std::vector<std::string>& keyFiles);

}  // namespace flashing
