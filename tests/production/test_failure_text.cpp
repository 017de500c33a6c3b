// The operator's line of a failure, from the error's kind: each kind the
// boot-loader phase can end in, in the steps it comes in.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "flashing/mcuload.h"
#include "flashing/ram_flasher.h"
#include "platform/serial_port.h"
#include "production/failure_text.h"

namespace {

using flashing::UpdateStep;
using production::FailureKind;

// Each error goes through both calls in turn, failure_kind and then failure_line, as one chain.
// The step decides how the line ends: the cases while opening the boot loader say "its firmware
// was not changed", those while erasing, writing or repairing say "it holds no complete firmware
// now", and the one while verifying says "its new firmware was not verified".
TEST(FailureText, EachKindOfErrorGivesItsLine) {
  // The rows below fill this aggregate by position, so the members' order must match the order in
  // every row.
  struct Case {
    const char* label;
    // An exception_ptr lets errors of unrelated classes share one table and keep their own class.
    // The last row holds a null pointer: rethrowing that is undefined, so failure_kind has to
    // answer Internal for it without a rethrow.
    std::exception_ptr error;
    UpdateStep step;
    // One class can lead to several kinds. RamFlasherException is told apart by its Cause:
    // NoAnswer and Stopped give FlasherSilent, FlashError gives FlasherRefused, NoBootloader gives
    // NoBootloader. FlashSizeUnknownException gives ReadProtected for true and SizeUnreadable for
    // false.
    FailureKind kind;
    // Compared whole, punctuation included, so a new wording in failure_line needs the same change
    // here. The line-mode tests also spell out the texts for a silent unit and for a lost port
    // while writing.
    std::string line;
  };
  const Case cases[] = {
      {"the port lost in the write",
       std::make_exception_ptr(platform::SerialError(
           "could not read from port /dev/ttyUSB0: device disconnected or hung up")),
       UpdateStep::Writing, FailureKind::PortLost,
       "the port was lost while writing: the unit was unplugged or lost power; it holds no "
       "complete firmware now, plug it in again"},
      {"a write that did not complete", std::make_exception_ptr(platform::SerialTimeoutError("")),
       UpdateStep::Erasing, FailureKind::PortStalled,
       "the port stopped taking data while erasing: the adapter or its driver hangs; it holds no "
       "complete firmware now, unplug the adapter and plug it in again"},
      {"a port taken by another program",
       std::make_exception_ptr(flashing::SerialException("COM3", "it is in use")),
       UpdateStep::OpeningBootloader, FailureKind::PortUnopenable,
       "the port could not be opened for the boot loader: another program holds it, or it is "
       "gone; its firmware was not changed, free the port and update it again"},
      {"no synchronisation", std::make_exception_ptr(flashing::ConnectingException()),
       UpdateStep::OpeningBootloader, FailureKind::NoBootloader,
       "the boot loader did not answer: the unit did not start it, or its line is disturbed; "
       "its firmware was not changed, plug it in again"},
      {"silence in the read-back", std::make_exception_ptr(flashing::NoAnswerException()),
       UpdateStep::Verifying, FailureKind::NoAnswer,
       "the unit stopped answering while verifying: it was unplugged or lost power, or its line "
       "is disturbed; its new firmware was not verified, plug it in again"},
      {"a refused page list", std::make_exception_ptr(flashing::NoAckDataException()),
       UpdateStep::Erasing, FailureKind::Refused,
       "the boot loader refused a command while erasing: the chip did not take it; it holds no "
       "complete firmware now, update it again"},
      {"a refused command", std::make_exception_ptr(flashing::NoAckCommandException()),
       UpdateStep::Repairing, FailureKind::Refused,
       "the boot loader refused a command while repairing: the chip did not take it; it holds "
       "no complete firmware now, update it again"},
      {"an answer of the wrong length",
       std::make_exception_ptr(flashing::UnexpectedAnswerException("GET: wrong result length.")),
       UpdateStep::Writing, FailureKind::Garbled,
       "the unit's answers were garbled while writing: its line is disturbed or too fast for "
       "it; it holds no complete firmware now, update it again, at a lower --baud if it recurs"},
      {"the size read refused as on a protected chip",
       std::make_exception_ptr(flashing::FlashSizeUnknownException(true)),
       UpdateStep::OpeningBootloader, FailureKind::ReadProtected,
       "the boot loader refused to read the flash size: the chip may be read-protected; its "
       "firmware was not changed, remove the protection (mcuload -T, which erases the chip), "
       "then update it again"},
      {"the size read answered with other bytes",
       std::make_exception_ptr(flashing::FlashSizeUnknownException(false)),
       UpdateStep::OpeningBootloader, FailureKind::SizeUnreadable,
       "the chip's flash size could not be read: its answers were neither yes nor no, as on a "
       "disturbed line; its firmware was not changed, plug it in again"},
      {"a command the boot loader does not list",
       std::make_exception_ptr(flashing::CommandNotAllowedException(0x44)), UpdateStep::Erasing,
       FailureKind::NotOffered,
       "the boot loader lacks a command needed while erasing: this chip's boot loader is of "
       "another kind; it holds no complete firmware now, this program cannot update it"},
      {"a RAM flasher that stopped answering",
       std::make_exception_ptr(flashing::RamFlasherException(
           "The RAM flasher did not answer the WRITE request after 3 sends.",
           flashing::RamFlasherException::Cause::NoAnswer)),
       UpdateStep::Writing, FailureKind::FlasherSilent,
       "the RAM flasher stopped answering while writing: the unit was unplugged or lost power, "
       "or its line is disturbed; it holds no complete firmware now, plug it in again, at a "
       "lower --flasher-baud or with --flasher rom if it recurs"},
      {"a RAM flasher that stopped for want of the host",
       std::make_exception_ptr(
           flashing::RamFlasherException("stopped", flashing::RamFlasherException::Cause::Stopped)),
       UpdateStep::Repairing, FailureKind::FlasherSilent,
       "the RAM flasher stopped answering while repairing: the unit was unplugged or lost "
       "power, or its line is disturbed; it holds no complete firmware now, plug it in again, "
       "at a lower --flasher-baud or with --flasher rom if it recurs"},
      {"a flash error under the RAM flasher",
       std::make_exception_ptr(flashing::RamFlasherException(
           "flash error", flashing::RamFlasherException::Cause::FlashError)),
       UpdateStep::Writing, FailureKind::FlasherRefused,
       "the RAM flasher could not write the flash while writing: it refused a request or the "
       "flash reported an error (-v shows which); it holds no complete firmware now, update it "
       "again"},
      {"no boot loader after the reset that followed the RAM flasher",
       std::make_exception_ptr(flashing::RamFlasherException(
           "reset", flashing::RamFlasherException::Cause::NoBootloader)),
       UpdateStep::Erasing, FailureKind::NoBootloader,
       "the boot loader did not answer: the unit did not start it, or its line is disturbed; it "
       "holds no complete firmware now, plug it in again"},
      {"an error of the program itself",
       std::make_exception_ptr(std::logic_error("The boot-loader link is not open.")),
       UpdateStep::Writing, FailureKind::Internal,
       "the update failed while writing: an error of this program (-v shows it); it holds no "
       "complete firmware now, update it again"},
      // The words of an error are no kind: only its class is.
      {"a plain error that reads like a lost port",
       std::make_exception_ptr(std::runtime_error("device disconnected or hung up")),
       UpdateStep::Writing, FailureKind::Internal,
       "the update failed while writing: an error of this program (-v shows it); it holds no "
       "complete firmware now, update it again"},
      {"no error at all", std::exception_ptr(), UpdateStep::Writing, FailureKind::Internal,
       "the update failed while writing: an error of this program (-v shows it); it holds no "
       "complete firmware now, update it again"},
  };
  // By reference, so that no row's string and exception_ptr are copied. The checks in the loop are
  // EXPECT, not ASSERT: one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FailureKind kind = production::failure_kind(c.error);
    // With the kind right and only the next check failing, the fault lies in the wording; a wrong
    // kind usually fails both, as the line is built from the kind found and not from the one
    // expected.
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(production::failure_line(kind, c.step), c.line);
  }
}

// Checks rules that hold across lines instead of exact texts, over every pairing of the kinds and
// steps listed here: 11 kinds by 5 steps, 55 lines. Some pairs are absent from the table above,
// such as ReadProtected while writing, and failure_line has to word those too.
TEST(FailureText, OnlyTheChipsOwnRefusalSaysItMayBeProtected) {
  // The array takes its size from the list, so the count compared at the end follows when a kind
  // is added.
  const FailureKind kinds[] = {
      FailureKind::PortLost,     FailureKind::PortStalled,   FailureKind::PortUnopenable,
      FailureKind::NoBootloader, FailureKind::NoAnswer,      FailureKind::Refused,
      FailureKind::Garbled,      FailureKind::ReadProtected, FailureKind::SizeUnreadable,
      FailureKind::NotOffered,   FailureKind::Internal};
  const UpdateStep steps[] = {UpdateStep::OpeningBootloader, UpdateStep::Erasing,
                              UpdateStep::Writing, UpdateStep::Verifying, UpdateStep::Repairing};
  for (const UpdateStep step : steps) {
    // A fresh set for each step. Kept across steps it would outgrow the number of kinds, since the
    // same kind reads differently while erasing and while writing.
    std::set<std::string> lines;
    for (const FailureKind kind : kinds) {
      const std::string line = production::failure_line(kind, step);
      SCOPED_TRACE(line);
      // Comparing two truth values checks both directions: the ReadProtected line must have the
      // word, and every other line must lack it. "remove the protection" does not contain
      // "protected", so the match has to come from "read-protected".
      EXPECT_EQ(line.find("protected") != std::string::npos, kind == FailureKind::ReadProtected);
      // Our own words: one spelling, and no exception's description.
      EXPECT_EQ(line.find("bootloader"), std::string::npos);
      EXPECT_EQ(line.find("Exception"), std::string::npos);
      // The search is case-sensitive: it catches a class name such as SerialError, but lets
      // through the plain "an error of this program" in the Internal line.
      EXPECT_EQ(line.find("Error"), std::string::npos);
      // A set drops duplicates, so two kinds with the same text at this step would leave 10 lines
      // for 11 kinds.
      lines.insert(line);
    }
    // Every kind reads differently.
    EXPECT_EQ(lines.size(), std::size(kinds));
  }
}

}  // namespace
