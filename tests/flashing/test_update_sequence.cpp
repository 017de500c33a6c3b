// The update's decisions without workers or threads: the lines and commands
// that follow each event, the repair verdicts, the give-up count and the
// hand-over of the keep-settings choice.
#include <gtest/gtest.h>

#include "flashing/update_sequence.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

namespace {

using flashing::RepairVerdict;
using flashing::UpdateAction;
using flashing::UpdateActions;
using flashing::UpdateOutcome;
using flashing::UpdateSequence;
using flashing::UpdateStep;
using Kind = UpdateAction::Kind;

// Expected actions are built as whole values: kind, text, page list, and a bool that is true in
// these tests only for KeepSettings with the settings kept. This helper fills the text only, for
// plain log lines.
UpdateAction line(const std::string& text) { return {Kind::Log, text, {}, false}; }
// For commands that need neither text nor pages. Repair, KeepSettings and ConnectionLost carry
// data, so the tests spell those out in braces.
UpdateAction cmd(Kind kind) { return {kind, {}, {}, false}; }

// Drives a sequence to the state where the verification has been queued.
void run_to_verify(UpdateSequence& seq) {
  // The returned actions are dropped on purpose: the sequence only says what should be done next
  // and runs none of it, so the test plays the workers and posts their events itself. The order
  // matters, as each event is the answer to the command queued by the one before.
  seq.update_firmware();
  seq.programming_mode_entered("Switched to firmware flashing mode.");
  seq.flash_connection_state(true, "Connection to boot-loader established.");
  seq.erase_update(true);
  seq.write_update(true);
  // A failed ASSERT leaves only this helper, not the test that called it; the caller goes on with
  // a sequence in the wrong step, so the first failure reported is the one to read.
  ASSERT_EQ(seq.step(), UpdateStep::Verifying);
}

// Walks the whole road once and compares the complete action list after each event, so a missing,
// extra or reordered line or command fails the test.
TEST(UpdateSequence, GoodUpdateGivesTheWindowsLinesAndCommandsInOrder) {
  // The count of failed verifications belongs to the caller and the sequence raises it through a
  // reference. The variable must therefore outlive the sequence.
  int errors = 0;
  UpdateSequence seq(errors, true);
  EXPECT_EQ(seq.update_firmware(), (UpdateActions{line("Switching to firmware flashing mode..."),
                                                  cmd(Kind::SetProgrammingMode)}));
  EXPECT_EQ(seq.programming_mode_entered("Switched to firmware flashing mode."),
            (UpdateActions{line("Switched to firmware flashing mode."), cmd(Kind::CloseDeviceLink),
                           line("Connecting to boot-loader..."), cmd(Kind::OpenBootloader)}));
  // The unit is already in its boot loader here, but the old firmware is still whole: the flag
  // follows the erase, not the mode switch.
  EXPECT_FALSE(seq.flash_touched());
  // KeepSettings carries the constructor's second argument and stands before Erase, so the choice
  // is handed over before anything is erased.
  EXPECT_EQ(seq.flash_connection_state(true, "Connection to boot-loader established."),
            (UpdateActions{line("Connection to boot-loader established."),
                           line(flashing::UPDATE_WARNING_TEXT),
                           {Kind::KeepSettings, {}, {}, true},
                           line("Erasing firmware flash..."),
                           cmd(Kind::Erase)}));
  // The flag is set as soon as the erase is queued, not when it finishes, because a link lost
  // halfway through already leaves the unit without a whole program.
  EXPECT_TRUE(seq.flash_touched());
  // Progress events before the last change nothing.
  EXPECT_TRUE(seq.erase_update(false).empty());
  // True marks the last progress event of a phase. Only that one moves on to the next phase and
  // queues its command.
  EXPECT_EQ(seq.erase_update(true),
            (UpdateActions{line("Erasing firmware flash finished."),
                           line("Writing firmware into flash..."), cmd(Kind::Write)}));
  EXPECT_TRUE(seq.write_update(false).empty());
  EXPECT_EQ(seq.write_update(true),
            (UpdateActions{line("Writing firmware into flash finished."),
                           line("Verifying firmware..."), cmd(Kind::Verify)}));
  // With a good result the third argument, the repair verdict, plays no part: false would
  // otherwise mean that nothing can be done. The boot-loader link is closed before the
  // reconnection because both use the same port.
  EXPECT_EQ(seq.verify_finished("Verification OK.", true, false),
            (UpdateActions{line("Verification OK."), line(flashing::UPDATE_SUCCESS_TEXT),
                           cmd(Kind::CloseBootloader), cmd(Kind::Reconnect)}));
  // A good verification is not yet a success. The outcome stays Running until the new firmware has
  // answered.
  EXPECT_EQ(seq.step(), UpdateStep::Reconnecting);
  // The boot-loader link closing after success is no failure.
  EXPECT_EQ(seq.flash_connection_state(false, "Connection closed."),
            (UpdateActions{{Kind::ConnectionLost, "Connection closed.", {}, false}}));
  EXPECT_EQ(seq.outcome(), UpdateOutcome::Running);
  // No target was set, so a plain answer is enough here; type and version are not compared.
  seq.reconnection_state(true, "Connection established to device on port P.");
  EXPECT_EQ(seq.outcome(), UpdateOutcome::Succeeded);
  // Verifications counts the good one too, while the caller's count rises on failures only, so the
  // two differ after a clean run.
  EXPECT_EQ(seq.verifications(), 1);
  EXPECT_EQ(errors, 0);
}

// What one failed verification leads to, by the worker's verdict.
TEST(UpdateSequence, FailedVerificationFollowsTheVerdict) {
  // The verdict holds either a page list or a bool. A list means rewrite these pages, true means
  // start again from the erase, and false means there is nothing left to try.
  struct Case {
    const char* name;
    RepairVerdict verdict;
    UpdateActions expected;
    UpdateStep step;
    UpdateOutcome outcome;
  };
  const std::string failed = flashing::VERIFICATION_FAILED_TEXT;
  // The pages 2 and 5 must reach the Repair command unchanged. The last case queues no command at
  // all, not even CloseBootloader, which is why its step is Stalled and not Closing.
  const std::vector<Case> cases{
      {"pages",
       std::vector<int>{2, 5},
       {line("Verification ERROR."),
        line(failed),
        line("Trying to repair errors..."),
        {Kind::Repair, {}, {2, 5}, false}},
       UpdateStep::Repairing,
       UpdateOutcome::Running},
      {"repeat",
       true,
       {line("Verification ERROR."), line(failed), line("Repeating..."),
        line("Erasing firmware flash..."), cmd(Kind::Erase)},
       UpdateStep::Erasing,
       UpdateOutcome::Running},
      {"nothing",
       false,
       {line("Verification ERROR."), line(failed)},
       UpdateStep::Stalled,
       UpdateOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new count for each case keeps the failures of earlier cases from adding up towards the
    // give-up limit.
    int errors = 0;
    UpdateSequence seq(errors, false);
    run_to_verify(seq);
    EXPECT_EQ(seq.verify_finished("Verification ERROR.", false, c.verdict), c.expected);
    EXPECT_EQ(seq.step(), c.step);
    EXPECT_EQ(seq.outcome(), c.outcome);
    // One failed verification counts once, whichever verdict came with it.
    EXPECT_EQ(errors, 1);
  }
}

// A finished repair proves nothing about the flash by itself, so the sequence goes back to Verify
// instead of straight to the reconnection.
TEST(UpdateSequence, RepairIsAlwaysFollowedByAVerification) {
  int errors = 0;
  UpdateSequence seq(errors, false);
  run_to_verify(seq);
  // Page 0 is a real page: a list holding only 0 has to be taken as a repair, not as the verdict
  // false.
  seq.verify_finished("Verification ERROR.", false, std::vector<int>{0});
  EXPECT_EQ(seq.repair_finished(),
            (UpdateActions{line("Verifying firmware..."), cmd(Kind::Verify)}));
  seq.verify_finished("Verification OK.", true, false);
  // The two verifications are the failed one after the write and the good one after the repair.
  EXPECT_EQ(seq.repairs(), 1);
  EXPECT_EQ(seq.verifications(), 2);
}

// The give-up rule counts failed verifications in the count it was given: a
// window's lifetime count starts where earlier updates left it.
TEST(UpdateSequence, GivesUpAtTheFifthFailedVerificationOfTheCount) {
  // The two numbers add up to five while the count is still below the limit: with 2 earlier errors
  // the third failure makes 5. A count already past it, such as 7, gives up at the next failure,
  // so the rule must be "five or more" and not "exactly five".
  struct Case {
    int errorsBefore;
    int failuresUntilGiveUp;
  };
  for (const Case c : {Case{0, 5}, Case{2, 3}, Case{4, 1}, Case{7, 1}}) {
    SCOPED_TRACE(c.errorsBefore);
    int errors = c.errorsBefore;
    UpdateSequence seq(errors, false);
    run_to_verify(seq);
    // Runs one time less than the failures needed. For {0, 5} that is four rounds of failure and
    // repair; for {4, 1} and {7, 1} the body is skipped and the first failure is the last.
    for (int i = 1; i < c.failuresUntilGiveUp; ++i) {
      seq.verify_finished("Verification ERROR.", false, std::vector<int>{1});
      ASSERT_EQ(seq.step(), UpdateStep::Repairing);
      seq.repair_finished();
    }
    // The verdict still offers page 1 for repair, but the limit goes first: the expected list has
    // no Repair and closes the link instead.
    const auto actions = seq.verify_finished("Verification ERROR.", false, std::vector<int>{1});
    EXPECT_EQ(actions,
              (UpdateActions{line("Verification ERROR."), line(flashing::VERIFICATION_FAILED_TEXT),
                             line(flashing::GIVE_UP_TEXT),
                             line("The update stopped while verifying: the device has no "
                                  "complete firmware now. Press Connect, then Update Firmware, "
                                  "to write it again."),
                             cmd(Kind::CloseBootloader)}));
    // The step itself has moved on to Closing, so the place where the update stopped is kept apart
    // from it.
    EXPECT_EQ(seq.failed_step(), UpdateStep::Verifying);
    EXPECT_EQ(seq.outcome(), UpdateOutcome::Failed);
    EXPECT_EQ(seq.failure(), flashing::GIVE_UP_TEXT);
    // The outcome is known already, but the sequence still waits for the link to report its close
    // before it counts as ended.
    EXPECT_EQ(seq.step(), UpdateStep::Closing);
    // Its "Connection closed." ends it without changing the reason.
    seq.flash_connection_state(false, "Connection closed.");
    EXPECT_EQ(seq.step(), UpdateStep::Ended);
    EXPECT_EQ(seq.failure(), flashing::GIVE_UP_TEXT);
    // Only this sequence's own verifications are counted; the errors brought in from earlier
    // updates do not show here.
    EXPECT_EQ(seq.verifications(), c.failuresUntilGiveUp);
  }
}

// The boot-loader link going down before success is the failure, with the
// worker's line as its reason.
TEST(UpdateSequence, LinkDownBeforeSuccessFailsWithTheWorkersLine) {
  // Each further event moves the update one phase on, so the number fixes both the step in which
  // the link goes down and whether the flash was touched by then.
  struct Case {
    int eventsBefore;  // how far the update got
    std::string message;
    bool touched;
    std::optional<UpdateStep> failedStep;  // and the next-step line after the worker's
  };
  // With 0 events the link never came up, the old firmware is whole and no step is blamed. With 1,
  // 2 and 3 the update is erasing, writing and verifying when the line arrives.
  const std::vector<Case> cases{
      {0, "Could not connect to the bootloader: NoAnswerException('No answer.',)", false,
       std::nullopt},
      {1, "Error: NoAnswerException('No answer.',)", true, UpdateStep::Erasing},
      {2, "Error: NoAckException('No ACK.',)", true, UpdateStep::Writing},
      {3, "Error: SerialException('gone',)", true, UpdateStep::Verifying},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    int errors = 0;
    UpdateSequence seq(errors, false);
    seq.update_firmware();
    seq.programming_mode_entered("Switched to firmware flashing mode.");
    // These build on each other: a case with 3 passes through all of them, since a write cannot
    // finish in a sequence that has not seen the erase finish.
    if (c.eventsBefore >= 1)
      seq.flash_connection_state(true, "Connection to boot-loader established.");
    if (c.eventsBefore >= 2) seq.erase_update(true);
    if (c.eventsBefore >= 3) seq.write_update(true);
    // The worker's line travels in the ConnectionLost action and is not logged a second time. The
    // advice to write the firmware again follows only when a step was stopped, that is, once the
    // flash was touched.
    UpdateActions expected{{Kind::ConnectionLost, c.message, {}, false}};
    if (c.failedStep) expected.push_back(line(flashing::stopped_line(*c.failedStep)));
    EXPECT_EQ(seq.flash_connection_state(false, c.message), expected);
    EXPECT_EQ(seq.failed_step(), c.failedStep);
    EXPECT_EQ(seq.outcome(), UpdateOutcome::Failed);
    // The reason is the worker's line alone, without the advice that follows it in the actions.
    EXPECT_EQ(seq.failure(), c.message);
    EXPECT_EQ(seq.step(), UpdateStep::Ended);
    EXPECT_EQ(seq.flash_touched(), c.touched);
  }
}

// Pins the full sentence for one step; the give-up test above spells out the same sentence for
// Verifying, so only the word for the step may differ.
TEST(UpdateSequence, NextStepLineNamesTheStep) {
  EXPECT_EQ(flashing::stopped_line(UpdateStep::Writing),
            "The update stopped while writing: the device has no complete firmware now. Press "
            "Connect, then Update Firmware, to write it again.");
}

// An image longer than its space is refused once the boot loader has told
// the chip's size, before the erase, when the cut part holds program bytes;
// the device is started again and the link closed. Cut erased bytes are fine.
TEST(UpdateSequence, CutImageIsRefusedBeforeTheErase) {
  // The flash has 32 pages of 1 KiB. With the settings kept, the last 8 are out of reach and 24576
  // of the 32768 bytes are left for the image.
  constexpr long long FLASH = 32 * 1024, PAGE = 1024;
  struct Case {
    const char* name;
    bool keep;
    std::size_t size;
    bool ffTail;  // the part past the space is all 0xFF
    // The bytes beyond the space, or no value when the update may go on. An image of 32768 bytes
    // against a space of 24576 loses 8192; one of 32769 against the whole flash loses 1.
    std::optional<std::size_t> lost;
  };
  const Case cases[] = {
      {"fits the flash", false, FLASH, false, std::nullopt},
      {"fits the space left by the settings", true, FLASH - 8 * PAGE, false, std::nullopt},
      {"8 KiB into the kept settings", true, FLASH, false, 8 * PAGE},
      {"one byte past the flash", false, FLASH + 1, false, 1},
      {"into the settings, padded with 0xFF", true, FLASH, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked out here on its own, so the test does not take the limit from the code it checks.
    const long long space = c.keep ? FLASH - 8 * PAGE : FLASH;
    std::vector<std::uint8_t> image(c.size, 0x5A);
    // The lower of space and size keeps the start of the fill inside the image. The type is named
    // because the two values have different integer types, which std::min would not accept
    // together.
    if (c.ffTail) std::fill(image.begin() + std::min<long long>(space, c.size), image.end(), 0xFF);
    int errors = 0;
    UpdateSequence seq(errors, c.keep, image);
    seq.update_firmware();
    seq.programming_mode_entered("Switched to firmware flashing mode.");
    // The sizes are known only now, from the boot loader, so this is the earliest event at which
    // the length can be judged.
    const auto actions =
        seq.flash_connection_state(true, "Connection to boot-loader established.", FLASH, PAGE);
    // An accepted image goes straight on to the erase; the refusal checks below do not apply to
    // it.
    if (!c.lost) {
      EXPECT_EQ(seq.step(), UpdateStep::Erasing);
      EXPECT_EQ(actions.back(), cmd(Kind::Erase));
      continue;
    }
    const std::string refusal =
        "The firmware image is longer than the space for it on this device: the last " +
        std::to_string(*c.lost) +
        " bytes would not be written. Nothing was erased; the device keeps its firmware.";
    // StartApplication has to come before CloseBootloader, as the boot loader takes the start
    // command over the link that is then closed. The warning text and KeepSettings are absent
    // because the update is already over.
    EXPECT_EQ(actions, (UpdateActions{line("Connection to boot-loader established."), line(refusal),
                                      cmd(Kind::StartApplication), cmd(Kind::CloseBootloader)}));
    EXPECT_FALSE(seq.flash_touched());
    // The update counts as failed from the refusal on, before the link has reported its close.
    EXPECT_EQ(seq.outcome(), UpdateOutcome::Failed);
    EXPECT_EQ(seq.failure(), refusal);
    // No flash step had begun, so none is named and no "stopped while" line may appear: the device
    // still has its firmware.
    EXPECT_EQ(seq.failed_step(), std::nullopt);
    // The closing returns the window to Idle and ends the update.
    EXPECT_EQ(seq.flash_connection_state(false, "Connection closed."),
              (UpdateActions{{Kind::ConnectionLost, "Connection closed.", {}, false}}));
    EXPECT_EQ(seq.step(), UpdateStep::Ended);
    // "Connection closed." is the later message and must not replace the reason given first.
    EXPECT_EQ(seq.failure(), refusal);
  }
}

// bootloader_found stands in for both update_firmware and programming_mode_entered: the unit is in
// its boot loader already, so there is no mode to switch and no device link to close.
TEST(UpdateSequence, RecoveryStartsAtTheBootLoaderAndKeepsTheChoice) {
  int errors = 0;
  UpdateSequence seq(errors, false);
  EXPECT_EQ(seq.bootloader_found(),
            (UpdateActions{line("Connecting to boot-loader..."), cmd(Kind::OpenBootloader)}));
  const auto actions = seq.flash_connection_state(true, "Connection to boot-loader established.");
  // Guards the index below; with a shorter list actions[2] would read past its end.
  ASSERT_GE(actions.size(), 3u);
  // The third action, after the two log lines. The flag is false here and true in the good update
  // above, as each constructor was told, so it is not a fixed value.
  EXPECT_EQ(actions[2], (UpdateAction{Kind::KeepSettings, {}, {}, false}));
}

// The flash was verified, yet the update fails: firmware that does not answer is no success, and
// the reason is the device link's line, not one from the boot loader.
TEST(UpdateSequence, NoAnswerAfterSuccessFailsWithTheDevicesLine) {
  int errors = 0;
  UpdateSequence seq(errors, false);
  run_to_verify(seq);
  seq.verify_finished("Verification OK.", true, false);
  seq.reconnection_state(false, "Could not connect to device on port P.");
  EXPECT_EQ(seq.outcome(), UpdateOutcome::Failed);
  EXPECT_EQ(seq.failure(), "Could not connect to device on port P.");
}

// The boot-loader link may report its close only after the new firmware has
// answered: the update stays a success, and the front end is only told the
// line, not sent back to idle.
TEST(UpdateSequence, LateCloseAfterAGoodReconnectionChangesNothing) {
  // The same close event gives ConnectionLost while the reconnection is still awaited, as in the
  // good update above. Here the sequence has ended, and sending ConnectionLost would take the
  // front end away from a device that is connected.
  int errors = 0;
  UpdateSequence seq(errors, false);
  run_to_verify(seq);
  seq.verify_finished("Verification OK.", true, false);
  seq.reconnection_state(true, "Connection established to device on port P.");
  ASSERT_EQ(seq.outcome(), UpdateOutcome::Succeeded);
  EXPECT_EQ(seq.flash_connection_state(false, "Connection closed."),
            (UpdateActions{line("Connection closed.")}));
  EXPECT_EQ(seq.outcome(), UpdateOutcome::Succeeded);
  // An empty failure text goes with success; the closing line must not be stored as a reason.
  EXPECT_EQ(seq.failure(), "");
  EXPECT_EQ(seq.step(), UpdateStep::Ended);
}

// The decision returns the refusal line, or no value when the update may go on. A missing image
// list means any type fits, and a missing device type means the device told none.
TEST(DeviceTypeDecision, TheSignedTypesAgainstTheDevice) {
  using Types = std::optional<std::vector<int>>;
  // A device without a type is refused only when the image lists types. "Type listed last" makes
  // sure that the whole list is searched and not only its first entry.
  const struct {
    const char* name;
    Types image;
    std::optional<int> device;
    std::optional<std::string> line;
  } cases[] = {
      {"type listed", std::vector<int>{12, 13}, 12, std::nullopt},
      {"type listed last", std::vector<int>{12, 13}, 13, std::nullopt},
      {"no device-types: any type", std::nullopt, 12, std::nullopt},
      {"no device-types, type unknown", std::nullopt, std::nullopt, std::nullopt},
      {"other type", std::vector<int>{13}, 12,
       "This firmware is for device type 13; the device on port P is of type 12."},
      {"other type, two listed", std::vector<int>{13, 14}, 12,
       "This firmware is for device types 13, 14; the device on port P is of type 12."},
      {"device without a type", std::vector<int>{13}, std::nullopt,
       "This firmware is for device type 13; the device on port P did not tell its type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flashing::device_type_refusal(c.image, c.device, "P"), c.line);
  }
}

// This is a note and not a refusal, and it appears only when there is something to check: an image
// without a type list gives none.
TEST(DeviceTypeDecision, BootLoaderCannotBeAsked) {
  EXPECT_EQ(flashing::bootloader_type_note(std::vector<int>{13}),
            "The device type cannot be checked in the boot loader.");
  EXPECT_EQ(flashing::bootloader_type_note(std::nullopt), std::nullopt);
}

// One type takes the singular and more take the plural, joined by commas; the refusal lines above
// use the same wording.
TEST(DeviceTypeDecision, OneTypeOrSeveral) {
  EXPECT_EQ(flashing::device_types_text({12}), "device type 12");
  EXPECT_EQ(flashing::device_types_text({12, 13}), "device types 12, 13");
  EXPECT_EQ(flashing::device_types_text({12, 13, 14}), "device types 12, 13, 14");
}

// A unit found in its boot loader, and a type stated for the run.
TEST(DeviceTypeDecision, BootLoaderUnitsNeedAStatedType) {
  using Types = std::optional<std::vector<int>>;
  // Expected when the image lists types and no type was stated, since nothing can then show
  // whether the two fit.
  const std::string refusal =
      "The device type of the unit on port P cannot be read in its boot loader; give "
      "--device-type N to update it.";
  // Two separate questions: unitLine asks only whether a type was needed and given, givenLine
  // whether the given one fits. So an image for 12 with 13 given passes the first and is refused
  // by the second.
  const struct {
    const char* name;
    Types image;
    std::optional<int> given;
    std::optional<std::string> unitLine;   // bootloader_unit_refusal
    std::optional<std::string> givenLine;  // given_type_refusal, when a type is given
  } cases[] = {
      {"image for any type, none given", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"image for any type, 13 given", std::nullopt, 13, std::nullopt, std::nullopt},
      {"image for 12, none given", std::vector<int>{12}, std::nullopt, refusal, std::nullopt},
      {"image for 12, 12 given", std::vector<int>{12}, 12, std::nullopt, std::nullopt},
      {"image for 12, 13 given", std::vector<int>{12}, 13, std::nullopt,
       "--device-type 13 does not fit this firmware: it is for device type 12."},
      {"image for 12 and 14, 13 given", std::vector<int>{12, 14}, 13, std::nullopt,
       "--device-type 13 does not fit this firmware: it is for device types 12, 14."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flashing::bootloader_unit_refusal(c.image, c.given, "P"), c.unitLine);
    // The second question exists only when a type was given; reading an empty optional here would
    // be undefined.
    if (c.given) {
      EXPECT_EQ(flashing::given_type_refusal(c.image, *c.given), c.givenLine);
    }
  }
}

// Works like the device types, but the numbers are printed in hexadecimal and the text says
// "chips" even for a single one. A chip that was not told is refused as soon as the image lists
// chips.
TEST(ChipDecision, TheReleasesChipsAgainstTheBootLoadersId) {
  using Chips = std::optional<std::vector<int>>;
  const struct {
    const char* name;
    Chips image;
    std::optional<int> chip;
    std::optional<std::string> line;
  } cases[] = {
      {"no chip-ids: any chip", std::nullopt, 0x410, std::nullopt},
      {"chip listed", std::vector<int>{0x410, 0x432}, 0x432, std::nullopt},
      {"other chip", std::vector<int>{0x432}, 0x410,
       "This firmware is for chips 0x432; the device on port P has chip 0x410. Nothing was "
       "erased."},
      {"other chip, two listed", std::vector<int>{0x432, 0x414}, 0x410,
       "This firmware is for chips 0x432, 0x414; the device on port P has chip 0x410. Nothing "
       "was erased."},
      {"chip not told", std::vector<int>{0x432}, std::nullopt,
       "This firmware is for chips 0x432; the device on port P did not tell its chip. Nothing "
       "was erased."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flashing::chip_refusal(c.image, c.chip, "P"), c.line);
  }
}

// The chip is compared right after the link is up, before the erase: the
// normal path starts the old firmware again, a unit found in its boot loader
// stays there; either way the link closes and the update has failed.
TEST(ChipDecision, OtherChipStopsTheUpdateBeforeTheErase) {
  const std::string refusal =
      "This firmware is for chips 0x432; the device on port P has chip 0x410. Nothing was erased.";
  const std::string established = "Connection to boot-loader established.";
  // The lists differ in one command: StartApplication is expected only where the sequence itself
  // took the unit out of its running firmware.
  const struct {
    const char* name;
    bool recovery;
    std::optional<std::vector<int>> chips;
    int chip;
    UpdateActions expected;
  } cases[] = {
      {"normal path, other chip",
       false,
       std::vector<int>{0x432},
       0x410,
       {line(established), line(refusal), cmd(Kind::StartApplication), cmd(Kind::CloseBootloader)}},
      {"recovery, other chip",
       true,
       std::vector<int>{0x432},
       0x410,
       {line(established), line(refusal), cmd(Kind::CloseBootloader)}},
      {"normal path, chip listed",
       false,
       std::vector<int>{0x410, 0x432},
       0x410,
       {line(established),
        line(flashing::UPDATE_WARNING_TEXT),
        {Kind::KeepSettings, {}, {}, false},
        line("Erasing firmware flash..."),
        cmd(Kind::Erase)}},
      {"recovery, no chip-ids",
       true,
       std::nullopt,
       0x410,
       {line(established),
        line(flashing::UPDATE_WARNING_TEXT),
        {Kind::KeepSettings, {}, {}, false},
        line("Erasing firmware flash..."),
        cmd(Kind::Erase)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int errors = 0;
    UpdateSequence seq(errors, false);
    // The target holds the port for the texts, then types and chips. It has to be set before the
    // link comes up, because the comparison happens in that event.
    seq.set_target({"P", std::nullopt, c.chips});
    if (c.recovery) {
      seq.bootloader_found();
    } else {
      seq.update_firmware();
      seq.programming_mode_entered("Switched to firmware flashing mode.");
    }
    // The sequence was given no image, so its length cannot be what stops the update; only the
    // chip id decides.
    EXPECT_EQ(seq.flash_connection_state(true, established, 64 * 1024, 1024, c.chip), c.expected);
    // Read off the list length: a refusal expects 3 or 4 actions and an accepted chip 5. A new
    // case with other lengths needs this condition changed too.
    const bool refused = c.expected.size() < 5;
    EXPECT_EQ(seq.flash_touched(), !refused);
    if (!refused) continue;
    EXPECT_EQ(seq.outcome(), UpdateOutcome::Failed);
    EXPECT_EQ(seq.failure(), refusal);
    // As with the image that is too long, the refusal comes before any flash step, so no step is
    // named.
    EXPECT_EQ(seq.failed_step(), std::nullopt);
    EXPECT_EQ(seq.flash_connection_state(false, "Connection closed."),
              (UpdateActions{{Kind::ConnectionLost, "Connection closed.", {}, false}}));
    EXPECT_EQ(seq.step(), UpdateStep::Ended);
    EXPECT_EQ(seq.failure(), refusal);
  }
}

// The identity read after the update must show a type the update was for; a
// unit that tells none is logged and not failed.
TEST(TypeAfterUpdate, TheReconnectedDeviceMustShowATypeOfTheImage) {
  using Types = std::optional<std::vector<int>>;
  const std::string noType =
      "The device on port P did not tell its type after the update; its type is not checked.";
  // A line and a failure are separate results: a device that tells no type gets a line and still
  // succeeds, while a wrong type gets a line and fails.
  const struct {
    const char* name;
    Types types;
    std::optional<int> device;
    std::optional<std::string> line;
    UpdateOutcome outcome;
  } cases[] = {
      {"image for any type", std::nullopt, 12, std::nullopt, UpdateOutcome::Succeeded},
      {"type listed", std::vector<int>{12, 13}, 13, std::nullopt, UpdateOutcome::Succeeded},
      {"other type", std::vector<int>{13}, 12,
       "The device on port P reports type 12, but this firmware is for device type 13. Write "
       "the firmware for type 12 to it.",
       UpdateOutcome::Failed},
      {"other type, several listed", std::vector<int>{13, 14}, 12,
       "The device on port P reports type 12, but this firmware is for device types 13, 14. "
       "Write the firmware for type 12 to it.",
       UpdateOutcome::Failed},
      {"no type told", std::vector<int>{13}, std::nullopt, noType, UpdateOutcome::Succeeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decision is checked by itself first and then through a whole update, so a wrong text can
    // be told apart from a wrong use of it.
    const auto verdict = flashing::type_after_update(c.types, c.device, "P");
    EXPECT_EQ(verdict.line, c.line);
    EXPECT_EQ(verdict.fails, c.outcome == UpdateOutcome::Failed);

    int errors = 0;
    UpdateSequence seq(errors, false);
    seq.set_target({"P", c.types, std::nullopt});
    run_to_verify(seq);
    seq.verify_finished("Verification OK.", true, false);
    const auto actions =
        seq.reconnection_state(true, "Connection established to device on port P.", c.device);
    // The line is the only action expected. Even for a wrong type nothing is queued, neither a new
    // erase nor another reconnection.
    EXPECT_EQ(actions, c.line ? UpdateActions{line(*c.line)} : UpdateActions{});
    EXPECT_EQ(seq.outcome(), c.outcome);
    EXPECT_EQ(seq.step(), UpdateStep::Ended);
    // Reading the line is valid here because each case that fails has one.
    EXPECT_EQ(seq.failure(), c.outcome == UpdateOutcome::Failed ? *c.line : "");
    // The type line is no failure in the flash: the unit holds a whole program.
    EXPECT_EQ(seq.failed_step(), std::nullopt);
  }
  // No answer after the update stays the device's own failure.
  int errors = 0;
  UpdateSequence seq(errors, false);
  seq.set_target({"P", std::vector<int>{13}, std::nullopt});
  run_to_verify(seq);
  seq.verify_finished("Verification OK.", true, false);
  // Without a connection the missing type says nothing about the unit, so the note about an untold
  // type must not appear, although the target lists types.
  EXPECT_TRUE(seq.reconnection_state(false, "No answer.", std::nullopt).empty());
  EXPECT_EQ(seq.failure(), "No answer.");
}

// A release older than the unit's firmware: refused by a production run
// unless allowed, asked about by the window; unknown versions and equal ones
// are no downgrade.
TEST(DowngradeDecision, TheReleasesVersionAgainstTheUnits) {
  // Version 0 against 65535 checks that 0 is taken as a real version and not as an unknown one.
  // Equal versions are no downgrade, so the same release can be installed again.
  const struct {
    std::optional<int> release, unit;
    bool older;
  } cases[] = {
      {103, 104, true},
      {0, 65535, true},
      {104, 104, false},
      {105, 104, false},
      {std::nullopt, 104, false},
      {104, std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("release " + (c.release ? std::to_string(*c.release) : "unnamed") + ", unit " +
                 (c.unit ? std::to_string(*c.unit) : "unknown"));
    const auto older = flashing::downgrade_of(c.release, c.unit);
    ASSERT_EQ(older.has_value(), c.older);
    // With the permission given the refusal is silent in all cases, also for a real downgrade.
    EXPECT_EQ(flashing::downgrade_refusal(c.release, c.unit, true), std::nullopt);
    const auto refusal = flashing::downgrade_refusal(c.release, c.unit, false);
    if (!c.older) {
      EXPECT_EQ(refusal, std::nullopt);
      continue;
    }
    // Both versions are present from here on, since a downgrade is found only when both are known.
    const std::string n = std::to_string(*c.release), m = std::to_string(*c.unit);
    EXPECT_EQ(refusal, "This firmware is older than the one on the unit: software version " + n +
                           ", the unit has " + m + ".");
    // The question and the allowed line take the result of downgrade_of, not the two optionals, so
    // they can be built only after a downgrade was found.
    EXPECT_EQ(flashing::downgrade_question(*older), "This firmware (software version " + n +
                                                        ") is older than the one on the device (" +
                                                        m + "). Install it anyway?");
    EXPECT_EQ(flashing::downgrade_allowed_line(*older),
              "Installing older firmware as allowed: software version " + n + " over " + m + ".");
  }
}

// The version the unit reports after the update proves which release runs:
// the update fails on any other, and on none, with its line, after the
// type's line when that fails too.
TEST(SoftwareVersionAfterUpdate, TheUnitMustReportTheReleasesVersion) {
  const std::string wrongType =
      "The device on port P reports type 12, but this firmware is for device type 13. Write "
      "the firmware for type 12 to it.";
  // The versions must be equal: 105 fails against a release of 104 just as 103 does. A release
  // that names no version accepts what the unit reports.
  const struct {
    const char* name;
    std::optional<int> release, reported;
    std::optional<std::vector<int>> types;
    std::vector<std::string> lines;  // empty: succeeds
  } cases[] = {
      {"equal", 104, 104, std::nullopt, {}},
      {"release names none", std::nullopt, 103, std::nullopt, {}},
      {"different",
       104,
       103,
       std::nullopt,
       {"The unit reports software version 103 after the update; the release says 104.",
        flashing::NOT_THE_RELEASE_TEXT}},
      {"higher than the release",
       104,
       105,
       std::nullopt,
       {"The unit reports software version 105 after the update; the release says 104.",
        flashing::NOT_THE_RELEASE_TEXT}},
      {"none reported",
       104,
       std::nullopt,
       std::nullopt,
       {"The unit reports no software version after the update; the release says 104.",
        flashing::NOT_THE_RELEASE_TEXT}},
      {"type and version wrong",
       104,
       103,
       std::vector<int>{13},
       {wrongType, "The unit reports software version 103 after the update; the release says 104.",
        flashing::NOT_THE_RELEASE_TEXT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int errors = 0;
    UpdateSequence seq(errors, false);
    // The fourth member of the target is the release's version; left out, as in the tests above,
    // it turns this check off.
    seq.set_target({"P", c.types, std::nullopt, c.release});
    run_to_verify(seq);
    seq.verify_finished("Verification OK.", true, false);
    const auto actions =
        seq.reconnection_state(true, "Connection established to device on port P.", 12, c.reported);
    UpdateActions expected;
    for (const auto& text : c.lines) expected.push_back(line(text));
    EXPECT_EQ(actions, expected);
    EXPECT_EQ(seq.step(), UpdateStep::Ended);
    EXPECT_EQ(seq.outcome(), c.lines.empty() ? UpdateOutcome::Succeeded : UpdateOutcome::Failed);
    // The first reason stands in the record.
    EXPECT_EQ(seq.failure(), c.lines.empty() ? "" : c.lines[0]);
    // The flash was verified before the version was read, so the failure is not put down to a
    // flash step.
    EXPECT_EQ(seq.failed_step(), std::nullopt);
    // Comparing the optionals counts a missing report as different from 104, so the result is
    // present for it, but not when the release is unnamed.
    EXPECT_EQ(flashing::software_version_after_update(c.release, c.reported).has_value(),
              c.release && c.reported != c.release);
  }
}

// A storm of worker events in any order and with any arguments, late,
// repeated or out of step, as far as the workers can post them: the flash
// worker's only once its link was asked for, the programming-mode message
// once after the switch was asked, the reconnection's once it was asked
// for. Invariants:
// - an outcome, once reached, never changes, and the first failure stands;
// - the flash, once touched, stays touched;
// - nothing is queued on the flash (erase, write, verify, repair) once the
//   outcome is known;
// - success needs a good verification and a reconnection that answered with
//   the release's software version (when it names one) and a type of the
//   target's (when it names any and the device told one).
TEST(UpdateSequenceStorm, OutcomesStandAndSuccessNeedsTheReleasesVersion) {
  // The storm ends after 3 seconds or 20000 seeds, whichever comes first, so the number of runs
  // depends on the machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  const std::optional<int> versions[] = {std::nullopt, 103, 104, 105};
  const std::optional<int> types[] = {std::nullopt, 12, 13};
  int runs = 0, successes = 0, failures = 0;
  for (unsigned seed = 1; std::chrono::steady_clock::now() < deadline && seed <= 20000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // One generator per seed drives every choice of a run, so the seed in the trace is enough to
    // replay a failing run in the same build.
    std::mt19937 random(seed);
    // Gives a number from 0 to n - 1.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Starting at 0 to 2 errors, the give-up rule is reached after five to three failed
    // verifications, well within the 40 steps of a run.
    int errors = pick(3);
    // 64 bytes fit the 32 KiB flash reported below even with eight pages kept, and the target
    // lists no chips, so neither refusal before the erase cuts the runs short.
    UpdateSequence seq(errors, pick(2) == 1, std::vector<std::uint8_t>(64, 0x11));
    const std::optional<int> targetVersion = pick(2) ? std::optional<int>(104) : std::nullopt;
    const std::optional<std::vector<int>> targetTypes =
        pick(2) ? std::optional<std::vector<int>>(std::vector<int>{12}) : std::nullopt;
    seq.set_target({"P", targetTypes, std::nullopt, targetVersion});
    // These say which events a worker could post by now. The switch and the reconnection are used
    // up by one answer; the flash flag stays set, so the flash worker's events can also come late
    // or repeated.
    bool switchAsked = false, flashAsked = false, reconnectAsked = false;
    // The test's own evidence for a success, gathered from the events it sent and not from what
    // the sequence says about itself.
    bool verifiedOk = false, reconnectedRight = false;
    std::optional<UpdateOutcome> ended;
    std::string firstFailure;
    bool touched = false;
    // Reads the permissions from the returned commands, so an event becomes possible only after
    // the sequence has asked for its work.
    const auto note = [&](const UpdateActions& actions) {
      for (const auto& action : actions) {
        if (action.kind == Kind::SetProgrammingMode) switchAsked = true;
        if (action.kind == Kind::OpenBootloader) flashAsked = true;
        if (action.kind == Kind::Reconnect) reconnectAsked = true;
      }
    };
    const UpdateActions first = pick(2) ? seq.update_firmware() : seq.bootloader_found();
    note(first);
    for (int step = 0; step < 40; ++step) {
      // Taken before the event, because the call may move the step, and whether a result counts
      // depends on the step it arrived in.
      const UpdateStep stepBefore = seq.step();
      UpdateActions actions;
      // Numbers 4 and 5 both stand for a verification result, which makes that event twice as
      // likely as the others.
      const int event = pick(8);
      if (event == 0) {
        if (!switchAsked) continue;
        switchAsked = false;
        actions = seq.programming_mode_entered("Switched.");
      } else if (event == 7) {
        if (!reconnectAsked) continue;
        reconnectAsked = false;
        const bool connected = pick(3) > 0;
        const auto type = types[pick(3)];
        const auto version = versions[pick(4)];
        // An answer counts only while the sequence is waiting for it; one that arrives in another
        // step must not serve as evidence for a success.
        if (stepBefore == UpdateStep::Reconnecting) {
          // A device that told no type passes, as in the type check after the update. A missing
          // version does not: with a target of 104 an empty version compares unequal.
          const bool typeFits = !targetTypes || !type || type == 12;
          reconnectedRight = connected && typeFits && (!targetVersion || version == targetVersion);
        }
        actions = seq.reconnection_state(connected, "Reconnected.", type, version);
      } else {
        if (!flashAsked) continue;
        switch (event) {
          case 1:
            actions =
                seq.flash_connection_state(pick(3) > 0, "Link.", 32 * 1024, 1024,
                                           pick(2) ? std::optional<int>(0x410) : std::nullopt);
            break;
          case 2:
            actions = seq.erase_update(pick(2) == 1);
            break;
          case 3:
            actions = seq.write_update(pick(2) == 1);
            break;
          case 4:
          case 5: {
            const bool ok = pick(2) == 1;
            // A good result out of step is left out, so a sequence that accepted it as a
            // verification would fail the check on success below.
            if (ok && stepBefore == UpdateStep::Verifying) verifiedOk = true;
            // Each of the three verdicts comes up a third of the time: false first, then the
            // remaining two thirds are halved between true and a page list.
            const RepairVerdict verdict = pick(3) == 0   ? RepairVerdict(false)
                                          : pick(2) == 0 ? RepairVerdict(true)
                                                         : RepairVerdict(std::vector<int>{1, 2});
            actions = seq.verify_finished("Verified.", ok, verdict);
            break;
          }
          default:
            actions = seq.repair_finished();
            break;
        }
      }
      note(actions);
      // From the step after the end on, outcome and reason are compared with the recorded ones.
      // Closing or logging is still allowed; only work on the flash is forbidden.
      if (ended) {
        ASSERT_EQ(seq.outcome(), *ended);
        ASSERT_EQ(seq.failure(), firstFailure);
        for (const auto& action : actions) {
          ASSERT_NE(action.kind, Kind::Erase);
          ASSERT_NE(action.kind, Kind::Write);
          ASSERT_NE(action.kind, Kind::Verify);
          ASSERT_NE(action.kind, Kind::Repair);
        }
      } else if (seq.outcome() != UpdateOutcome::Running) {
        // The first step with a known outcome is recorded here, and the later steps are held
        // against it.
        ended = seq.outcome();
        firstFailure = seq.failure();
        if (*ended == UpdateOutcome::Succeeded) {
          ++successes;
          ASSERT_TRUE(verifiedOk);
          ASSERT_TRUE(reconnectedRight);
          ASSERT_EQ(firstFailure, "");
        } else {
          ++failures;
          // A failure without a reason would leave the user with nothing to read, so the text has
          // to be there from the same step on.
          ASSERT_NE(firstFailure, "");
        }
      }
      // Compares with the value after the previous event. Skipped events change nothing in the
      // sequence, so leaving the loop body early loses no check.
      if (touched) {
        ASSERT_TRUE(seq.flash_touched());
      }
      touched = seq.flash_touched();
    }
    ++runs;
  }
  // Guards against a storm that passes because the time ran out before it had tried much.
  EXPECT_GT(runs, 100);
  // The storm reaches both ends, not only the early failures.
  EXPECT_GT(successes, 0);
  // Together with the check on successes this shows that both branches of the outcome checks were
  // really run.
  EXPECT_GT(failures, 0);
}

}  // namespace
