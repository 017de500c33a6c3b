#include "production/unit_update.h"

#include <chrono>
#include <thread>

#include "devicelink/tarvex_connection.h"
#include "flashing/flash_connection.h"
#include "platform/console.h"
#include "production/failure_text.h"
#include "production/port_probe.h"
#include "production/sha256.h"

namespace production {

using flashing::UpdateAction;
using Kind = UpdateAction::Kind;
using flashing::UpdateStep;

// The settings pages' hashes, filled in on the flash worker's thread and read
// on the unit's thread after a later event of the same worker.
class UnitUpdate::SettingsHashes {
 public:
  void set(bool after, std::string hash) {
    std::lock_guard guard(_lock);
    (after ? _after : _before) = std::move(hash);
  }
  void set_error(std::string error) {
    std::lock_guard guard(_lock);
    if (!_error) _error = std::move(error);
  }
  std::optional<std::string> before() const {
    std::lock_guard guard(_lock);
    return _before;
  }
  std::optional<std::string> after() const {
    std::lock_guard guard(_lock);
    return _after;
  }
  std::optional<std::string> error() const {
    std::lock_guard guard(_lock);
    return _error;
  }

 private:
  mutable std::mutex _lock;
  std::optional<std::string> _before, _after, _error;
};

class UnitUpdate::ChipUid {
 public:
  void set(std::optional<std::string> uid) {
    std::lock_guard guard(_lock);
    _uid = std::move(uid);
  }
  std::optional<std::string> get() const {
    std::lock_guard guard(_lock);
    return _uid;
  }

 private:
  mutable std::mutex _lock;
  std::optional<std::string> _uid;
};

namespace {

// Reads the settings pages at the end of the flash through the open
// boot-loader link. Queued on the flash worker, so it runs between the
// worker's own steps and never beside them.
class ReadSettingsCommand : public flashing::FlashThreadCommands {
 public:
  ReadSettingsCommand(std::shared_ptr<UnitUpdate::SettingsHashes> target, bool after)
      : _target(std::move(target)), _after(after) {}
  void operator()(flashing::FlashThread& thread) override {
    try {
      if (!thread.bl) throw std::logic_error("The boot-loader link is not open.");
      const long long pageSize = thread.bl->get_flash_page_size();
      const long long length = flashing::SETTINGS_PAGES * pageSize;
      const auto start = static_cast<std::uint32_t>(flashing::FLASH_BASE_ADDRESS +
                                                    thread.bl->get_flash_size() - length);
      // Through the RAM flasher once it runs: the boot loader is gone then.
      const auto bytes = thread.read_flash(start, length);
      if (static_cast<long long>(bytes.size()) != length)
        throw std::runtime_error("The settings pages could not be read in full.");
      _target->set(_after, sha256_hex(bytes));
    } catch (...) {
      _target->set_error("Error: " + flashing::describe_error(std::current_exception()));
    }
  }

 private:
  std::shared_ptr<UnitUpdate::SettingsHashes> _target;
  bool _after;
};

// Reads the chip's unique ID through the open boot-loader link, before the
// erase is queued behind it. A refusal or a time-out leaves it unknown: the
// ID tells units apart in the record, it never fails one.
class ReadChipUidCommand : public flashing::FlashThreadCommands {
 public:
  ReadChipUidCommand(std::shared_ptr<UnitUpdate::ChipUid> target, int chipId)
      : _target(std::move(target)), _chipId(chipId) {}
  void operator()(flashing::FlashThread& thread) override {
    const auto address = unique_id_address(_chipId);
    if (!thread.bl || !address) return;
    try {
      _target->set(unique_id_text(thread.bl->read_memory(*address, 12)));
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<UnitUpdate::ChipUid> _target;
  int _chipId;
};

}  // namespace

UnitUpdate::UnitUpdate(UnitJob job, StatusListener listener, BootloaderProbe probe)
    : _job(std::move(job)),
      _listener(std::move(listener)),
      _probe(std::move(probe)),
      _sequence(_verificationErrors, _job.keepSettings, _job.image),
      _settings(std::make_shared<SettingsHashes>()),
      _chipUid(std::make_shared<ChipUid>()) {
  _sequence.set_target({_job.port, required_types(), _job.chipIds, _job.imageSoftwareVersion});
  _record.station = _job.station;
  _record.port = _job.port;
  _record.image_name = _job.imageName;
  _record.image_size = static_cast<long long>(_job.image.size());
  _record.image_sha256 = _job.imageSha256;
  if (!_job.imageFileSha256.empty()) _record.image_file_sha256 = _job.imageFileSha256;
  _record.keep_settings = _job.keepSettings;
  _record.baud = static_cast<int>(_job.baud);
  _record.image_version = _job.imageVersion;
  _record.image_key_id = _job.imageKeyId;
  _record.image_software_version = _job.imageSoftwareVersion;
}

UnitUpdate::~UnitUpdate() { release_workers(); }

std::optional<std::vector<int>> UnitUpdate::required_types() const {
  if (_job.deviceType) return std::vector<int>{*_job.deviceType};
  return _job.deviceTypes;
}

void UnitUpdate::release_workers() {
  // Nothing may be posted to this object once it is gone.
  if (_connection) _connection->detach_parent();
  for (auto& old : _oldConnections) old->detach_parent();
  if (_flash) _flash->detach_parent();
}

void UnitUpdate::QueueEvent(wxEvent* event) {
  {
    std::lock_guard guard(_lock);
    _events.emplace_back(event);
  }
  _wake.notify_all();
}

void UnitUpdate::interrupt() {
  {
    std::lock_guard guard(_lock);
    _interrupted = true;
  }
  _wake.notify_all();
}

record::UpdateRecord UnitUpdate::snapshot() const {
  std::lock_guard guard(_lock);
  return _record;
}

std::unique_ptr<wxEvent> UnitUpdate::next_event() {
  std::unique_lock guard(_lock);
  // A unit switched to its boot loader waits for it, to start its program
  // again before it is let go.
  _wake.wait(guard, [this] {
    return !_events.empty() || (_interrupted && !_flashTouched && !_switchAsked);
  });
  if (_events.empty()) return nullptr;
  auto event = std::move(_events.front());
  _events.pop_front();
  return event;
}

void UnitUpdate::set_step(UpdateStep step, int percent) {
  set_step(std::string(flashing::step_name(step)), percent);
}

void UnitUpdate::set_step(const std::string& step, int percent) {
  UnitStatus status;
  {
    std::lock_guard guard(_lock);
    if (_status.step == step && _status.percent == percent) return;
    _status.step = step;
    _status.percent = percent;
    status = _status;
  }
  if (_listener) _listener(status);
}

void UnitUpdate::progress(long long done, long long total) {
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  set_step(_sequence.step(), percent);
}

record::UpdateRecord UnitUpdate::run() {
  {
    std::lock_guard guard(_lock);
    _record.started_at = record::utc_now();
  }
  // The update's own notes (a device that answers without a type) are
  // diagnostics of this port, as the workers' lines are.
  platform::set_line_source(_job.port);
  set_step("connecting");
  // The worker asks the port for the boot loader itself when the device does
  // not answer, while it still holds the port's claim, as for the window.
  _connection = devicelink::Connection::create(this, _job.port, _probe);

  while (!_done) {
    auto event = next_event();
    if (!event) {
      stop_interrupted();
      break;
    }
    handle(*event);
    _flashTouched = _sequence.flash_touched();
  }

  if (_connection) _connection->disconnect();
  release_workers();

  std::string outcome = "ok";
  std::string message, failureLine;
  if (_interrupted && !_sequence.flash_touched()) {
    outcome = "interrupted";
    message = INTERRUPTED_BEFORE_ERASE_TEXT;
  } else if (_sequence.outcome() == flashing::UpdateOutcome::Failed) {
    outcome = "failed";
    message = _sequence.failure();
    // The operator reads which step left the unit without a whole program.
    if (const auto step = _sequence.failed_step())
      message = std::string("while ") + flashing::step_name(*step) + ": " + message;
    if (_failureError) failureLine = failure_line(failure_kind(_failureError), _failureStep);
  } else if (_extraFailure) {
    outcome = "failed";
    message = *_extraFailure;
  } else if (_sequence.outcome() != flashing::UpdateOutcome::Succeeded) {
    outcome = "failed";
    message = "The update ended without a verdict.";
  }
  record::UpdateRecord record;
  {
    std::lock_guard guard(_lock);
    _record.finished_at = record::utc_now();
    _record.verifications = _sequence.verifications();
    _record.repairs = _sequence.repairs();
    _record.settings_sha256_before = _settings->before();
    _record.settings_sha256_after = _settings->after();
    _record.chip_uid = _chipUid->get();
    fill_flasher(message);
    _record.outcome = outcome;
    _record.message = message;
    _record.failure_line = failureLine;
    _status.ended = true;
    record = _record;
  }
  set_step(outcome == "ok" ? "done" : outcome);
  return record;
}

void UnitUpdate::stop_interrupted() {
  // Nothing has been erased: let go of whatever is open and leave the flash
  // as it is.
  if (_flash) _flash->disconnect();
}

void UnitUpdate::stop_in_bootloader(wxEvent& event) {
  // The device was told to enter its boot loader but nothing is erased yet:
  // it is reached there and started again with Go, so it runs its old
  // firmware and answers on the next run.
  const auto type = event.GetEventType();
  if (type == devicelink::wxPROGRAMMING_MODE_EVENT) {
    auto& evt = static_cast<devicelink::ProgrammingModeEvent&>(event);
    if (!_connection || evt.GetId() != _connection->serial) return;
    set_step(UpdateStep::OpeningBootloader);
    if (_connection) _connection->disconnect();
    _flash = flashing::FlashConnection::create(this, _job.port, _job.image);
  } else if (type == devicelink::wxCONNECTION_STATE_EVENT) {
    auto& evt = static_cast<devicelink::ConnectionStateEvent&>(event);
    if (!_connection || evt.GetId() != _connection->serial) return;
    // The link went down before the switch: nothing more to reach.
    if (!evt.connected) _done = true;
  } else if (type == flashing::wxFLASH_CONNECTION_STATE_EVENT) {
    auto& evt = static_cast<flashing::FlashConnectionStateEvent&>(event);
    if (evt.connected) {
      _flash->start_application();
      _flash->disconnect();
    } else {
      // Closed after Go, or the boot loader never answered.
      _done = true;
    }
  }
}

void UnitUpdate::handle(wxEvent& event) {
  const auto type = event.GetEventType();
  if (_interrupted && !_sequence.flash_touched()) {
    if (_switchAsked) {
      stop_in_bootloader(event);
      return;
    }
    _done = true;
    stop_interrupted();
    return;
  }

  if (type == devicelink::wxCONNECTION_STATE_EVENT) {
    auto& evt = static_cast<devicelink::ConnectionStateEvent&>(event);
    if (!_connection || evt.GetId() != _connection->serial) return;
    const std::string message = evt.message.value_or("");
    auto driver = _connection->get_driver();
    if (_reconnecting) {
      if (evt.connected && driver) {
        std::lock_guard guard(_lock);
        _record.firmware_id_after = driver->buildId;
        _record.build_time_after = driver->buildTime;
        _record.software_version_after = driver->softwareVersion;
        // A unit updated from its boot loader is first identified here; what
        // it ran before is not known.
        if (!_identified) {
          _record.device_type = driver->deviceType;
          _record.serial_number = driver->serialNumber;
        }
      }
      _connection->disconnect();
      const bool told = evt.connected && driver;
      apply(_sequence.reconnection_state(evt.connected, message,
                                         told ? driver->deviceType : std::nullopt,
                                         told ? driver->softwareVersion : std::nullopt));
      _done = true;
      return;
    }
    if (evt.connected) {
      if (driver) {
        std::lock_guard guard(_lock);
        _record.device_type = driver->deviceType;
        _record.serial_number = driver->serialNumber;
        _record.software_version = driver->softwareVersion;
        _record.software_version_before = driver->softwareVersion;
        _record.firmware_id_before = driver->buildId;
        _record.build_time_before = driver->buildTime;
      }
      _identified = true;
      // A unit of another type fails before its switch: its boot loader gets nothing.
      if (auto refusal = flashing::device_type_refusal(
              required_types(), driver ? driver->deviceType : std::nullopt, _job.port)) {
        _connection->disconnect();
        _extraFailure = *refusal;
        _done = true;
        return;
      }
      // An older release is refused before the switch too, unless allowed.
      const auto versionBefore = driver ? driver->softwareVersion : std::nullopt;
      if (auto refusal = flashing::downgrade_refusal(_job.imageSoftwareVersion, versionBefore,
                                                     _job.allowDowngrade)) {
        _connection->disconnect();
        _extraFailure = *refusal;
        _done = true;
        return;
      }
      if (const auto older = flashing::downgrade_of(_job.imageSoftwareVersion, versionBefore))
        platform::print_line(flashing::downgrade_allowed_line(*older));
      set_step(UpdateStep::Switching);
      apply(_sequence.update_firmware());
      return;
    }
    // No answer in normal mode, or the link was lost before the switch.
    _connection->disconnect();
    if (!_identified && evt.bootloader) {
      // A blank unit, or one left in its boot loader by an interrupted
      // update: it cannot tell its type there, so an image for certain types
      // goes onto it only when the run states the type.
      if (auto refusal =
              flashing::bootloader_unit_refusal(_job.deviceTypes, _job.deviceType, _job.port)) {
        _extraFailure = *refusal;
        _done = true;
        return;
      }
      // Otherwise it gets its firmware from there, without a switch.
      apply(_sequence.bootloader_found());
      return;
    }
    // The window logs the reason as a line of its own; here it joins the
    // unit's one message.
    _extraFailure =
        evt.reason ? message + " The port could not be opened: " + *evt.reason + "." : message;
    _done = true;
    return;
  }

  if (type == devicelink::wxPROGRAMMING_MODE_EVENT) {
    auto& evt = static_cast<devicelink::ProgrammingModeEvent&>(event);
    if (!_connection || evt.GetId() != _connection->serial) return;
    set_step(UpdateStep::OpeningBootloader);
    apply(_sequence.programming_mode_entered(evt.message.value_or("")));
    return;
  }

  if (type == flashing::wxFLASH_CONNECTION_STATE_EVENT) {
    auto& evt = static_cast<flashing::FlashConnectionStateEvent&>(event);
    if (evt.connected && _flash && !_bootloaderOpened) {
      _bootloaderOpened = true;
      if (evt.chipId)
        _flash->flashThread->enqueue_command(
            std::make_unique<ReadChipUidCommand>(_chipUid, static_cast<int>(*evt.chipId)));
    }
    const bool failedBefore = _sequence.outcome() == flashing::UpdateOutcome::Failed;
    const UpdateStep stepBefore = _sequence.step();
    apply(_sequence.flash_connection_state(evt.connected, evt.message.value_or(""), evt.flashSize,
                                           evt.pageSize, evt.chipId));
    // The first reason stands, as in the sequence.
    if (!failedBefore && _sequence.outcome() == flashing::UpdateOutcome::Failed && evt.error) {
      _failureError = evt.error;
      _failureStep = stepBefore;
    }
  } else if (type == flashing::wxFLASH_ERASE_BLOCKS_EVENT) {
    auto& evt = static_cast<flashing::FlashEraseBlocksEvent&>(event);
    apply(_sequence.erase_update(evt.finished));
    if (_sequence.step() == flashing::UpdateStep::Erasing) progress(evt.nErased, evt.nTotal);
  } else if (type == flashing::wxFLASH_WRITE_BLOCKS_EVENT) {
    auto& evt = static_cast<flashing::FlashWriteBlocksEvent&>(event);
    apply(_sequence.write_update(evt.finished));
    if (_sequence.step() == flashing::UpdateStep::Writing) progress(evt.nWritten, evt.nTotal);
  } else if (type == flashing::wxFLASH_VERIFY_BLOCKS_EVENT) {
    auto& evt = static_cast<flashing::FlashVerifyBlocksEvent&>(event);
    if (_sequence.step() == flashing::UpdateStep::Verifying) progress(evt.nVerified, evt.nTotal);
  } else if (type == flashing::wxFLASH_REPAIR_BLOCKS_EVENT) {
    auto& evt = static_cast<flashing::FlashRepairBlocksEvent&>(event);
    if (_sequence.step() == flashing::UpdateStep::Repairing) progress(evt.nWritten, evt.nTotal);
  } else if (type == flashing::wxFLASH_VERIFY_FINISHED_EVENT) {
    auto& evt = static_cast<flashing::FlashVerifyFinishedEvent&>(event);
    const bool ok = evt.ok.value_or(false);
    if (ok && _job.keepSettings && !_extraFailure) {
      if (auto error = _settings->error()) {
        _extraFailure = *error;
      } else if (_settings->before() != _settings->after()) {
        _extraFailure = SETTINGS_CHANGED_TEXT;
      }
    }
    apply(_sequence.verify_finished(evt.message.value_or(""), ok, evt.rewrite));
  } else if (type == flashing::wxFLASH_REPAIR_FINISHED_EVENT) {
    apply(_sequence.repair_finished());
  } else {
    return;
  }

  const auto step = _sequence.step();
  if (step == flashing::UpdateStep::Ended && !_reconnecting) {
    _done = true;
  } else if (step == flashing::UpdateStep::Stalled) {
    // The window would wait here for ever; a station lets the unit go.
    if (_flash) _flash->disconnect();
    _done = true;
  }
}

void UnitUpdate::apply(const flashing::UpdateActions& actions) {
  for (const auto& action : actions) {
    switch (action.kind) {
      case Kind::Log:
        platform::print_line(action.text);
        break;
      case Kind::ConnectionLost:
        // The worker's own line, the error's kind and text in it: -v shows it.
        platform::print_line(action.text);
        break;
      case Kind::SetProgrammingMode:
        _switchAsked = true;
        _connection->set_programming_mode();
        break;
      case Kind::CloseDeviceLink:
        if (_connection) _connection->disconnect();
        break;
      case Kind::OpenBootloader:
        if (_flash) _flash->detach_parent();
        _flash = flashing::FlashConnection::create(this, _job.port, _job.image, flash_options());
        set_step(UpdateStep::OpeningBootloader);
        break;
      case Kind::KeepSettings:
        _flash->keep_settings(action.keep);
        break;
      case Kind::Erase:
        // The baseline is the unit as it came: a repeated erase must not
        // take pages that the first pass already changed as the new one.
        if (_job.keepSettings && !_settingsBeforeAsked) {
          _settingsBeforeAsked = true;
          read_settings(false);
        }
        _flash->erase_blocks();
        set_step(UpdateStep::Erasing, 0);
        break;
      case Kind::Write:
        _flash->write();
        set_step(UpdateStep::Writing, 0);
        break;
      case Kind::Verify:
        // Read just before the verification: nothing writes between the two,
        // and after a good one the boot loader has started the firmware.
        if (_job.keepSettings) read_settings(true);
        _flash->verify();
        set_step(UpdateStep::Verifying, 0);
        break;
      case Kind::Repair:
        _flash->rewrite(action.pages);
        set_step(UpdateStep::Repairing, 0);
        break;
      case Kind::StartApplication:
        _flash->start_application();
        break;
      case Kind::CloseBootloader:
        _flash->disconnect();
        break;
      case Kind::Reconnect:
        set_step(UpdateStep::Reconnecting);
        // The new firmware needs a moment to start before it can answer.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        _reconnecting = true;
        if (_connection) _oldConnections.push_back(_connection);
        _connection = devicelink::Connection::create(this, _job.port);
        break;
    }
  }
}

flashing::FlashOptions UnitUpdate::flash_options() const {
  flashing::FlashOptions options;
  options.baudrate = _job.baud;
  options.multiPageErase = true;
  options.skipErasedBlocks = true;
  options.ramFlasher = _job.flasher == UnitJob::Flasher::Ram;
  options.flasherBaud = _job.flasherBaud;
  options.readBack = _job.readBack;
  options.flasherPrograms = _job.flasherPrograms;
  return options;
}

void UnitUpdate::fill_flasher(std::string& message) {
  // Only a unit whose flash was touched was written by either path.
  if (!_flash || !_sequence.flash_touched()) return;
  const auto choice = _flash->flashThread->flasher_choice();
  _record.flasher = choice.used ? "ram" : "rom";
  if (choice.used) _record.flasher_baud = static_cast<int>(choice.baud.value_or(0));
  if (choice.fallback) {
    const std::string line = flashing::flasher_fallback_line(*choice.fallback);
    message = message.empty() ? line : message + " " + line;
  }
}

void UnitUpdate::read_settings(bool after) {
  _flash->flashThread->enqueue_command(std::make_unique<ReadSettingsCommand>(_settings, after));
}

}  // namespace production
