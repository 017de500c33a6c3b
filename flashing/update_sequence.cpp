/*
 * Turns the events of a firmware update into lists of actions for a caller to carry out, and words
 * the refusals and notes that go with them. Nothing here touches a port or the flash: each handler
 * checks the current step, moves it on and returns what to do next, so a report that arrives in
 * the wrong step mostly yields an empty list. The usual path is switching, opening the boot
 * loader, erasing, writing, verifying and reconnecting, with repair or a new erase after a failed
 * verification. The free functions judge device type, chip and version from optional values, where
 * an absent release value means no restriction.
 */
#include "flashing/update_sequence.h"

#include <algorithm>
#include <cstdio>

#include "flashing/image_fit.h"

namespace flashing {

namespace {

// The fields are filled in order: kind, text, page list, flag. Log uses the text, Repair the pages
// and KeepSettings the flag.
UpdateAction log(std::string text) { return {UpdateAction::Kind::Log, std::move(text), {}, false}; }
UpdateAction act(UpdateAction::Kind kind) { return {kind, {}, {}, false}; }

}  // namespace

// {12} gives "device type 12" and {12, 13} gives "device types 12, 13".
std::string device_types_text(const std::vector<int>& types) {
  std::string text = types.size() == 1 ? "device type " : "device types ";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(types[i]);
  }
  return text;
}

std::string chip_id_text(int chipId) {
  char text[16];
  // At least three digits, so 0x43 becomes "0x043". The longest result, "0x" with eight digits and
  // the terminator, takes 11 of the 16 bytes.
  std::snprintf(text, sizeof text, "0x%03X", static_cast<unsigned>(chipId));
  return text;
}

namespace {
// An absent value counts as not listed, so a device that did not tell its type or chip is refused
// by the callers that name a list.
bool listed(const std::vector<int>& values, std::optional<int> value) {
  return value && std::find(values.begin(), values.end(), *value) != values.end();
}
}  // namespace

// An image for types 12 and 13 is refused on a device of type 14 and also on one whose type is
// unknown; an image without a type list passes on both.
std::optional<std::string> device_type_refusal(const std::optional<std::vector<int>>& imageTypes,
                                               std::optional<int> deviceType,
                                               const std::string& port) {
  if (!imageTypes || listed(*imageTypes, deviceType)) return std::nullopt;
  return "This firmware is for " + device_types_text(*imageTypes) + "; the device on port " + port +
         (deviceType ? " is of type " + std::to_string(*deviceType) : " did not tell its type") +
         ".";
}

// A note, not a refusal: it gives the text whenever the image names types, whatever the operator
// has given.
std::optional<std::string> bootloader_type_note(const std::optional<std::vector<int>>& imageTypes) {
  if (!imageTypes) return std::nullopt;
  return std::string(TYPE_UNCHECKED_TEXT);
}

// Only asks that a type was given at all; whether it fits the image is the question of
// given_type_refusal.
std::optional<std::string> bootloader_unit_refusal(
    const std::optional<std::vector<int>>& imageTypes, std::optional<int> givenType,
    const std::string& port) {
  if (!imageTypes || givenType) return std::nullopt;
  return "The device type of the unit on port " + port +
         " cannot be read in its boot loader; give --device-type N to update it.";
}

std::optional<std::string> given_type_refusal(const std::optional<std::vector<int>>& imageTypes,
                                              int givenType) {
  if (!imageTypes || listed(*imageTypes, givenType)) return std::nullopt;
  return "--device-type " + std::to_string(givenType) + " does not fit this firmware: it is for " +
         device_types_text(*imageTypes) + ".";
}

// The text ends by saying that nothing was erased, so this may be used only before the first Erase
// action, as flash_connection_state does.
std::optional<std::string> chip_refusal(const std::optional<std::vector<int>>& imageChips,
                                        std::optional<int> chipId, const std::string& port) {
  if (!imageChips || listed(*imageChips, chipId)) return std::nullopt;
  std::string chips;
  for (const int chip : *imageChips) chips += (chips.empty() ? "" : ", ") + chip_id_text(chip);
  return "This firmware is for chips " + chips + "; the device on port " + port +
         (chipId ? " has chip " + chip_id_text(*chipId) : " did not tell its chip") +
         ". Nothing was erased.";
}

// Three outcomes: an empty result when there is nothing to check or the type fits, a line without
// failure when the device stays silent, and a failure with its line when the type is wrong.
TypeAfterUpdate type_after_update(const std::optional<std::vector<int>>& types,
                                  std::optional<int> deviceType, const std::string& port) {
  if (!types) return {};
  if (!deviceType) {
    return {false, "The device on port " + port +
                       " did not tell its type after the update; its type is not checked."};
  }
  if (listed(*types, deviceType)) return {};
  const std::string type = std::to_string(*deviceType);
  return {true, "The device on port " + port + " reports type " + type +
                    ", but this firmware is for " + device_types_text(*types) +
                    ". Write the firmware for type " + type + " to it."};
}

std::optional<Downgrade> downgrade_of(std::optional<int> releaseVersion,
                                      std::optional<int> unitVersion) {
  // Equal versions are no downgrade: release 104 over 104 passes, 104 over 110 gives {104, 110}.
  // If either number is unknown, nothing can be compared and none is reported.
  if (!releaseVersion || !unitVersion || *releaseVersion >= *unitVersion) return std::nullopt;
  return Downgrade{*releaseVersion, *unitVersion};
}

std::optional<std::string> downgrade_refusal(std::optional<int> releaseVersion,
                                             std::optional<int> unitVersion, bool allowed) {
  const auto downgrade = downgrade_of(releaseVersion, unitVersion);
  if (!downgrade || allowed) return std::nullopt;
  return "This firmware is older than the one on the unit: software version " +
         std::to_string(downgrade->release) + ", the unit has " + std::to_string(downgrade->unit) +
         ".";
}

std::string downgrade_allowed_line(const Downgrade& downgrade) {
  return "Installing older firmware as allowed: software version " +
         std::to_string(downgrade.release) + " over " + std::to_string(downgrade.unit) + ".";
}

std::string downgrade_question(const Downgrade& downgrade) {
  return "This firmware (software version " + std::to_string(downgrade.release) +
         ") is older than the one on the device (" + std::to_string(downgrade.unit) +
         "). Install it anyway?";
}

std::optional<std::string> software_version_after_update(std::optional<int> releaseVersion,
                                                         std::optional<int> reported) {
  // The match must be exact, so a newer version is reported as well. An empty optional differs
  // from a set one, which leads a silent unit to its own wording below.
  if (!releaseVersion || reported == releaseVersion) return std::nullopt;
  const std::string says = "; the release says " + std::to_string(*releaseVersion) + ".";
  if (!reported) return "The unit reports no software version after the update" + says;
  return "The unit reports software version " + std::to_string(*reported) + " after the update" +
         says;
}

// The switch has no default, so a compiler that checks enum switches can point out a step that was
// added without a name. The empty string answers values outside the enum.
const char* step_name(UpdateStep step) {
  switch (step) {
    case UpdateStep::Switching:
      return "switching";
    case UpdateStep::OpeningBootloader:
      return "boot loader";
    case UpdateStep::Erasing:
      return "erasing";
    case UpdateStep::Writing:
      return "writing";
    case UpdateStep::Verifying:
      return "verifying";
    case UpdateStep::Repairing:
      return "repairing";
    case UpdateStep::Closing:
      return "closing";
    case UpdateStep::Reconnecting:
      return "reconnecting";
    case UpdateStep::Stalled:
      return "stalled";
    case UpdateStep::Ended:
      return "ended";
  }
  return "";
}

// The text says that the device has no complete firmware, so pass only a step that leaves the
// flash in that state.
std::string stopped_line(UpdateStep step) {
  return std::string("The update stopped while ") + step_name(step) +
         ": the device has no complete firmware now. Press Connect, then Update Firmware, to "
         "write it again.";
}

namespace {
// The steps after which the flash holds no whole program.
bool flash_step(UpdateStep step) {
  return step == UpdateStep::Erasing || step == UpdateStep::Writing ||
         step == UpdateStep::Verifying;
}
}  // namespace

// The error counter is the caller's and is taken by reference: verify_finished raises it and no
// handler here resets it. The caller must keep it alive as long as the sequence.
UpdateSequence::UpdateSequence(int& verificationErrors, bool keepSettings,
                               std::vector<std::uint8_t> image)
    : _verificationErrors(verificationErrors),
      _keepSettings(keepSettings),
      _image(std::move(image)) {}

UpdateActions UpdateSequence::update_firmware() {
  _step = UpdateStep::Switching;
  return {log("Switching to firmware flashing mode..."),
          act(UpdateAction::Kind::SetProgrammingMode)};
}

// The device link is closed before the boot loader is opened; keep the actions in this order.
UpdateActions UpdateSequence::programming_mode_entered(const std::string& message) {
  UpdateActions actions{log(message), act(UpdateAction::Kind::CloseDeviceLink)};
  for (auto& action : open_bootloader()) actions.push_back(std::move(action));
  return actions;
}

// The other way in, for a unit already in its boot loader: there is no mode to switch and no
// device link to close.
UpdateActions UpdateSequence::bootloader_found() {
  _fromBootloader = true;
  return open_bootloader();
}

UpdateActions UpdateSequence::open_bootloader() {
  _step = UpdateStep::OpeningBootloader;
  return {log("Connecting to boot-loader..."), act(UpdateAction::Kind::OpenBootloader)};
}

// Serves both the opening and the loss of the boot-loader link. What a loss means depends on the
// step; an opening runs the chip and size checks, all before start_erase, so a refusal leaves the
// flash as it was.
UpdateActions UpdateSequence::flash_connection_state(bool connected, const std::string& message,
                                                     std::optional<long long> flashSize,
                                                     std::optional<long long> pageSize,
                                                     std::optional<int> chipId) {
  if (!connected) {
    // Copied because the switch and fail() change _step, while the stopped line below must name
    // the step in which the link was lost.
    const UpdateStep step = _step;
    switch (_step) {
      case UpdateStep::Reconnecting:
        // The link closed after success; the reconnection decides the outcome.
        break;
      case UpdateStep::Closing:
        // Closed after giving up: the failure is already known.
        _step = UpdateStep::Ended;
        break;
      case UpdateStep::Ended:
        // The boot-loader link reports its close only after the update has
        // ended (it took longer than the restart): the outcome stands, and
        // whatever the front end shows by now stays.
        return {log(message)};
      default:
        // The link did not open, or a step failed with the device still in
        // its boot loader.
        if (flash_step(step) && _outcome != UpdateOutcome::Failed) _failedStep = step;
        // The failed step is stored before this call, since fail() sets the outcome that guards
        // it.
        fail(message);
        break;
    }
    UpdateActions actions{{UpdateAction::Kind::ConnectionLost, message, {}, false}};
    if (flash_step(step)) actions.push_back(log(stopped_line(step)));
    return actions;
  }
  // A repeated report of an open link must not start a second erase in the middle of an update.
  if (_step != UpdateStep::OpeningBootloader) return {};
  if (const auto line = chip_refusal(_target.chipIds, chipId, _target.port)) {
    // Nothing fits another chip: not its flash layout, not its peripherals.
    fail(*line);
    // fail() has moved the step to Ended. Closing replaces it so that the coming close of the link
    // still reaches the front end as ConnectionLost and ends the sequence there.
    _step = UpdateStep::Closing;
    UpdateActions actions{log(message), log(*line)};
    // A unit found in its boot loader may hold no program to start.
    if (!_fromBootloader) actions.push_back(act(UpdateAction::Kind::StartApplication));
    actions.push_back(act(UpdateAction::Kind::CloseBootloader));
    return actions;
  }
  // The space can be worked out only from both sizes; if either is absent, this check is skipped
  // and the update goes on.
  if (flashSize && pageSize) {
    // A program without its tail would start and then fail somewhere; the
    // old firmware stays instead. Only erased bytes (0xFF) may be cut.
    const long long space = image_space(*flashSize, *pageSize, _keepSettings);
    if (const auto lost = lost_tail(_image, space)) {
      const std::string line = cut_line(*lost);
      fail(line);
      _step = UpdateStep::Closing;
      // Nothing has been erased at this point, so the program already on the unit can be started
      // again.
      return {log(message), log(line), act(UpdateAction::Kind::StartApplication),
              act(UpdateAction::Kind::CloseBootloader)};
    }
  }
  // KeepSettings goes ahead of Erase in the list, so the choice is handed over before the flash is
  // changed.
  UpdateActions actions{log(message),
                        log(UPDATE_WARNING_TEXT),
                        {UpdateAction::Kind::KeepSettings, {}, {}, _keepSettings}};
  for (auto& action : start_erase()) actions.push_back(std::move(action));
  return actions;
}

// Used for the first pass and again when a failed verification asks for a full repeat.
UpdateActions UpdateSequence::start_erase() {
  _step = UpdateStep::Erasing;
  _flashTouched = true;
  return {log("Erasing firmware flash..."), act(UpdateAction::Kind::Erase)};
}

UpdateActions UpdateSequence::erase_update(bool finished) {
  // Progress reports are ignored, and so is a second finish: the step has moved on by then, which
  // keeps Write from being issued twice.
  if (!finished || _step != UpdateStep::Erasing) return {};
  _step = UpdateStep::Writing;
  return {log("Erasing firmware flash finished."), log("Writing firmware into flash..."),
          act(UpdateAction::Kind::Write)};
}

UpdateActions UpdateSequence::write_update(bool finished) {
  if (!finished || _step != UpdateStep::Writing) return {};
  UpdateActions actions{log("Writing firmware into flash finished.")};
  for (auto& action : start_verify()) actions.push_back(std::move(action));
  return actions;
}

// Reached after writing and after each repair, so repaired pages are judged by the same
// verification as a full write.
UpdateActions UpdateSequence::start_verify() {
  _step = UpdateStep::Verifying;
  return {log("Verifying firmware..."), act(UpdateAction::Kind::Verify)};
}

// rewrite matters only when ok is false. It holds either the pages to repair or a bool: true
// erases and writes everything again, false leaves the update stalled.
UpdateActions UpdateSequence::verify_finished(const std::string& message, bool ok,
                                              const RepairVerdict& rewrite) {
  if (_step != UpdateStep::Verifying) return {};
  ++_verifications;
  UpdateActions actions{log(message)};
  if (ok) {
    _verified = true;
    // Set before the link is closed, so that the report of that close is not taken for a failure.
    // The outcome stays Running until the reconnection is reported.
    _step = UpdateStep::Reconnecting;
    actions.push_back(log(UPDATE_SUCCESS_TEXT));
    actions.push_back(act(UpdateAction::Kind::CloseBootloader));
    actions.push_back(act(UpdateAction::Kind::Reconnect));
    return actions;
  }

  actions.push_back(log(VERIFICATION_FAILED_TEXT));
  ++_verificationErrors;
  // Errors counted before this sequence count too: if the counter comes in one below the limit,
  // the first failed verification gives up.
  if (_verificationErrors >= MAX_VERIFICATION_ERRORS) {
    actions.push_back(log(GIVE_UP_TEXT));
    actions.push_back(log(stopped_line(UpdateStep::Verifying)));
    actions.push_back(act(UpdateAction::Kind::CloseBootloader));
    if (_outcome != UpdateOutcome::Failed) _failedStep = UpdateStep::Verifying;
    fail(GIVE_UP_TEXT);
    _step = UpdateStep::Closing;
    return actions;
  }
  // Pages {3, 7} become one Repair action for those two pages. An empty list also takes this
  // branch, not the repeat.
  if (const auto* pages = std::get_if<std::vector<int>>(&rewrite)) {
    ++_repairs;
    _step = UpdateStep::Repairing;
    actions.push_back(log("Trying to repair errors..."));
    actions.push_back({UpdateAction::Kind::Repair, {}, *pages, false});
  } else if (std::get<bool>(rewrite)) {
    actions.push_back(log("Repeating..."));
    for (auto& action : start_erase()) actions.push_back(std::move(action));
  } else {
    // The worker sees nothing to repair or repeat: the update stalls with the
    // boot-loader link open.
    fail(VERIFICATION_FAILED_TEXT);
    // Replaces the Ended that fail() has set. A later close of the link is then still passed on as
    // ConnectionLost, and the failure text stays as it is.
    _step = UpdateStep::Stalled;
  }
  return actions;
}

UpdateActions UpdateSequence::repair_finished() {
  // The next verification judges whether the repair took.
  if (_step != UpdateStep::Repairing) return {};
  return start_verify();
}

// Turns only a Running outcome into Succeeded, so a failure recorded earlier survives a good
// reconnection.
void UpdateSequence::reconnection_state(bool connected, const std::string& message) {
  if (_step != UpdateStep::Reconnecting) return;
  _step = UpdateStep::Ended;
  if (connected) {
    if (_outcome == UpdateOutcome::Running) _outcome = UpdateOutcome::Succeeded;
  } else {
    fail(message);
  }
}

// Adds the type and version checks to the plain overload. They run first because that overload
// marks the update as succeeded.
UpdateActions UpdateSequence::reconnection_state(bool connected, const std::string& message,
                                                 std::optional<int> deviceType,
                                                 std::optional<int> softwareVersion) {
  // Without a connection there is no type or version to judge; the plain overload records the
  // failure or ignores a report in another step.
  if (_step != UpdateStep::Reconnecting || !connected) {
    reconnection_state(connected, message);
    return {};
  }
  UpdateActions actions;
  const auto verdict = type_after_update(_target.deviceTypes, deviceType, _target.port);
  if (verdict.fails) {
    // Written and verified, yet the wrong program for this unit: it runs,
    // but only the right image repairs it, and the line names that one.
    _step = UpdateStep::Ended;
    fail(*verdict.line);
  }
  // A line without failure, for a device that did not tell its type, is logged here and the update
  // can still succeed.
  if (verdict.line) actions.push_back(log(*verdict.line));
  // The verification proves the bytes, not the release: an image built from
  // the old sources under the new name passes it, and only the version the
  // running firmware reports tells.
  if (const auto line = software_version_after_update(_target.softwareVersion, softwareVersion)) {
    // Both checks can fail: for types {12} and version 104, a unit that reports 13 and 103 gets
    // both lines logged, while the stored failure stays the one about the type.
    _step = UpdateStep::Ended;
    fail(*line);
    actions.push_back(log(*line));
    actions.push_back(log(NOT_THE_RELEASE_TEXT));
  }
  reconnection_state(connected, message);  // ends the update unless a check above did
  return actions;
}

// On a repeated failure the step is left alone as well, so a caller that needs a certain step sets
// it after this call.
void UpdateSequence::fail(const std::string& line) {
  if (_outcome == UpdateOutcome::Failed) return;  // the first reason stands
  _outcome = UpdateOutcome::Failed;
  _failure = line;
  // Closing is kept because the report that the link has closed is what moves it to Ended.
  if (_step != UpdateStep::Closing) _step = UpdateStep::Ended;
}

}  // namespace flashing
