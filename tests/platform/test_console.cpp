// Lines on standard output from several threads, and text from a device made
// displayable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/text_format.h"

namespace {

// Two threads print long lines at once into a file standing in for the
// pipe a reader watches: every line arrives whole.
TEST(Console, LinesFromThreadsNeverLandInsideEachOther) {
  char path[] = "/tmp/tarvex-console-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);

  const std::string a(3000, 'a'), b(5000, 'b');
  const int perThread = 300;
  std::thread first([&] {
    for (int i = 0; i < perThread; ++i) platform::print_line(a);
  });
  std::thread second([&] {
    for (int i = 0; i < perThread; ++i) platform::print_line(b);
  });
  first.join();
  second.join();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  int as = 0, bs = 0, broken = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == a) {
      ++as;
    } else if (line == b) {
      ++bs;
    } else {
      ++broken;
    }
  }
  unlink(path);
  EXPECT_EQ(as, perThread);
  EXPECT_EQ(bs, perThread);
  EXPECT_EQ(broken, 0);
}

TEST(Utf8Repaired, KeepsValidTextAndReplacesEveryStrayByte) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"29B80745", "29B80745"},
      {"K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x94\xA5", "K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x94\xA5"},
      {"12\xFF"
       "34",
       "12\xEF\xBF\xBD"
       "34"},                                                    // a stray byte
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8_repaired(c.in), c.out) << c.in;
}

}  // namespace
