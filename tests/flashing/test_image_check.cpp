/*
 * Pins down how the image check judges the first eight bytes of a firmware image and the exact
 * words it uses to refuse one. The helpers build images as raw bytes, either a vector table or
 * text, and a single loop compares the whole answer of image_problem, where no value means the
 * image is accepted. A last test checks the sentence that wraps such a reason for the user.
 */
#include "flashing/image_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> table(std::uint32_t stack, std::uint32_t reset, std::size_t size = 64) {
  // Holds at least 8 bytes while the two words are written, so that a size of 7 or less does not
  // make the loop write past the end.
  std::vector<std::uint8_t> image(std::max<std::size_t>(size, 8), 0xFF);
  for (int i = 0; i < 4; ++i) {
    // Little-endian, lowest byte first: 0x20005000 is stored as 00 50 00 20.
    image[i] = static_cast<std::uint8_t>(stack >> (8 * i));
    image[4 + i] = static_cast<std::uint8_t>(reset >> (8 * i));
  }
  image.resize(size);  // a short image: the table cut off
  return image;
}

std::vector<std::uint8_t> text(const std::string& chars) {
  return std::vector<std::uint8_t>(chars.begin(), chars.end());
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> image;
  std::optional<std::string> problem;
};

TEST(ImageCheck, VectorTableCases) {
  // Boundary values sit on both sides of each limit. Text is quoted up to its line end or 8
  // characters. The control byte turns "abc\x01" into the little-endian word 0x01636261, and its
  // literal is split because the d after it would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"usual program", table(0x20005000, 0x080001C5), std::nullopt},
      {"stack at the end of 512 KiB", table(0x20080000, 0x08000009), std::nullopt},
      {"reset vector in the last flash word", table(0x20001000, 0x081FFFFF), std::nullopt},
      {"exactly 8 bytes", table(0x20001000, 0x08000101, 8), std::nullopt},
      {"stack at the RAM start", table(0x20000000, 0x08000101),
       "its initial stack pointer 0x20000000 is not in RAM (0x20000001 to 0x20080000)"},
      {"stack past the RAM end", table(0x20080004, 0x08000101),
       "its initial stack pointer 0x20080004 is not in RAM (0x20000001 to 0x20080000)"},
      {"text file", text("hello world"), "it is text (\"hello wo\"), not a program"},
      {"PDF renamed", text("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"),
       "it is text (\"%PDF-1.4\"), not a program"},
      {"HEX file read raw", text(":020000040800F2\r\n"),
       "it is text (\":0200000\"), not a program"},
      {"short first line", text("ab\r\ncdefgh"), "it is text (\"ab\"), not a program"},
      {"blank lines only", text("\n\n\n\n\n\n\n\n"),
       "its initial stack pointer 0x0A0A0A0A is not in RAM (0x20000001 to 0x20080000)"},
      {"text with a control byte",
       text("abc\x01"
            "defgh"),
       "its initial stack pointer 0x01636261 is not in RAM (0x20000001 to 0x20080000)"},
      {"erased flash", table(0xFFFFFFFF, 0xFFFFFFFF),
       "its initial stack pointer 0xFFFFFFFF is not in RAM (0x20000001 to 0x20080000)"},
      {"even reset vector", table(0x20001000, 0x08000100),
       "its reset vector 0x08000100 is even, not a Thumb address"},
      {"reset vector into the table", table(0x20001000, 0x08000005),
       "its reset vector 0x08000005 is outside the flash (0x08000008 to 0x081FFFFF)"},
      {"reset vector past 2 MiB", table(0x20001000, 0x08200001),
       "its reset vector 0x08200001 is outside the flash (0x08000008 to 0x081FFFFF)"},
      {"reset vector in RAM", table(0x20001000, 0x20000101),
       "its reset vector 0x20000101 is outside the flash (0x08000008 to 0x081FFFFF)"},
      {"7 bytes", table(0x20001000, 0x08000101, 7),
       "it is 7 bytes long, shorter than the 8 bytes of a vector table"},
      {"empty", {}, "it is 0 bytes long, shorter than the 8 bytes of a vector table"},
  };
  for (const auto& c : cases) {
    // Compares optionals, so an accepted image matches only std::nullopt, and an unexpected
    // refusal fails as well as a wrong text.
    EXPECT_EQ(flashing::image_problem(c.image), c.problem) << c.name;
  }
}

TEST(ImageCheck, RefusalLineWrapsTheReason) {
  EXPECT_EQ(flashing::image_refusal_line("it is 7 bytes long"),
            "The firmware image does not look like a program for this device: it is 7 bytes long.");
}

}  // namespace
