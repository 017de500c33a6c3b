// The release check against signatures and keys made by Debian's minisign.
#include "flashing/release_check.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/minisign_peer.h"

namespace {

using flashing::ReleaseStatus;
using test_support::minisign_sign;
using test_support::read_text;
using test_support::write_text;

// The array starts with a zero byte, so a string built from the pointer alone would be empty, and
// users pass the length as well. 8 binary bytes, the 15 characters of " firmware bytes", the CR LF
// pair and 0x1A make 26; a change of the content must change each of those lengths too.
const char* const kImage = "\x00\x50\x00\x20\xC5\x01\x00\x08 firmware bytes\r\n\x1A";
const std::string kNotValid = "The firmware image's signature is not valid: ";

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // The macro counts the terminating zero, which sodium_bin2base64 writes as well, so the buffer
  // is one longer than the text. The 74 bytes of a signature line need 25 groups of 4 characters
  // plus 1, a buffer of 101, and the returned text has 100.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// The line of a text file by number.
std::string line_of(const std::string& text, int number) {
  // Lines count from 0, and each step moves just past one line end. The text must have at least
  // that many line ends: a failed find gives npos, and npos + 1 wraps to 0, which would start
  // again at the first line. A last line without a line end is returned up to the end of the text.
  std::size_t pos = 0;
  for (int i = 0; i < number; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

// Holds an image, a trusted key and a second key that is valid but not trusted, made anew for each
// test. The members are public because the case table's functions use them through a plain
// ReleaseCheck&. flashing::ReleaseCheck is a different type, the result of a check, so that name
// has to stay qualified here.
class ReleaseCheck : public ::testing::Test {
 public:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is from the second test
    // in the same process on. Only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    maker = test_support::make_minisign_key(dir, "maker");
    other = test_support::make_minisign_key(dir, "other");
    // Only the maker's key goes into the list. A signature made with the other key is sound in
    // itself and is refused for lack of trust alone.
    trusted = {flashing::read_public_key_file(maker.publicFile)};
    write_text(image, std::string(kImage, 26));
  }

  flashing::ReleaseCheck check(bool requireSigned = false) {
    return flashing::check_release_file(image, trusted, requireSigned);
  }

  // Members are initialised in the order of declaration: image takes its path from dir, and
  // signature is built from image. Moving either source further down would use it before it is
  // constructed.
  test_support::ScratchDir dir;
  test_support::MinisignKey maker, other;
  std::vector<flashing::PublicKey> trusted;
  std::string image = dir.path("firmware-2.4.bin");
  std::string signature = image + ".minisig";
};

TEST_F(ReleaseCheck, KeyIdAsMinisignWritesIt) {
  EXPECT_EQ(flashing::key_id_text(trusted[0].id), maker.id);
  EXPECT_FALSE(maker.id.empty());
  // minisign drops leading zeros: a key ID with a zero in its top digit is shorter.
  flashing::KeyId small{};
  // The ID is stored with its least significant byte first and printed from the most significant
  // down: byte 7 gives 00, byte 6 gives 01, bytes 5 to 1 give ten zeros and byte 0 gives AB.
  // Without the three leading zeros, 13 digits remain.
  small[0] = 0xAB;
  small[6] = 0x01;
  EXPECT_EQ(flashing::key_id_text(small), "10000000000AB");
  flashing::KeyId full;
  full.fill(0xFE);
  EXPECT_EQ(flashing::key_id_text(full), "FEFEFEFEFEFEFEFE");
}

// One row of the table test. make runs after the loop has removed any signature and rewritten the
// image, so a row states only its own change and does not depend on the rows before it.
struct Case {
  const char* name;
  std::function<void(ReleaseCheck&)> make;  // signs, alters, or leaves the image unsigned
  bool requireSigned;
  ReleaseStatus status;
  std::string line;  // "{maker}" and "{other}" stand for the key IDs
};

TEST_F(ReleaseCheck, Cases) {
  // Signing is deferred: this returns a function, and minisign runs when the loop calls it. The
  // comment has to be captured by value, because the parameter refers to a temporary string that
  // is gone by then.
  const auto sign = [](const std::string& comment, bool legacy = false) {
    return [comment, legacy](ReleaseCheck& t) { minisign_sign(t.maker, t.image, comment, legacy); };
  };
  const auto then = [](std::function<void(ReleaseCheck&)> first,
                       std::function<void(ReleaseCheck&)> second) {
    return [first, second](ReleaseCheck& t) {
      first(t);
      second(t);
    };
  };
  const auto good = sign("device-types=12,13 version=2.4.0");
  const std::string signedLine =
      "The firmware image is signed: version 2.4.0 for device types 12, 13 (key {maker}).";
  const std::vector<Case> cases = {
      {"hashed signature (ED)", good, false, ReleaseStatus::Signed, signedLine},
      {"legacy signature (Ed)", sign("device-types=12,13 version=2.4.0", true), false,
       ReleaseStatus::Signed, signedLine},
      {"required and signed", good, true, ReleaseStatus::Signed, signedLine},
      {"order free, tabs between words", sign("version=2.4.0\tdevice-types=12,13"), false,
       ReleaseStatus::Signed, signedLine},
      {"no device-types: any type", sign("version=3.0"), false, ReleaseStatus::Signed,
       "The firmware image is signed: version 3.0 for any device type (key {maker})."},
      {"no version", sign("device-types=7"), false, ReleaseStatus::Signed,
       "The firmware image is signed: version unknown for device type 7 (key {maker})."},
      {"one byte of the image changed",
       then(good,
            [](ReleaseCheck& t) {
              // Index 9 is the 'f' after the eight binary bytes and the space; flipping its lowest
              // bit makes it 'g'. The size stays the same, so only a check of the content can
              // notice the change.
              std::string text = read_text(t.image);
              text[9] ^= 1;
              write_text(t.image, text);
            }),
       false, ReleaseStatus::Refused, kNotValid + "it does not match the file."},
      {"legacy, one byte changed",
       then(sign("version=1", true),
            [](ReleaseCheck& t) { write_text(t.image, read_text(t.image) + "x"); }),
       false, ReleaseStatus::Refused, kNotValid + "it does not match the file."},
      {"trusted comment changed",
       then(good,
            [](ReleaseCheck& t) {
              // The replacement has the same length and the image is untouched, so the signature
              // over the image still holds. Only the global signature, which covers the trusted
              // comment, can expose the changed device type.
              std::string text = read_text(t.signature);
              text.replace(text.find("12,13"), 5, "12,14");
              write_text(t.signature, text);
            }),
       false, ReleaseStatus::Refused,
       kNotValid + "its trusted comment does not match its global signature."},
      {"cut after the trusted comment",
       then(good,
            [](ReleaseCheck& t) {
              const std::string text = read_text(t.signature);
              write_text(t.signature, text.substr(0, text.find("version=2.4.0") + 13));
            }),
       false, ReleaseStatus::Refused, kNotValid + "the global signature is missing."},
      {"cut inside the signature line",
       then(good,
            [](ReleaseCheck& t) {
              const std::string text = read_text(t.signature);
              // Keeps the first line with its line end and 40 characters of the second. Those are
              // ten complete base64 groups of 3 bytes each, so they decode without error to 30
              // bytes and the refusal comes from the length, not from the encoding.
              write_text(t.signature, text.substr(0, text.find('\n') + 41));
            }),
       false, ReleaseStatus::Refused,
       kNotValid + "its signature line holds 30 bytes instead of 74."},
      {"signature line not base64",
       then(good,
            [](ReleaseCheck& t) {
              std::string text = read_text(t.signature);
              text[text.find('\n') + 5] = '*';
              write_text(t.signature, text);
            }),
       false, ReleaseStatus::Refused, kNotValid + "its signature line is not base64."},
      {"empty signature file", [](ReleaseCheck& t) { write_text(t.signature, ""); }, false,
       ReleaseStatus::Refused, kNotValid + "the signature file is empty."},
      {"key not trusted",
       [](ReleaseCheck& t) { minisign_sign(t.other, t.image, "device-types=12"); }, false,
       ReleaseStatus::Refused,
       "The firmware image is signed with a key that is not trusted (key {other})."},
      {"missing signature", [](ReleaseCheck&) {}, false, ReleaseStatus::Unsigned,
       "The firmware image is not signed."},
      {"missing signature, required", [](ReleaseCheck&) {}, true, ReleaseStatus::Refused,
       "Only signed firmware images are accepted."},
      {"device-types not numbers", sign("device-types=12,x13"), false, ReleaseStatus::Refused,
       kNotValid + "its device-types are not a comma-separated list of decimal numbers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that leave the image unsigned would otherwise find the signature of the row before.
    // remove does not fail when there is no such file, as on the first pass.
    std::filesystem::remove(signature);
    write_text(image, std::string(kImage, 26));
    c.make(*this);
    std::string line = c.line;
    for (const auto& [mark, id] :
         {std::pair{"{maker}", maker.id}, std::pair{"{other}", other.id}}) {
      if (auto at = line.find(mark); at != std::string::npos)
        line.replace(at, std::string(mark).size(), id);
    }
    const auto result = check(c.requireSigned);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.line, line);
    EXPECT_EQ(result.accepted(), c.status != ReleaseStatus::Refused);
    // The facts are filled in for Signed alone, so a caller has to look at the status before it
    // dereferences them.
    EXPECT_EQ(result.facts.has_value(), c.status == ReleaseStatus::Signed);
  }
}

TEST_F(ReleaseCheck, FactsOfTheTrustedComment) {
  minisign_sign(maker, image, "device-types=12,13 version=2.4.0-rc1");
  const auto result = check();
  ASSERT_EQ(result.status, ReleaseStatus::Signed) << result.line;
  EXPECT_EQ(result.facts->deviceTypes, (std::vector<int>{12, 13}));
  EXPECT_EQ(result.facts->version, "2.4.0-rc1");
  EXPECT_EQ(result.facts->keyId, maker.id);

  minisign_sign(maker, image, "version=1");
  const auto anyType = check();
  ASSERT_EQ(anyType.status, ReleaseStatus::Signed) << anyType.line;
  // Signing again has replaced the signature file. A comment without device-types leaves the list
  // absent instead of empty, and the absence stands for any device type.
  EXPECT_FALSE(anyType.facts->deviceTypes.has_value());
}

// Without trusted keys the signature is not looked at, however bad, as before signing existed.
TEST_F(ReleaseCheck, NoTrustedKeysNothingChecked) {
  write_text(signature, "garbage");
  const auto result = flashing::check_release_file(image, {}, false);
  EXPECT_EQ(result.status, ReleaseStatus::NotChecked);
  EXPECT_TRUE(result.line.empty());
  EXPECT_TRUE(result.accepted());
  // Required without any key: nothing can be trusted.
  minisign_sign(maker, image, "version=1");
  // The requirement turns the check on even with an empty key list. The signature is by now a good
  // one from the maker, so the lack of trust is the only reason left, and the line names the key's
  // ID.
  EXPECT_EQ(flashing::check_release_file(image, {}, true).line,
            "The firmware image is signed with a key that is not trusted (key " + maker.id + ").");
}

TEST_F(ReleaseCheck, BadInputRefusedWithItsLine) {
  minisign_sign(maker, image, "device-types=12 version=1");
  const std::string good = read_text(signature);
  const std::string second = line_of(good, 1);
  const std::string global = line_of(good, 3);
  // A 65536-byte comment breaks both limits and is refused for the file's 16384 bytes, so the file
  // size is checked first; 9000 bytes fit the file limit and exceed only the comment's 8192. The
  // 74 bytes of 'R' have the right decoded length, so that row gets as far as the algorithm check.
  // A lone carriage return does not count as a line end.
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"10 MB signature file", good + std::string(10 * 1024 * 1024, 'A'),
       "the signature file is larger than 16384 bytes"},
      {"no line ends at all", std::string(4000, 'A'), "its first line is not an untrusted comment"},
      {"comment without line end", "untrusted comment: signature from minisign secret key",
       "the signature file ends after its first line"},
      {"lines joined by carriage returns only",
       "untrusted comment: x\r" + second + "\rtrusted comment: version=1\r" + global,
       "the signature file ends after its first line"},
      {"64 KB trusted comment",
       "untrusted comment: x\n" + second + "\ntrusted comment: " + std::string(65536, 'v') + "\n" +
           global + "\n",
       "the signature file is larger than 16384 bytes"},
      {"9000-byte trusted comment",
       "untrusted comment: x\n" + second + "\ntrusted comment: " + std::string(9000, 'v') + "\n" +
           global + "\n",
       "its trusted comment is longer than 8192 bytes"},
      {"another algorithm",
       "untrusted comment: x\n" + base64(std::vector<std::uint8_t>(74, 'R')) +
           "\ntrusted comment: version=1\n" + global + "\n",
       "its signature algorithm is not one of minisign's Ed25519 ones"},
      {"text after the global signature", good + "more\n",
       "it has text after the global signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(signature, c.text);
    EXPECT_EQ(check().line, kNotValid + c.reason + ".");
  }
  // Windows line ends are read as minisign reads them.
  std::string crlf;
  // The trusted comment was signed without a carriage return. If the '\r' before each line end
  // stayed part of the comment, the global signature would not match, so Signed below shows that
  // the reader drops it.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  write_text(signature, crlf);
  EXPECT_EQ(check().status, ReleaseStatus::Signed) << check().line;
}

TEST(ReleaseKeyFile, RefusedWithItsReason) {
  test_support::ScratchDir dir;
  const auto maker = test_support::make_minisign_key(dir, "maker");
  const std::string good = read_text(maker.publicFile);
  // A key line decodes to 42 bytes: 2 for the algorithm, 8 for the key ID and 32 for the key. The
  // fill of 7 gives the ID that the row's comment line names. Length and base64 are right, so only
  // the algorithm is left to refuse.
  std::vector<std::uint8_t> otherAlgorithm(42, 7);
  otherAlgorithm[0] = 'E';
  // "ED" marks a hashed signature and is valid in a signature file, while a public key carries
  // "Ed"; the case of this one letter decides.
  otherAlgorithm[1] = 'D';
  // The huge text also has far more than two lines, so its reason shows that the size is checked
  // before the lines are counted. The cut row loses the line end and nine of the key line's 56
  // characters; the 47 left are not a multiple of 4 and so not valid base64.
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"key of another algorithm",
       "untrusted comment: minisign public key 0707070707070707\n" + base64(otherAlgorithm) + "\n",
       "the key is not an Ed25519 key in minisign's format"},
      {"secret key instead", read_text(maker.secretFile),
       "This is a secret key; give its public key, the .pub file."},
      {"three lines", good + "x\n", "the key file has more than two lines"},
      {"no line end", "untrusted comment: minisign public key",
       "the key file ends after its comment"},
      {"key line cut", good.substr(0, good.size() - 10), "its key line is not base64"},
      {"no comment", line_of(good, 1) + "\n", "its first line is not an untrusted comment"},
      {"huge", good + std::string(10 * 1024 * 1024, '\n'),
       "the key file is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path("bad.pub");
    write_text(path, c.text);
    try {
      flashing::read_public_key_file(path);
      ADD_FAILURE() << "accepted";
    } catch (const flashing::ReleaseFormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
  EXPECT_THROW(flashing::read_public_key_file(dir.path("missing.pub")),
               flashing::ReleaseFormatError);
  EXPECT_NO_THROW(flashing::read_public_key_file(maker.publicFile));
}

// Signs file with minisign's own default trusted comment (no -t):
// "timestamp:N<TAB>file:NAME<TAB>hashed".
void minisign_sign_default(const test_support::MinisignKey& key, const std::string& file) {
  // The command goes through a shell, where a single-quoted string ends at the next quote. A quote
  // in the text therefore closes the string, adds an escaped quote and opens it again: a'b becomes
  // 'a'\''b'.
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command =
      "minisign -S -s " + quoted(key.secretFile) + " -m " + quoted(file) + " >/dev/null 2>&1";
  // The output is discarded, so the exit status is the only sign of a failure. A fatal check needs
  // a void function and leaves only this one; the calling test goes on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Each comment as the maker may mistype it: the exact line, with and without
// a required signature, and what --check says and returns. A word of ours
// misspelt must never turn into "any device type".
TEST_F(ReleaseCheck, TrustedCommentIsReadStrictly) {
  const std::string unknown = kNotValid + "its trusted comment has an unknown word '";
  const std::string known = "' (known: device-types, version, chip-ids, software-version).";
  const auto inFile = [](const char* word) {
    return kNotValid + "its trusted comment has '" + word +
           "' inside its file: word, which runs to the next tab (put a tab after the file name, "
           "or leave file: out).";
  };
  const auto badSoftware = [](const char* word) {
    return kNotValid + "its software-version is not a decimal number from 0 to 65535 in '" + word +
           "'.";
  };
  const std::string notNamed = "The firmware image does not say which device types it is for.";
  const struct {
    const char* name;
    std::optional<std::string> comment;  // absent: minisign's default comment
    std::string line;                    // without --require-signed ("{maker}": the key ID)
    std::string requiredLine;            // with it; empty: the same line
  } cases[] = {
      {"device-type, singular", "device-type=12", unknown + "device-type=12" + known, ""},
      {"underscore", "device_types=12", unknown + "device_types=12" + known, ""},
      {"capitals", "Device-Types=12", unknown + "Device-Types=12" + known, ""},
      {"colon instead of =", "device-types:12", unknown + "device-types:12" + known, ""},
      {"prose", "Release 2.4", unknown + "Release" + known, ""},
      {"a misspelt word beside good ones", "device-types=12 versoin=2.4",
       unknown + "versoin=2.4" + known, ""},
      {"repeated key", "device-types=12 device-types=13",
       kNotValid + "its trusted comment names device-types twice.", ""},
      {"repeated version", "version=1 device-types=12 version=2",
       kNotValid + "its trusted comment names version twice.", ""},
      {"empty value", "device-types= version=1",
       kNotValid + "its trusted comment has an empty value in 'device-types='.", ""},
      {"bad character in the version", "device-types=12 version=2.4/1",
       kNotValid + "its trusted comment has a character other than letters, digits and . _ + - in "
                   "'version=2.4/1'.",
       ""},
      {"bad character in a list", "device-types=12;13",
       kNotValid + "its trusted comment has a character other than letters, digits and . _ + - in "
                   "'device-types=12;13'.",
       ""},
      {"comma in the version", "version=2,4",
       kNotValid + "its trusted comment has a character other than letters, digits and . _ + - in "
                   "'version=2,4'.",
       ""},
      {"empty item", "device-types=12,,13",
       kNotValid + "its device-types are not a comma-separated list of decimal numbers.", ""},
      {"any with other types", "device-types=any,12",
       kNotValid + "its device-types=any stands alone, without other types.", ""},
      {"chip-ids not hexadecimal", "device-types=12 chip-ids=410",
       kNotValid +
           "its chip-ids are not a comma-separated list of hexadecimal numbers such as 0x410.",
       ""},
      {"minisign's default comment", std::nullopt,
       "The firmware image is signed: version unknown for any device type (key {maker}).",
       notNamed},
      {"default words beside ours",
       "timestamp:1797310176\tfile:my firmware 2.4.hex\thashed "
       "device-types=12 version=2.4",
       "The firmware image is signed: version 2.4 for device type 12 (key {maker}).", ""},
      {"no device-types", "version=2.4.0",
       "The firmware image is signed: version 2.4.0 for any device type (key {maker}).", notNamed},
      {"device-types=any", "device-types=any version=2.4.0",
       "The firmware image is signed: version 2.4.0 for any device type (key {maker}).", ""},
      {"chip-ids", "chip-ids=0x410,0X432 device-types=12,13 version=2.4.0",
       "The firmware image is signed: version 2.4.0 for device types 12, 13 (key {maker}).", ""},
      // minisign's file: word runs to a tab; ours swallowed by it would make
      // the release fit every type.
      {"file: without its tab, as measured",
       "timestamp:1700000000 file:fw13.bin device-types=13 version=2.4.0", inFile("device-types="),
       ""},
      {"file: swallowing the version alone", "device-types=13 file:fw13.bin version=2.4.0",
       inFile("version="), ""},
      {"file: swallowing the software version", "file:fw.bin software-version=104",
       inFile("software-version="), ""},
      {"file: swallowing a word of ours in capitals", "file:fw.bin Chip-IDs=0x410",
       inFile("chip-ids="), ""},
      {"file: ended by its tab",
       "timestamp:1700000000\tfile:fw13.bin\tdevice-types=13 version=2.4.0",
       "The firmware image is signed: version 2.4.0 for device type 13 (key {maker}).", ""},
      {"file: holding = and blanks", "file:fw device=13 x=version=2.bin\tdevice-types=13",
       "The firmware image is signed: version unknown for device type 13 (key {maker}).", ""},
      {"software-version", "device-types=12 version=2.4.0 software-version=104",
       "The firmware image is signed: version 2.4.0 for device type 12 (key {maker}).", ""},
      {"software-version at its limits", "device-types=12 software-version=65535",
       "The firmware image is signed: version unknown for device type 12 (key {maker}).", ""},
      {"software-version above 65535", "device-types=12 software-version=65536",
       badSoftware("software-version=65536"), ""},
      {"software-version negative", "device-types=12 software-version=-1",
       badSoftware("software-version=-1"), ""},
      {"software-version with a sign", "device-types=12 software-version=+104",
       badSoftware("software-version=+104"), ""},
      {"software-version not a number", "device-types=12 software-version=1.4",
       badSoftware("software-version=1.4"), ""},
      {"software-version far too big", "device-types=12 software-version=99999999999999999999",
       badSoftware("software-version=99999999999999999999"), ""},
      {"software-version in hexadecimal", "device-types=12 software-version=0x68",
       badSoftware("software-version=0x68"), ""},
      {"software-version repeated", "software-version=104 device-types=12 software-version=104",
       kNotValid + "its trusted comment names software-version twice.", ""},
      {"software-version empty", "device-types=12 software-version=",
       kNotValid + "its trusted comment has an empty value in 'software-version='.", ""},
      {"software-version, a list", "device-types=12 software-version=104,105",
       kNotValid + "its trusted comment has a character other than letters, digits and . _ + - in "
                   "'software-version=104,105'.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.comment) {
      minisign_sign(maker, image, *c.comment);
    } else {
      minisign_sign_default(maker, image);
    }
    const bool signedOk = c.line.rfind("The firmware image is signed:", 0) == 0;
    for (const bool required : {false, true}) {
      SCOPED_TRACE(required ? "--require-signed" : "signature not required");
      std::string line = required && !c.requiredLine.empty() ? c.requiredLine : c.line;
      if (const auto at = line.find("{maker}"); at != std::string::npos)
        line.replace(at, 7, maker.id);
      const bool accepted = signedOk && (!required || c.requiredLine.empty());
      const auto result = check(required);
      EXPECT_EQ(result.line, line);
      EXPECT_EQ(result.accepted(), accepted);
      const auto bytes = read_text(image);
      const auto report = flashing::check_release_report(
          image, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, trusted,
          required);
      ASSERT_FALSE(report.lines.empty());
      EXPECT_EQ(report.lines[0], line);
      // A signed release's software version follows on a line of its own.
      EXPECT_EQ(report.lines.size(), accepted ? 2u : 1u);
      EXPECT_EQ(report.status, accepted ? 0 : 2);
    }
  }
}

// The software version as the facts hold it, and the line --check adds.
TEST_F(ReleaseCheck, SoftwareVersionOfTheRelease) {
  const struct {
    std::string comment;
    std::optional<int> version;
  } cases[] = {
      {"device-types=12 software-version=104", 104},   {"software-version=0", 0},
      {"software-version=00105 version=1.0.5", 105},   {"software-version=65535", 65535},
      {"device-types=12 version=2.4.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    minisign_sign(maker, image, c.comment);
    const auto result = check(false);
    ASSERT_EQ(result.status, ReleaseStatus::Signed) << result.line;
    EXPECT_EQ(result.facts->softwareVersion, c.version);
    const std::string line = flashing::software_version_line(*result.facts);
    if (c.version) {
      const std::string n = std::to_string(*c.version);
      EXPECT_EQ(line, "Software version " + n +
                          ": a unit that reports a higher one is refused unless "
                          "--allow-downgrade is given, and every unit must report " +
                          n + " after the update.");
    } else {
      EXPECT_EQ(line,
                "No software version is named: a downgrade cannot be refused and the unit's "
                "version after the update cannot be checked.");
    }
  }
}

TEST_F(ReleaseCheck, FactsNameTheChipsAndAnyType) {
  minisign_sign(maker, image, "device-types=any chip-ids=0x410,0x432");
  const auto result = check(true);
  ASSERT_EQ(result.status, ReleaseStatus::Signed) << result.line;
  // An absent list also results from a comment without device-types. anyDeviceType and
  // names_device_types() tell the written "any" from the omitted word, which is why the check with
  // a requirement passes here.
  EXPECT_FALSE(result.facts->deviceTypes.has_value());
  EXPECT_TRUE(result.facts->anyDeviceType);
  EXPECT_TRUE(result.facts->names_device_types());
  EXPECT_EQ(result.facts->chipIds, (std::vector<int>{0x410, 0x432}));

  minisign_sign(maker, image, "device-types=12");
  const auto noChips = check();
  ASSERT_EQ(noChips.status, ReleaseStatus::Signed) << noChips.line;
  EXPECT_FALSE(noChips.facts->chipIds.has_value());
  EXPECT_FALSE(noChips.facts->anyDeviceType);
}

// A hashed signature ("ED") signs the file's BLAKE2b-512 hash. Relabelled as
// a legacy one ("Ed"), it verifies as a signature of a 64-byte file holding
// that hash: such a file is refused, while a legacy signature over a real
// image stays good.
TEST_F(ReleaseCheck, LegacySignatureOverSixtyFourBytesIsRefused) {
  minisign_sign(maker, image, "device-types=12 version=2.4.0");
  const std::string hashed = read_text(signature);
  std::array<std::uint8_t, 64> hash{};
  const std::string bytes = read_text(image);
  ASSERT_EQ(crypto_generichash(hash.data(), hash.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               nullptr, 0),
            0);
  // The signature line relabelled: its second byte 'D' becomes 'd'.
  const std::string second = line_of(hashed, 1);
  // A signature line decodes to 2 algorithm bytes, 8 bytes of key ID and 64 of signature. The
  // signature itself therefore starts at raw.data() + 10.
  std::vector<std::uint8_t> raw(74);
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), second.data(), second.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(length, 74U);
  ASSERT_EQ(raw[1], 'D');
  raw[1] = 'd';
  std::string relabelled = hashed;
  // The global signature covers the 64 signature bytes and the trusted comment, not the two
  // algorithm bytes. It stays valid after the relabelling and cannot be what causes the refusal
  // below.
  relabelled.replace(relabelled.find(second), second.size(), base64(raw));

  const std::string forged = dir.path("hash.bin");
  write_text(forged, std::string(reinterpret_cast<const char*>(hash.data()), hash.size()));
  write_text(forged + ".minisig", relabelled);
  // The forgery is real: the relabelled signature verifies over those 64 bytes.
  ASSERT_EQ(
      crypto_sign_verify_detached(raw.data() + 10, hash.data(), hash.size(), trusted[0].key.data()),
      0);
  // The key is trusted and both signatures verify, so the refusal rests on the legacy label
  // together with the file's length.
  const auto result = flashing::check_release_file(forged, trusted, false);
  EXPECT_EQ(result.status, ReleaseStatus::Refused);
  EXPECT_EQ(result.line, kNotValid +
                             "it is a legacy signature over a file of exactly 64 bytes, which a "
                             "signature of another file could be made into.");

  // The hashed signature over the same 64 bytes is good, and so is a legacy one
  // over a file of another size.
  minisign_sign(maker, forged, "device-types=12 version=2.4.0");
  // A hashed signature signs the hash of these 64 bytes and not the bytes themselves, so the
  // length rule does not apply to it.
  EXPECT_EQ(flashing::check_release_file(forged, trusted, false).status, ReleaseStatus::Signed);
  write_text(forged, std::string(reinterpret_cast<const char*>(hash.data()), 63));
  minisign_sign(maker, forged, "device-types=12 version=2.4.0", true);
  EXPECT_EQ(flashing::check_release_file(forged, trusted, false).status, ReleaseStatus::Signed);
}

// --check, the release script's last step: without a key it has nothing to
// check against, which must not pass for a verdict on the release.
TEST_F(ReleaseCheck, CheckReportsWithoutAKeyAndForUnsignedImages) {
  minisign_sign(maker, image, "device-types=12 version=2.4.0");
  const std::string text = read_text(image);
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()};
  const auto noKey = flashing::check_release_report(image, bytes, {}, false);
  EXPECT_EQ(noKey.lines,
            std::vector<std::string>{"No trusted key is given: use --trust-key FILE."});
  EXPECT_EQ(noKey.status, 2);
  EXPECT_EQ(flashing::check_release_report(image, bytes, {}, true).status, 2);
  EXPECT_EQ(flashing::no_trusted_key_refusal(trusted), std::nullopt);

  const auto good = flashing::check_release_report(image, bytes, trusted, true);
  EXPECT_EQ(good.status, 0);
  const std::string signedLine =
      "The firmware image is signed: version 2.4.0 for device type 12 (key " + maker.id + ").";
  const std::string noSoftwareVersion =
      "No software version is named: a downgrade cannot be refused and the unit's version after "
      "the update cannot be checked.";
  EXPECT_EQ(good.lines, (std::vector<std::string>{signedLine, noSoftwareVersion}));

  // The type a release manager names must be one of the release's.
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required ? "--require-signed" : "signature not required");
    const auto fits = flashing::check_release_report(image, bytes, trusted, required, 12);
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.lines, (std::vector<std::string>{signedLine, noSoftwareVersion}));
    const auto other = flashing::check_release_report(image, bytes, trusted, required, 13);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.lines,
              (std::vector<std::string>{
                  signedLine, noSoftwareVersion,
                  "--device-type 13 does not fit this firmware: it is for device type 12."}));
  }

  std::filesystem::remove(signature);
  const auto unsignedImage = flashing::check_release_report(image, bytes, trusted, false);
  EXPECT_EQ(unsignedImage.lines, std::vector<std::string>{"The firmware image is not signed."});
  EXPECT_EQ(unsignedImage.status, 1);
  const auto required = flashing::check_release_report(image, bytes, trusted, true);
  EXPECT_EQ(required.lines,
            (std::vector<std::string>{
                "The firmware image is not signed.", "Only signed firmware images are accepted.",
                "There is no signature file 'firmware-2.4.bin.minisig' beside it."}));
  EXPECT_EQ(required.status, 1);
}

TEST(ReleaseKeyFile, SecretKeyIsNamedAsSuch) {
  test_support::ScratchDir dir;
  const auto maker = test_support::make_minisign_key(dir, "maker");
  try {
    flashing::trusted_keys({}, {maker.secretFile});
    ADD_FAILURE() << "accepted";
  } catch (const flashing::ReleaseFormatError& e) {
    // trusted_keys puts the file's name in front of the reason that read_public_key_file gives, so
    // the message tells which file is at fault.
    EXPECT_EQ(std::string(e.what()), "The key file '" + maker.secretFile +
                                         "' cannot be used. This is a secret key; give its "
                                         "public key, the .pub file.");
  }
  EXPECT_EQ(flashing::trusted_keys({}, {maker.publicFile}).size(), 1U);
}

}  // namespace
