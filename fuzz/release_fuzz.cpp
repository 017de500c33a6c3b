// libFuzzer target for the readers of minisign signature and key files and the
// trusted comment. The seeds (corpus_release) are signatures over kImage by
// the key below, so mutations reach the verification and the comment's facts.
// Anything but an accepted or refused check with its one line is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flashing/release_check.h"

namespace {

// The seeds' signatures verify only against this key and kImage, so changing either makes the
// corpus useless until it is signed again.
const char kKey[] =
    "untrusted comment: minisign public key 2DA6895B490B696A\n"
    "RWRqaQtJW4mmLa8ml0Q6JMiQT6RwbCLeh0HG8St8sDPVCu46zNxcHAE4\n";
const std::string_view kImage = "tarvex fuzz image";

// abort() raises the signal that libFuzzer treats as a crash, so the input that led here is saved.
[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "release_fuzz: %s\n", what);
  std::abort();
}

// compare() clamps the count to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void check_signature(const std::string& text) {
  // Parsed once, on the first input, and outside the try: a kKey that no longer parses ends the
  // run.
  static const std::vector<flashing::PublicKey> trusted = {flashing::parse_public_key(kKey)};
  try {
    const auto sig = flashing::parse_signature_file(text);
    // Reached only when the parser accepted the text, so each limit must already have been
    // enforced by a throw.
    if (text.size() > flashing::MAX_SIGNATURE_FILE) finding("oversized file parsed");
    if (sig.trustedComment.size() > flashing::MAX_TRUSTED_COMMENT) finding("long comment parsed");
    if (sig.trustedComment.find('\n') != std::string::npos) finding("comment holds a line end");
  } catch (const flashing::ReleaseFormatError&) {
  }
  const auto bytes = reinterpret_cast<const std::uint8_t*>(kImage.data());
  for (const bool required : {false, true}) {
    // Outside the try as well: a malformed signature must come back as Refused, and an exception
    // from here is a finding.
    const auto check = flashing::check_release({bytes, kImage.size()}, text, trusted, required);
    if (check.line.empty() || check.line.find('\n') != std::string::npos) finding("not one line");
    switch (check.status) {
      case flashing::ReleaseStatus::Signed:
        if (!check.facts || !starts_with(check.line, "The firmware image is signed: ")) {
          finding("signed without its facts or line");
        }
        // kKey is the only trusted key, so an accepted signature can carry no other ID.
        if (check.facts->keyId != "2DA6895B490B696A") finding("signed by another key");
        break;
      case flashing::ReleaseStatus::Refused:
        if (check.facts) finding("refused with facts");
        if (!starts_with(check.line, "The firmware image's signature is not valid: ") &&
            !starts_with(check.line, "The firmware image is signed with a key that is not ")) {
          finding("refused with an unexpected line");
        }
        break;
      default:
        // Holds for both values of required, and for empty input too.
        finding("a present signature neither accepted nor refused");
    }
  }
}

void check_key(const std::string& text) {
  try {
    const auto key = flashing::parse_public_key(text);
    if (text.size() > flashing::MAX_KEY_FILE) finding("oversized key file parsed");
    if (flashing::key_id_text(key.id).empty()) finding("empty key ID");
  } catch (const flashing::ReleaseFormatError&) {
  }
}

// Takes the raw input with no signature around it, so mutations reach the comment's parser without
// having to verify first.
void check_comment(std::string_view text) {
  try {
    const auto facts = flashing::parse_trusted_comment(text);
    if (facts.deviceTypes && facts.deviceTypes->empty()) finding("empty list of device types");
    // 0 and 65535 pass; -1 and 65536 are findings.
    if (facts.softwareVersion && (*facts.softwareVersion < 0 || *facts.softwareVersion > 0xFFFF))
      finding("software version outside the device's 16 bits");
  } catch (const flashing::ReleaseFormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built with the size, so zero bytes inside the input are kept.
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_signature(text);
  check_key(text);
  check_comment(text);
  return 0;
}
