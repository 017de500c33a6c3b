/*
 * Pins down how raw text is quoted for diagnostics and how an error's name and message become one
 * description. The table feeds one parameterised test that compares whole strings, so a changed
 * quote choice or escape spelling fails there; the plain tests add a length and the description
 * forms.
 */
#include <gtest/gtest.h>

#include "platform/text_format.h"

using platform::error_description;
using platform::quoted_text;

namespace {

struct QuotedCase {
  std::string text;
  std::string expected;
};
// Test names show the expected form, not the bytes of the case object.
void PrintTo(const QuotedCase& c, std::ostream* os) { *os << c.expected; }

class QuotedForm : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedForm, EscapesAsDiagnosticsExpect) {
  EXPECT_EQ(quoted_text(GetParam().text), GetParam().expected);
}

// The text holding a zero byte is built with its length, 3: from the bare literal the string would
// stop at that first byte and be empty.
INSTANTIATE_TEST_SUITE_P(
    TextFormat, QuotedForm,
    ::testing::Values(QuotedCase{"GVN\r", "'GVN\\r'"},     // an echo with its carriage return
                      QuotedCase{"", "''"},                //
                      QuotedCase{"it's", "\"it's\""},      // single quote alone: double quotes
                      QuotedCase{"a'b\"c", "'a\\'b\"c'"},  // both: single quotes, escaped
                      QuotedCase{"say \"hi\"", "'say \"hi\"'"},      //
                      QuotedCase{"back\\slash", "'back\\\\slash'"},  //
                      QuotedCase{"\t\n", "'\\t\\n'"},                //
                      QuotedCase{std::string("\x00\x1b\x1f", 3), "'\\x00\\x1b\\x1f'"},
                      QuotedCase{"\x7f\x80\xff", "'\\x7f\\x80\\xff'"},  // from 0x7F upwards
                      QuotedCase{" ~", "' ~'"}));                       // printable edges stay

// Two quotes, three letters and the two characters of \r: 2 + 3 + 2 = 7.
TEST(TextFormat, QuotedFormOfEchoIsSevenCharacters) { EXPECT_EQ(quoted_text("GVN\r").size(), 7u); }

// A message is followed by a comma, and no message leaves the brackets empty. An empty string
// still counts as a message and gives ''.
TEST(TextFormat, ErrorDescriptionForms) {
  EXPECT_EQ(error_description("NoAnswerException", std::string("No answer.")),
            "NoAnswerException('No answer.',)");
  EXPECT_EQ(error_description("TarvexChecksumWrongError", std::nullopt),
            "TarvexChecksumWrongError()");
  EXPECT_EQ(error_description("SerialError", std::string("can't open")),
            "SerialError(\"can't open\",)");
  EXPECT_EQ(error_description("TarvexError", std::string()), "TarvexError('',)");
}

}  // namespace
