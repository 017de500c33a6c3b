// Reading and writing whole files: the size bound and the writability check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary directory, so the file names used in one test cannot collide
// with another's.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the pattern has to be a writable array.
    char tmpl[] = "/tmp/tarvex-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // A sparse file: its size costs no disk and no time to make.
  std::string sized(const std::string& name, std::uint64_t size) const {
    const std::string path = (dir / name).string();
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(path).close();
    fs::resize_file(path, size);
    return path;
  }
  fs::path dir;
};

TEST_F(Files, ReadTakesFilesUpToTheBoundAndRefusesLargerOnes) {
  const auto atBound = platform::read_file_bytes(sized("at.bin", platform::MAX_FILE_SIZE));
  ASSERT_TRUE(atBound);
  EXPECT_EQ(atBound->size(), platform::MAX_FILE_SIZE);
  EXPECT_FALSE(platform::read_file_bytes(sized("over.bin", platform::MAX_FILE_SIZE + 1)));
  // 5 GiB does not fit in 32 bits: a size cut to 32 bits would read as 1 GiB.
  EXPECT_FALSE(platform::read_file_bytes(sized("huge.bin", 5ull << 30)));
}

TEST_F(Files, WritableIsFoundOutWithoutChangingAnything) {
  const std::string existing = (dir / "keep.bin").string();
  ASSERT_TRUE(platform::write_file_bytes(existing, {1, 2, 3}));
  EXPECT_TRUE(platform::file_writable(existing));
  EXPECT_EQ(platform::read_file_bytes(existing), (std::vector<std::uint8_t>{1, 2, 3}));

  const std::string fresh = (dir / "new.bin").string();
  EXPECT_TRUE(platform::file_writable(fresh));
  // Probing a new path must leave no empty file behind.
  EXPECT_FALSE(fs::exists(fresh));

  EXPECT_FALSE(platform::file_writable((dir / "no-such-dir" / "out.bin").string()));
  // The directory exists but cannot be opened as an output file.
  EXPECT_FALSE(platform::file_writable(dir.string()));
}

}  // namespace
