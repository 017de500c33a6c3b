// A build with a key compiled in (TARVEX_TRUSTED_KEYS) and signatures required
// (TARVEX_REQUIRE_SIGNED): the key made by minisign at build time is trusted
// without any key file given at run time.
#include <gtest/gtest.h>

#include <string>

#include "flashing/release_check.h"
#include "support/minisign_peer.h"

namespace {

TEST(BuiltInKeys, CompiledInKeyIsTrustedAndSignaturesRequired) {
  ASSERT_EQ(flashing::built_in_keys().size(), 1u);
  EXPECT_TRUE(flashing::built_in_require_signed());
  const auto key = flashing::read_public_key_file(TEST_KEY_PUBLIC);
  EXPECT_EQ(flashing::built_in_keys()[0].id, key.id);
  EXPECT_EQ(flashing::built_in_keys()[0].key, key.key);

  test_support::ScratchDir dir;
  const std::string image = dir.path("firmware.bin");
  test_support::write_text(image, "built-in key test image");
  const auto unsigned_ = flashing::check_release_file(image, flashing::built_in_keys(),
                                                      flashing::built_in_require_signed());
  EXPECT_EQ(unsigned_.line, "Only signed firmware images are accepted.");
  EXPECT_FALSE(unsigned_.accepted());

  const test_support::MinisignKey signer{TEST_KEY_PUBLIC, TEST_KEY_SECRET,
                                         flashing::key_id_text(key.id)};
  test_support::minisign_sign(signer, image, "device-types=12 version=7.1");
  const auto good = flashing::check_release_file(image, flashing::built_in_keys(),
                                                 flashing::built_in_require_signed());
  EXPECT_EQ(good.line, "The firmware image is signed: version 7.1 for device type 12 (key " +
                           signer.id + ").");
  EXPECT_TRUE(good.accepted());
}

}  // namespace
