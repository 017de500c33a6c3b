/*
 * Decides whether a firmware image is accepted by verifying the minisign signature file beside it
 * against a list of trusted public keys, and learns from the signed comment which units the image
 * is meant for. Text goes through lines_of and decode_line into a SignatureFile; check_signature
 * then picks the key, verifies the file signature and the global signature, and only after both
 * hold does it turn the trusted comment into ReleaseFacts. The parsers report bad input by
 * throwing ReleaseFormatError, which check_signature turns into a refused ReleaseCheck, while
 * errors in key files reach the caller of trusted_keys. The entry points for an image share this
 * path and differ in when a signature is looked at and how the verdict is given.
 */
#include "flashing/release_check.h"

#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <variant>

#include "flashing/update_sequence.h"
#include "platform/files.h"

namespace flashing {

namespace {

// Counts the bytes after the prefix. Neither signature covers this comment, so only its form and
// length are looked at and its text is not kept.
constexpr std::size_t kMaxUntrustedComment = 1024;

// Has to run before libsodium verifies anything. If the start fails, the exception leaves the
// once_flag unset, so the next check tries again.
void start_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init gives 1 when the library was started before, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw ReleaseFormatError("the cryptography library cannot be started");
  });
}

// Splits the text into its lines; a last line without its line end counts,
// and a carriage return before a line end is dropped, as minisign does.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so the caller must keep it alive while it uses the lines.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // Stopping at the text's size means a final line end opens no further line: "a\n" gives one
  // line, "a\n\n" gives "a" and an empty one.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = next;
  }
  return lines;
}

// The base64 text decoded, when it is valid base64 of exactly `size` bytes.
template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out, std::size_t& decoded) {
  // Four characters carry three bytes, and the extra 3 cover a text whose length is no multiple of
  // 4. The room follows the text and not N, so a record of the wrong size is still decoded and its
  // length can be told: the 56 characters of a 42-byte key line get 45 bytes.
  std::vector<std::uint8_t> buffer(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are passed to be ignored, so a blank inside the text ends the decoding. Because
  // end is asked for, libsodium reports such an early stop through it and not as a failure, hence
  // the second test.
  if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  decoded = length;
  // Valid base64 of another length also returns true, with out left untouched. Callers must
  // compare decoded with the size they want before they use out.
  if (length != N) return true;
  std::copy(buffer.begin(), buffer.begin() + static_cast<long>(N), out.begin());
  return true;
}

// One line holding base64 of an exactly sized record.
template <std::size_t N>
std::array<std::uint8_t, N> decode_line(std::string_view line, const char* what) {
  std::array<std::uint8_t, N> out{};
  std::size_t decoded = 0;
  if (line.empty()) throw ReleaseFormatError(std::string("its ") + what + " is empty");
  if (!decode_exact(line, out, decoded)) {
    throw ReleaseFormatError(std::string("its ") + what + " is not base64");
  }
  if (decoded != N) {
    throw ReleaseFormatError(std::string("its ") + what + " holds " + std::to_string(decoded) +
                             " bytes instead of " + std::to_string(N));
  }
  return out;
}

void check_untrusted_comment(std::string_view line) {
  constexpr std::string_view prefix = "untrusted comment: ";
  if (line.substr(0, prefix.size()) != prefix) {
    throw ReleaseFormatError("its first line is not an untrusted comment");
  }
  // The prefix matched above, so the line is at least as long as it and the subtraction cannot
  // wrap.
  if (line.size() - prefix.size() > kMaxUntrustedComment) {
    throw ReleaseFormatError("its untrusted comment is longer than " +
                             std::to_string(kMaxUntrustedComment) + " bytes");
  }
}

// The file's first bytes, at most limit + 1 of them, so that a huge file is
// neither read whole nor mistaken for a small one.
std::optional<std::string> read_head(const std::string& path, std::size_t limit) {
  std::ifstream in(platform::file_path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit + 1, '\0');
  // A file shorter than the buffer sets the stream's fail and end bits, which is the normal case
  // here; so only bad() counts as an error, and gcount() gives the true length. A file over the
  // limit comes back as limit + 1 bytes, which the parsers refuse by size.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

ReleaseCheck refused(std::string line, bool untrusted = false) {
  ReleaseCheck check;
  check.status = ReleaseStatus::Refused;
  check.untrusted = untrusted;
  check.line = std::move(line);
  return check;
}

// The reason is a part of a sentence without its full stop. The parsers' texts, such as "its
// signature line is empty", are worded to fit here.
ReleaseCheck invalid(const std::string& reason) {
  return refused("The firmware image's signature is not valid: " + reason + ".");
}

}  // namespace

SecretKeyError::SecretKeyError() : ReleaseFormatError(SECRET_KEY_TEXT) {}

std::string key_id_text(const KeyId& id) {
  // minisign prints the little-endian number with %PRIX64: no leading zeros.
  std::uint64_t value = 0;
  // Runs from the last byte to the first, so id[0] ends up lowest: the bytes 34 12 followed by six
  // zeros print as "1234".
  for (std::size_t i = id.size(); i-- > 0;) value = value << 8 | id[i];
  // Eight bytes print as 16 hex digits at most, which fit with the terminating zero.
  char text[20];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// Takes two lines: an untrusted comment, and base64 of 42 bytes. Throws ReleaseFormatError for
// anything else, and its subclass SecretKeyError when the file holds a secret key.
PublicKey parse_public_key(std::string_view text) {
  if (text.size() > MAX_KEY_FILE) {
    throw ReleaseFormatError("the key file is larger than " + std::to_string(MAX_KEY_FILE) +
                             " bytes");
  }
  const auto lines = lines_of(text);
  if (lines.empty()) throw ReleaseFormatError("the key file is empty");
  check_untrusted_comment(lines[0]);
  if (lines.size() < 2) throw ReleaseFormatError("the key file ends after its comment");
  // One empty third line is let through, as left by a file that ends in two line ends.
  if (lines.size() > 2 && !(lines.size() == 3 && lines[2].empty())) {
    throw ReleaseFormatError("the key file has more than two lines");
  }
  // minisign's secret key file: the same two lines, its key line 158 bytes
  // starting with the algorithm "Ed". Said as such, since it is the file an
  // operator picks up by mistake, and it belongs on no station.
  {
    // Must come before decode_line<42>, which would report a secret key only as a line of the
    // wrong length. decoded is compared as well, since decode_exact also succeeds for other sizes.
    std::array<std::uint8_t, 158> secret{};
    std::size_t decoded = 0;
    if (decode_exact(lines[1], secret, decoded) && decoded == secret.size() && secret[0] == 'E' &&
        secret[1] == 'd') {
      throw SecretKeyError();
    }
  }
  const auto raw = decode_line<42>(lines[1], "key line");
  if (raw[0] != 'E' || raw[1] != 'd') {
    throw ReleaseFormatError("the key is not an Ed25519 key in minisign's format");
  }
  PublicKey key;
  // Bytes 0 and 1 are the algorithm, 2 to 9 the key ID, and 10 to 41 the 32-byte Ed25519 key.
  std::copy(raw.begin() + 2, raw.begin() + 10, key.id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

PublicKey read_public_key_file(const std::string& path) {
  // Cleared so that a value left by some earlier call is not reported as this file's error. It may
  // still be 0 after a failure, as the standard does not make streams set it; the message then
  // goes without a reason.
  errno = 0;
  const auto text = read_head(path, MAX_KEY_FILE);
  if (!text) {
    // The system's reason tells a mistyped name from a file that is not
    // readable.
    const int error = errno;
    throw ReleaseFormatError(error != 0 ? std::string("the key file cannot be read (") +
                                              std::strerror(error) + ")"
                                        : std::string("the key file cannot be read"));
  }
  return parse_public_key(*text);
}

// Checks the form only, not any signature. The four lines are the untrusted comment, base64 of 74
// bytes (algorithm 2, key ID 8, signature 64), the trusted comment, and base64 of the 64-byte
// global signature.
SignatureFile parse_signature_file(std::string_view text) {
  if (text.size() > MAX_SIGNATURE_FILE) {
    throw ReleaseFormatError("the signature file is larger than " +
                             std::to_string(MAX_SIGNATURE_FILE) + " bytes");
  }
  const auto lines = lines_of(text);
  if (lines.empty()) throw ReleaseFormatError("the signature file is empty");
  check_untrusted_comment(lines[0]);
  if (lines.size() < 2) throw ReleaseFormatError("the signature file ends after its first line");
  const auto raw = decode_line<74>(lines[1], "signature line");
  SignatureFile sig;
  // "ED" signs the file's BLAKE2b hash, "Ed" the file's bytes themselves. The two differ only in
  // the case of one letter, and check_signature verifies by the choice made here.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else {
    throw ReleaseFormatError("its signature algorithm is not one of minisign's Ed25519 ones");
  }
  std::copy(raw.begin() + 2, raw.begin() + 10, sig.keyId.begin());
  std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());

  constexpr std::string_view prefix = "trusted comment: ";
  if (lines.size() < 3) throw ReleaseFormatError("the trusted comment is missing");
  if (lines[2].substr(0, prefix.size()) != prefix) {
    throw ReleaseFormatError("its third line is not a trusted comment");
  }
  const std::string_view comment = lines[2].substr(prefix.size());
  if (comment.size() > MAX_TRUSTED_COMMENT) {
    throw ReleaseFormatError("its trusted comment is longer than " +
                             std::to_string(MAX_TRUSTED_COMMENT) + " bytes");
  }
  // Kept byte for byte after the prefix, since the global signature is computed over exactly this
  // text; trimming or changing it would make that check fail.
  sig.trustedComment = std::string(comment);
  if (lines.size() < 4) throw ReleaseFormatError("the global signature is missing");
  sig.globalSignature = decode_line<64>(lines[3], "global signature");
  // Any number of empty lines may follow, unlike in the key file, which may have one.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) throw ReleaseFormatError("it has text after the global signature");
  }
  return sig;
}

namespace {

// The comma is left out on purpose: parse_trusted_comment admits it only for the keys that take a
// list.
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// A word as it goes into a refusal: bytes that would break the line or the
// terminal show as '?'.
std::string shown(std::string_view word) {
  std::string text;
  for (const char c : word) {
    const auto b = static_cast<unsigned char>(c);
    text += b >= 0x20 && b < 0x7F ? c : '?';
  }
  return text;
}

// The items of a comma-separated value, each checked by item; throws with
// listReason for an empty item or one item refuses.
template <typename Item>
std::vector<int> list_of(std::string_view value, Item item, const char* listReason) {
  std::vector<int> values;
  while (true) {
    // Without a comma, substr takes the whole rest as the last item. "13," and "13,,14" both yield
    // an empty item, which decimal and hex_chip refuse. Order and duplicates are kept.
    const std::size_t comma = value.find(',');
    const auto parsed = item(value.substr(0, comma));
    if (!parsed) throw ReleaseFormatError(listReason);
    values.push_back(*parsed);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return values;
}

std::optional<int> decimal(std::string_view text) {
  int value = 0;
  // from_chars takes no leading blank or plus sign and reports overflow, so "2147483648" is
  // refused where int has 32 bits. Comparing ptr with the end refuses trailing characters, as in
  // "13a".
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

// A product ID as the boot loader's Get ID gives it: 0x and 1 to 4 hex digits.
std::optional<int> hex_chip(std::string_view text) {
  if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return std::nullopt;
  // from_chars does not know the 0x prefix, so it is taken off first: "0x410" is read as "410" and
  // gives 1040.
  text.remove_prefix(2);
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// The words of ours, as they start a word of the comment.
constexpr std::string_view kOurWords[] = {
    "device-types=", "version=", "chip-ids=", "software-version="};

// The word of ours that follows a blank inside a file name, if any: minisign
// ends the name at a tab only, so "file:fw13.bin device-types=13" would
// take the types as part of the name and the release would fit every type.
std::optional<std::string_view> our_word_inside(std::string_view fileName) {
  // Folds only A to Z, whatever the locale, so "Version=" after a blank is found as well.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t at = 0; at < fileName.size(); ++at) {
    // Only a word after a blank counts: the name "my-version=2.bin" passes, "my version=2.bin" is
    // refused.
    if (fileName[at] != ' ') continue;
    const std::string_view rest = fileName.substr(at + 1);
    for (const auto word : kOurWords) {
      // Also keeps rest[i] below within its bounds.
      if (rest.size() < word.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < word.size() && same; ++i) same = lower(rest[i]) == word[i];
      if (same) return word;
    }
  }
  return std::nullopt;
}

// The device answers its software version in 16 bits.
std::optional<int> software_version_number(std::string_view text) {
  const auto value = decimal(text);
  // decimal has already refused negative numbers, so only the upper end is tested: 65535 passes,
  // 65536 does not.
  if (!value || *value > 0xFFFF) return std::nullopt;
  return value;
}

}  // namespace

// Reads words parted by blanks or tabs, in any order, and throws ReleaseFormatError at the first
// one it cannot accept. It knows nothing of signatures, so the text must have been verified
// before, as check_signature does.
ReleaseFacts parse_trusted_comment(std::string_view comment) {
  ReleaseFacts facts;
  bool versionSeen = false;
  std::size_t pos = 0;
  while (pos < comment.size()) {
    const std::size_t start = comment.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    // minisign's own "file:NAME" runs to the next tab: a name with spaces is one word.
    constexpr std::string_view fileWord = "file:";
    const bool isFile = comment.substr(start, fileWord.size()) == fileWord;
    // In "file:fw 13.bin", a tab, then "device-types=13", the first word runs up to the tab. The
    // end is left on the separator, which the next round skips.
    std::size_t end = comment.find_first_of(isFile ? "\t" : " \t", start);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view word = comment.substr(start, end - start);
    pos = end;
    if (isFile) {
      if (const auto inside = our_word_inside(word.substr(fileWord.size()))) {
        throw ReleaseFormatError(
            "its trusted comment has '" + std::string(*inside) +
            "' inside its file: word, which runs to the next tab (put a tab after the file "
            "name, or leave file: out)");
      }
      continue;
    }
    constexpr std::string_view timestampWord = "timestamp:";
    // These are words minisign writes itself; they add nothing to the facts.
    if (word.substr(0, timestampWord.size()) == timestampWord || word == "hashed") continue;

    // Without an equals sign, key becomes the whole word, so a bare "version" would count as
    // known. That is why the missing sign is tested for itself, and before value is cut out: npos
    // + 1 is 0 and would give the whole word as value.
    const std::size_t equals = word.find('=');
    const std::string_view key = word.substr(0, equals);
    const bool known =
        key == "device-types" || key == "version" || key == "chip-ids" || key == "software-version";
    // An unknown word is an error and is not skipped: a misspelt "device-type=13" would otherwise
    // drop the limit to that type unnoticed.
    if (equals == std::string_view::npos || !known) {
      throw ReleaseFormatError("its trusted comment has an unknown word '" + shown(word) +
                               "' (known: " + TRUSTED_COMMENT_KEYS + ")");
    }
    const std::string_view value = word.substr(equals + 1);
    if (value.empty()) {
      throw ReleaseFormatError("its trusted comment has an empty value in '" + shown(word) + "'");
    }
    const bool list = key == "device-types" || key == "chip-ids";
    // With a comma, "device-types=13,14" passes here and "version=1,2" is refused.
    for (const char c : value) {
      if (!value_char(c) && !(list && c == ',')) {
        throw ReleaseFormatError(
            "its trusted comment has a character other than letters, "
            "digits and . _ + - in '" +
            shown(word) + "'");
      }
    }
    // A key given twice is refused, so that neither the first nor the last value wins silently.
    const bool repeated = key == "version"            ? versionSeen
                          : key == "device-types"     ? facts.names_device_types()
                          : key == "software-version" ? facts.softwareVersion.has_value()
                                                      : facts.chipIds.has_value();
    if (repeated) {
      throw ReleaseFormatError("its trusted comment names " + std::string(key) + " twice");
    }
    if (key == "version") {
      versionSeen = true;
      facts.version = std::string(value);
    } else if (key == "software-version") {
      facts.softwareVersion = software_version_number(value);
      if (!facts.softwareVersion) {
        throw ReleaseFormatError(
            "its software-version is not a decimal number from 0 to 65535 in '" + shown(word) +
            "'");
      }
    } else if (key == "device-types") {
      if (value == "any") {
        facts.anyDeviceType = true;
      } else {
        // Chosen beforehand and used only if list_of refuses an item: "13,any" gets the first
        // text, "13,x" the second.
        const char* reason =
            value.find("any") != std::string_view::npos
                ? "its device-types=any stands alone, without other types"
                : "its device-types are not a comma-separated list of decimal numbers";
        facts.deviceTypes = list_of(value, decimal, reason);
      }
    } else {
      facts.chipIds = list_of(value, hex_chip,
                              "its chip-ids are not a comma-separated list of hexadecimal "
                              "numbers such as 0x410");
    }
  }
  return facts;
}

// Tests whether a version is named, not its number, so 0 counts as a named version.
std::string software_version_line(const ReleaseFacts& facts) {
  if (facts.softwareVersion) {
    const std::string number = std::to_string(*facts.softwareVersion);
    return "Software version " + number +
           ": a unit that reports a higher one is refused unless --allow-downgrade is given, "
           "and every unit must report " +
           number + " after the update.";
  }
  return "No software version is named: a downgrade cannot be refused and the unit's version "
         "after the update cannot be checked.";
}

// Shows the file name without its folders.
std::string no_signature_line(const std::string& imagePath) {
  return "There is no signature file '" +
         platform::file_name_text(platform::file_path(imagePath).filename()) +
         ".minisig' beside it.";
}

namespace {

// check_release, with looking at the signature apart from requiring one:
// --check looks at it whatever the requirement.
ReleaseCheck check_signature(std::span<const std::uint8_t> fileBytes,
                             const std::optional<std::string>& signatureText,
                             const std::vector<PublicKey>& trusted, bool look, bool requireSigned) {
  // Nothing is asked for, so a default ReleaseCheck goes back and even a malformed signature goes
  // unnoticed.
  if (!look && !requireSigned) return {};
  if (!signatureText) {
    // A missing signature is a refusal only when one is required; else it is reported as Unsigned.
    // The missing flag is set in both cases, which sets this refusal apart from one for a bad
    // signature.
    ReleaseCheck check = refused(ONLY_SIGNED_TEXT);
    if (!requireSigned) {
      check.status = ReleaseStatus::Unsigned;
      check.line = IMAGE_NOT_SIGNED_TEXT;
    }
    check.missing = true;
    return check;
  }
  try {
    // Stands inside the try, so a library that does not start leads to a refusal and not to an
    // exception for the caller.
    start_sodium();
    const SignatureFile sig = parse_signature_file(*signatureText);
    const PublicKey* key = nullptr;
    // The ID only picks the key to verify with; the signature decides. The loop does not stop at a
    // match, so of several trusted keys with the same ID the last one is used.
    for (const auto& candidate : trusted) {
      if (candidate.id == sig.keyId) key = &candidate;
    }
    if (!key) {
      return refused("The firmware image is signed with a key that is not trusted (key " +
                         key_id_text(sig.keyId) + ").",
                     true);
    }
    if (!sig.prehashed && fileBytes.size() == crypto_generichash_BYTES_MAX) {
      // The hashed signature of any file signs its 64-byte hash: relabelled
      // as legacy, it would pass for a signature of a file holding that hash.
      return invalid(
          "it is a legacy signature over a file of exactly 64 bytes, which a signature "
          "of another file could be made into");
    }
    bool good = false;
    if (sig.prehashed) {
      std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
      // Hashes without a key, to the full 64 bytes. The && keeps a failed hash, still all zeros,
      // from being passed on to the verification.
      good = crypto_generichash(hash.data(), hash.size(), fileBytes.data(), fileBytes.size(),
                                nullptr, 0) == 0 &&
             crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                         key->key.data()) == 0;
    } else {
      good = crypto_sign_verify_detached(sig.signature.data(), fileBytes.data(), fileBytes.size(),
                                         key->key.data()) == 0;
    }
    if (!good) return invalid("it does not match the file");
    // The global signature covers the signature followed by the trusted comment's text.
    std::vector<std::uint8_t> global(sig.signature.size() + sig.trustedComment.size());
    // The signature fills bytes 0 to 63 and the comment follows from 64, so a comment of 20 bytes
    // makes 84 in all. Having the signature in front ties the comment to this file: one taken from
    // another file's signature by the same key does not verify.
    std::copy(sig.signature.begin(), sig.signature.end(), global.begin());
    std::copy(sig.trustedComment.begin(), sig.trustedComment.end(),
              global.begin() + static_cast<long>(sig.signature.size()));
    if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(),
                                    key->key.data()) != 0) {
      return invalid("its trusted comment does not match its global signature");
    }
    // Comes after both verifications, so the facts are drawn only from text that the key's holder
    // signed. A comment that cannot be parsed still ends in a refusal, through the catch below.
    ReleaseFacts facts = parse_trusted_comment(sig.trustedComment);
    // Without requireSigned, a release whose comment names no types goes through, and the line
    // below then says "any device type".
    if (requireSigned && !facts.names_device_types()) return refused(TYPES_NOT_NAMED_TEXT);
    ReleaseCheck check;
    check.facts = std::move(facts);
    check.facts->keyId = key_id_text(key->id);
    check.status = ReleaseStatus::Signed;
    // device-types=any does not fill deviceTypes, so it reads the same here as a comment that
    // names no types.
    check.line = "The firmware image is signed: version " +
                 check.facts->version.value_or("unknown") + " for " +
                 (check.facts->deviceTypes ? device_types_text(*check.facts->deviceTypes)
                                           : std::string("any device type")) +
                 " (key " + check.facts->keyId + ").";
    return check;
  } catch (const ReleaseFormatError& e) {
    // Only ReleaseFormatError becomes a refusal; other exceptions, such as a failed allocation, go
    // on to the caller.
    return invalid(e.what());
  }
}

}  // namespace

// A signature is looked at when there are trusted keys or one is required. When it is required but
// the list is empty, a well-formed signature ends as one of an untrusted key.
ReleaseCheck check_release(std::span<const std::uint8_t> fileBytes,
                           const std::optional<std::string>& signatureText,
                           const std::vector<PublicKey>& trusted, bool requireSigned) {
  return check_signature(fileBytes, signatureText, trusted, !trusted.empty(), requireSigned);
}

namespace {

// The signature file beside imagePath: absent when there is none, or the
// check's refusal when it exists but cannot be read.
std::variant<std::optional<std::string>, ReleaseCheck> signature_beside(
    const std::string& imagePath) {
  // Added to the whole name, extension included: "fw.bin" goes with "fw.bin.minisig".
  const std::string signaturePath = imagePath + ".minisig";
  std::error_code error;
  // Asked before reading, because read_head gives the same empty result for a file that is absent
  // and one that cannot be read, and only the second is a refusal.
  if (!std::filesystem::exists(platform::file_path(signaturePath), error))
    return std::optional<std::string>();
  auto signature = read_head(signaturePath, MAX_SIGNATURE_FILE);
  if (!signature) return invalid("the signature file cannot be read");
  return std::optional<std::string>(std::move(*signature));
}

}  // namespace

ReleaseCheck check_release_file(const std::string& imagePath, const std::vector<PublicKey>& trusted,
                                bool requireSigned) {
  // Returns before any file is touched when there is nothing to check.
  if (trusted.empty() && !requireSigned) return {};
  auto signature = signature_beside(imagePath);
  if (auto* refused = std::get_if<ReleaseCheck>(&signature)) return *refused;
  const auto& text = std::get<std::optional<std::string>>(signature);
  const auto bytes = platform::read_file_bytes(imagePath);
  if (!bytes) {
    // With no signature the verdict does not depend on the image's bytes, so the empty span stands
    // in for them and the caller still hears about the missing signature.
    if (!text) return check_release({}, std::nullopt, trusted, requireSigned);
    return invalid("the image file cannot be read");
  }
  return check_release(*bytes, text, trusted, requireSigned);
}

// For a caller that already holds the image's bytes: the verdict is on those, not on a second
// reading of the file. Only the signature is read from disk.
ReleaseCheck check_release_file(const std::string& imagePath,
                                std::span<const std::uint8_t> fileBytes,
                                const std::vector<PublicKey>& trusted, bool requireSigned) {
  if (trusted.empty() && !requireSigned) return {};
  auto signature = signature_beside(imagePath);
  if (auto* refused = std::get_if<ReleaseCheck>(&signature)) return *refused;
  return check_release(fileBytes, std::get<std::optional<std::string>>(signature), trusted,
                       requireSigned);
}

std::optional<std::string> no_trusted_key_refusal(const std::vector<PublicKey>& trusted) {
  if (!trusted.empty()) return std::nullopt;
  return std::string(NO_TRUSTED_KEY_TEXT);
}

// The report's status is 0 for an accepted release, 1 when the image has no signature or the
// release does not fit the given type, and 2 when no key is trusted, the signature file cannot be
// read or the check refuses.
ReleaseCheckReport check_release_report(const std::string& imagePath,
                                        std::span<const std::uint8_t> fileBytes,
                                        const std::vector<PublicKey>& trusted, bool requireSigned,
                                        std::optional<int> deviceType) {
  // Without a key every signature would count as untrusted: a release script
  // that forgot its key must not read that as a verdict on the release.
  if (const auto refusal = no_trusted_key_refusal(trusted)) return {{*refusal}, 2};
  auto signature = signature_beside(imagePath);
  if (auto* refusal = std::get_if<ReleaseCheck>(&signature)) return {{refusal->line}, 2};
  const auto& text = std::get<std::optional<std::string>>(signature);
  if (!text) {
    ReleaseCheckReport report{{IMAGE_NOT_SIGNED_TEXT}, 1};
    if (requireSigned) {
      report.lines.push_back(ONLY_SIGNED_TEXT);
      report.lines.push_back(no_signature_line(imagePath));
    }
    return report;
  }
  // The text is present and the key list is not empty here, so the branch for a missing signature
  // is not taken.
  const ReleaseCheck check = check_signature(fileBytes, text, trusted, true, requireSigned);
  // The facts are read below, so a result without them has to end here even if it is accepted.
  if (!check.accepted() || !check.facts) return {{check.line}, check.accepted() ? 0 : 2};
  ReleaseCheckReport report{{check.line, software_version_line(*check.facts)}, 0};
  // A release manager who names the type asks whether the release is for it.
  if (deviceType) {
    // The lines about the valid signature stay in the report; the refusal is added after them and
    // only the status changes.
    if (const auto refusal = given_type_refusal(check.facts->deviceTypes, *deviceType)) {
      report.lines.push_back(*refusal);
      report.status = 1;
    }
  }
  return report;
}

// The built-in keys come first, then the files' keys in the order given, with duplicates kept. One
// unusable file throws and gives up the whole list, so a key is not left out unnoticed.
std::vector<PublicKey> trusted_keys(const std::vector<PublicKey>& builtIn,
                                    const std::vector<std::string>& keyFiles) {
  std::vector<PublicKey> keys = builtIn;
  for (const auto& file : keyFiles) {
    try {
      keys.push_back(read_public_key_file(file));
    } catch (const SecretKeyError& e) {
      // SecretKeyError derives from ReleaseFormatError, so it has to be caught first. Its text is
      // added as a sentence of its own, after a full stop, while the other errors follow a colon
      // and get their full stop here.
      throw ReleaseFormatError("The key file '" + file + "' cannot be used. " + e.what());
    } catch (const ReleaseFormatError& e) {
      throw ReleaseFormatError("The key file '" + file + "' cannot be used: " + e.what() + ".");
    }
  }
  return keys;
}

}  // namespace flashing
