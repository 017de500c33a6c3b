#include "flashing/update_sequence.h"

namespace flashing {

namespace {

UpdateAction log(std::string text) { return {UpdateAction::Kind::Log, std::move(text), {}, false}; }
UpdateAction act(UpdateAction::Kind kind) { return {kind, {}, {}, false}; }

}  // namespace

std::optional<std::string> device_type_refusal(const std::optional<std::vector<int>>& imageTypes,
                                               std::optional<int> deviceType,
                                               const std::string& port) {
  if (!imageTypes) return std::nullopt;
  std::string types;
  for (const int type : *imageTypes) {
    if (deviceType && type == *deviceType) return std::nullopt;
    types += (types.empty() ? "" : ", ") + std::to_string(type);
  }
  return "This firmware is for device types " + types + "; the device on port " + port +
         (deviceType ? " is of type " + std::to_string(*deviceType) : " did not tell its type") +
         ".";
}

std::optional<std::string> bootloader_type_note(const std::optional<std::vector<int>>& imageTypes) {
  if (!imageTypes) return std::nullopt;
  return std::string(TYPE_UNCHECKED_TEXT);
}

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

UpdateSequence::UpdateSequence(int& verificationErrors, bool keepSettings)
    : _verificationErrors(verificationErrors), _keepSettings(keepSettings) {}

UpdateActions UpdateSequence::update_firmware() {
  _step = UpdateStep::Switching;
  return {log("Switching to firmware flashing mode..."),
          act(UpdateAction::Kind::SetProgrammingMode)};
}

UpdateActions UpdateSequence::programming_mode_entered(const std::string& message) {
  UpdateActions actions{log(message), act(UpdateAction::Kind::CloseDeviceLink)};
  for (auto& action : open_bootloader()) actions.push_back(std::move(action));
  return actions;
}

UpdateActions UpdateSequence::bootloader_found() { return open_bootloader(); }

UpdateActions UpdateSequence::open_bootloader() {
  _step = UpdateStep::OpeningBootloader;
  return {log("Connecting to boot-loader..."), act(UpdateAction::Kind::OpenBootloader)};
}

UpdateActions UpdateSequence::flash_connection_state(bool connected, const std::string& message) {
  if (!connected) {
    switch (_step) {
      case UpdateStep::Reconnecting:
        // The link closed after success; the reconnection decides the outcome.
        break;
      case UpdateStep::Closing:
        // Closed after giving up: the failure is already known.
        _step = UpdateStep::Ended;
        break;
      default:
        // The link did not open, or a step failed with the device still in
        // its boot loader.
        fail(message);
        break;
    }
    return {{UpdateAction::Kind::ConnectionLost, message, {}, false}};
  }
  if (_step != UpdateStep::OpeningBootloader) return {};
  UpdateActions actions{log(message),
                        log(UPDATE_WARNING_TEXT),
                        {UpdateAction::Kind::KeepSettings, {}, {}, _keepSettings}};
  for (auto& action : start_erase()) actions.push_back(std::move(action));
  return actions;
}

UpdateActions UpdateSequence::start_erase() {
  _step = UpdateStep::Erasing;
  _flashTouched = true;
  return {log("Erasing firmware flash..."), act(UpdateAction::Kind::Erase)};
}

UpdateActions UpdateSequence::erase_update(bool finished) {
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

UpdateActions UpdateSequence::start_verify() {
  _step = UpdateStep::Verifying;
  return {log("Verifying firmware..."), act(UpdateAction::Kind::Verify)};
}

UpdateActions UpdateSequence::verify_finished(const std::string& message, bool ok,
                                              const RepairVerdict& rewrite) {
  if (_step != UpdateStep::Verifying) return {};
  ++_verifications;
  UpdateActions actions{log(message)};
  if (ok) {
    _verified = true;
    _step = UpdateStep::Reconnecting;
    actions.push_back(log(UPDATE_SUCCESS_TEXT));
    actions.push_back(act(UpdateAction::Kind::CloseBootloader));
    actions.push_back(act(UpdateAction::Kind::Reconnect));
    return actions;
  }

  actions.push_back(log(VERIFICATION_FAILED_TEXT));
  ++_verificationErrors;
  if (_verificationErrors >= MAX_VERIFICATION_ERRORS) {
    actions.push_back(log(GIVE_UP_TEXT));
    actions.push_back(act(UpdateAction::Kind::CloseBootloader));
    fail(GIVE_UP_TEXT);
    _step = UpdateStep::Closing;
    return actions;
  }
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
    _step = UpdateStep::Stalled;
  }
  return actions;
}

UpdateActions UpdateSequence::repair_finished() {
  // The next verification judges whether the repair took.
  if (_step != UpdateStep::Repairing) return {};
  return start_verify();
}

void UpdateSequence::reconnection_state(bool connected, const std::string& message) {
  if (_step != UpdateStep::Reconnecting) return;
  _step = UpdateStep::Ended;
  if (connected) {
    if (_outcome == UpdateOutcome::Running) _outcome = UpdateOutcome::Succeeded;
  } else {
    fail(message);
  }
}

void UpdateSequence::fail(const std::string& line) {
  if (_outcome == UpdateOutcome::Failed) return;  // the first reason stands
  _outcome = UpdateOutcome::Failed;
  _failure = line;
  if (_step != UpdateStep::Closing) _step = UpdateStep::Ended;
}

}  // namespace flashing
