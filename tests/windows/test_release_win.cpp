// The release check of the Windows build (its libsodium built from Debian's
// source) against signatures made by minisign on Linux:
//   release_win_tests KEY.pub SIGNED LEGACY-SIGNED
// Each image has its IMAGE.minisig beside it; both are signed with
// "device-types=12 version=1.2.3-wine".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "flashing/release_check.h"
#include "platform/files.h"

namespace {

// Filled in by main before the tests run, as they take their file names from here.
std::string keyFile, signedImage, legacyImage;

TEST(ReleaseCheckWindows, SignaturesMadeOnLinuxVerify) {
  const std::vector<flashing::PublicKey> keys = {flashing::read_public_key_file(keyFile)};
  for (const auto& image : {signedImage, legacyImage}) {
    SCOPED_TRACE(image);
    const auto check = flashing::check_release_file(image, keys, true);
    // Stops the test before check.facts is dereferenced for an image that did not pass.
    ASSERT_EQ(check.status, flashing::ReleaseStatus::Signed) << check.line;
    EXPECT_EQ(check.line,
              "The firmware image is signed: version 1.2.3-wine for device type 12 (key " +
                  flashing::key_id_text(keys[0].id) + ").");
    EXPECT_EQ(check.facts->deviceTypes, (std::vector<int>{12}));
  }
}

TEST(ReleaseCheckWindows, ChangedImageIsRefused) {
  const std::vector<flashing::PublicKey> keys = {flashing::read_public_key_file(keyFile)};
  auto bytes = platform::read_file_bytes(signedImage);
  ASSERT_TRUE(bytes.has_value());
  // An empty image would have no byte to change. Otherwise one bit flips in the middle, at index 2
  // of 5 bytes for example, and the length stays the same.
  ASSERT_FALSE(bytes->empty());
  (*bytes)[bytes->size() / 2] ^= 0x01;
  // The change goes into a copy, so the signed image stays intact for the other test.
  const std::string copy = signedImage + ".changed";
  ASSERT_TRUE(platform::write_file_bytes(copy, *bytes));
  // The original signature goes beside the copy under the copy's name, so the check finds one and
  // has to compare it.
  ASSERT_TRUE(platform::write_file_bytes(copy + ".minisig",
                                         *platform::read_file_bytes(signedImage + ".minisig")));
  const auto check = flashing::check_release_file(copy, keys, true);
  // The exact text tells a mismatch from other refusals, such as a missing signature.
  EXPECT_EQ(check.line, "The firmware image's signature is not valid: it does not match the file.");
  EXPECT_FALSE(check.accepted());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so the program's name and three
  // files remain.
  if (argc != 4) {
    std::fprintf(stderr, "usage: release_win_tests KEY.pub SIGNED LEGACY-SIGNED\n");
    return 2;
  }
  keyFile = argv[1];
  signedImage = argv[2];
  legacyImage = argv[3];
  return RUN_ALL_TESTS();
}
