/*
 * Drives the minisign program through the shell to make key pairs and signatures, and reads and
 * writes whole files for the tests. File names and comments pass through shell_quoted() before
 * run() starts the command and turns a non-zero status into a test failure.
 */
#include "support/minisign_peer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

// Single quotes around an argument for /bin/sh.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Single quotes allow no escape inside them, so the string is closed, an escaped quote added
      // and a new string opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run(const std::string& command) {
  // Input comes from /dev/null, so a program that asks for something reads end of file instead of
  // the terminal.
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  ASSERT_EQ(status, 0) << "failed: " << command;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = ::testing::TempDir() + "/tarvex-release-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real folder
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  _dir = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

MinisignKey make_minisign_key(const ScratchDir& dir, const std::string& name) {
  MinisignKey key{dir.path(name + ".pub"), dir.path(name + ".key"), ""};
  run("minisign -G -W -f -p " + shell_quoted(key.publicFile) + " -s " +
      shell_quoted(key.secretFile));
  const std::string text = read_text(key.publicFile);
  const std::string marker = "minisign public key ";
  const auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) {
    // With the 20-character marker at 19 and the newline at 42, the id is the 42 - 19 - 20 = 3
    // characters between them.
    key.id = text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  }
  return key;
}

void minisign_sign(const MinisignKey& key, const std::string& file, const std::string& comment,
                   bool legacy) {
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quoted(key.secretFile) +
      " -m " + shell_quoted(file) + " -t " + shell_quoted(comment));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace test_support
