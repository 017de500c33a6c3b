// The release check against signatures and keys made by Debian's minisign.
#include "flashing/release_check.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/minisign_peer.h"

namespace {

using flashing::ReleaseStatus;
using test_support::minisign_sign;
using test_support::read_text;
using test_support::write_text;

const char* const kImage = "\x00\x50\x00\x20\xC5\x01\x00\x08 firmware bytes\r\n\x1A";
const std::string kNotValid = "The firmware image's signature is not valid: ";

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// The line of a text file by number.
std::string line_of(const std::string& text, int number) {
  std::size_t pos = 0;
  for (int i = 0; i < number; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

class ReleaseCheck : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    maker = test_support::make_minisign_key(dir, "maker");
    other = test_support::make_minisign_key(dir, "other");
    trusted = {flashing::read_public_key_file(maker.publicFile)};
    write_text(image, std::string(kImage, 26));
  }

  flashing::ReleaseCheck check(bool requireSigned = false) {
    return flashing::check_release_file(image, trusted, requireSigned);
  }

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
  small[0] = 0xAB;
  small[6] = 0x01;
  EXPECT_EQ(flashing::key_id_text(small), "10000000000AB");
  flashing::KeyId full;
  full.fill(0xFE);
  EXPECT_EQ(flashing::key_id_text(full), "FEFEFEFEFEFEFEFE");
}

struct Case {
  const char* name;
  std::function<void(ReleaseCheck&)> make;  // signs, alters, or leaves the image unsigned
  bool requireSigned;
  ReleaseStatus status;
  std::string line;  // "{maker}" and "{other}" stand for the key IDs
};

TEST_F(ReleaseCheck, Cases) {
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
      {"unknown words ignored, order free", sign("build=77 version=2.4.0 device-types=12,13 x"),
       false, ReleaseStatus::Signed, signedLine},
      {"no device-types: any type", sign("version=3.0"), false, ReleaseStatus::Signed,
       "The firmware image is signed: version 3.0 for any device type (key {maker})."},
      {"no version", sign("device-types=7"), false, ReleaseStatus::Signed,
       "The firmware image is signed: version unknown for device types 7 (key {maker})."},
      {"one byte of the image changed",
       then(good,
            [](ReleaseCheck& t) {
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
  EXPECT_EQ(flashing::check_release_file(image, {}, true).line,
            "The firmware image is signed with a key that is not trusted (key " + maker.id + ").");
}

TEST_F(ReleaseCheck, BadInputRefusedWithItsLine) {
  minisign_sign(maker, image, "device-types=12 version=1");
  const std::string good = read_text(signature);
  const std::string second = line_of(good, 1);
  const std::string global = line_of(good, 3);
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
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  write_text(signature, crlf);
  EXPECT_EQ(check().status, ReleaseStatus::Signed) << check().line;
}

TEST(ReleaseKeyFile, RefusedWithItsReason) {
  test_support::ScratchDir dir;
  const auto maker = test_support::make_minisign_key(dir, "maker");
  const std::string good = read_text(maker.publicFile);
  std::vector<std::uint8_t> otherAlgorithm(42, 7);
  otherAlgorithm[0] = 'E';
  otherAlgorithm[1] = 'D';
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"key of another algorithm",
       "untrusted comment: minisign public key 0707070707070707\n" + base64(otherAlgorithm) + "\n",
       "the key is not an Ed25519 key in minisign's format"},
      {"secret key instead", read_text(maker.secretFile),
       "its key line holds 158 bytes instead of 42"},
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

}  // namespace
