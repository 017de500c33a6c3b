// One unit's production update: the normal-mode and flash workers of one
// port, driven by the update sequence, on a thread of the caller's. The
// workers post their events here; they are taken from this object's own
// queue on the unit's thread, so no wx event loop is needed.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flashing/ram_flasher.h"
#include "flashing/update_sequence.h"
#include "production/unit.h"
#include "record/update_record.h"

namespace devicelink {
class Connection;
}
namespace flashing {
class FlashConnection;
struct FlashOptions;
}  // namespace flashing

namespace production {

inline const char* const SETTINGS_CHANGED_TEXT = "The device's settings changed during the update.";

struct UnitJob {
  std::string port;
  std::vector<std::uint8_t> image;
  std::string imageName;
  std::string imageSha256;      // of the bytes written
  std::string imageFileSha256;  // of the file as shipped; empty: not known
  bool keepSettings = false;
  std::string station;
  unsigned baud = 38400;  // of the boot-loader link
  // From a signed image: the device types it is for (absent: any), its
  // version and the ID of the key that signed it.
  std::optional<std::vector<int>> deviceTypes;
  std::optional<std::vector<int>> chipIds;  // the chips it is built for (absent: any)
  // The type this run updates (--device-type): a unit must report it before
  // and after the update, and one found in its boot loader is taken to be of
  // it. Absent: the image's types decide, and a unit that cannot tell its
  // type is refused when the image names any.
  std::optional<int> deviceType;
  std::optional<std::string> imageVersion;
  std::optional<std::string> imageKeyId;
  // The software version the release names: a unit that reports a higher one
  // is refused before its switch unless allowDowngrade (--allow-downgrade),
  // and every unit must report it after the update.
  std::optional<int> imageSoftwareVersion;
  bool allowDowngrade = false;
  // The path that writes the flash (--flasher): the ROM boot loader's, or
  // the RAM flasher, which falls back to the ROM path on a unit it cannot
  // serve.
  enum class Flasher { Rom, Ram };
  Flasher flasher = Flasher::Rom;
  unsigned flasherBaud = flashing::DEFAULT_FLASHER_BAUD;  // the first rate proposed
  bool readBack = false;  // --verify read-back: the flasher reads it all back too
  flashing::FlasherProgramSource flasherPrograms;
};

// Whether the boot loader of the device on port answers. Handed to the
// normal-mode worker, which asks it when the device does not answer: a unit
// left in its boot loader is then updated from there. Unset: such a unit
// fails with the worker's line.
using BootloaderProbe = std::function<bool(const std::string& port)>;

class UnitUpdate : public wxEvtHandler, public Unit {
 public:
  UnitUpdate(UnitJob job, StatusListener listener, BootloaderProbe probe = {});
  ~UnitUpdate() override;

  // Runs the whole update on the calling thread and returns its record.
  record::UpdateRecord run() override;

  // Any thread. Before the erase, the unit stops at its next event;
  // afterwards its update runs on to its end.
  void interrupt() override;
  bool flash_touched() const override { return _flashTouched; }
  bool bootloader_opened() const override { return _bootloaderOpened; }
  // A copy of the record as it stands, for a program that must end at once.
  record::UpdateRecord snapshot() const override;

  // The workers post here, from their threads.
  void QueueEvent(wxEvent* event) override;

  // Filled in on the flash worker's thread; public for the worker's command.
  class SettingsHashes;
  class ChipUid;

 private:
  std::unique_ptr<wxEvent> next_event();
  void handle(wxEvent& event);
  void apply(const flashing::UpdateActions& actions);
  // A step of the shared sequence under its one name, or a step of this unit's own.
  void set_step(flashing::UpdateStep step, int percent = -1);
  void set_step(const std::string& step, int percent = -1);
  void progress(long long done, long long total);
  void stop_interrupted();
  void stop_in_bootloader(wxEvent& event);
  void read_settings(bool after);
  void release_workers();
  // A station's line: the job's rate, few erase commands, no blocks of 0xFF
  // sent into freshly erased pages.
  flashing::FlashOptions flash_options() const;
  // The record's flasher columns; a fallback to the ROM path joins message.
  // Under _lock.
  void fill_flasher(std::string& message);

  // The types a unit must report: the stated one, else the image's.
  std::optional<std::vector<int>> required_types() const;

  UnitJob _job;
  StatusListener _listener;
  BootloaderProbe _probe;
  int _verificationErrors = 0;  // one give-up count per unit
  flashing::UpdateSequence _sequence;

  std::shared_ptr<devicelink::Connection> _connection;
  std::vector<std::shared_ptr<devicelink::Connection>> _oldConnections;
  std::shared_ptr<flashing::FlashConnection> _flash;
  std::shared_ptr<SettingsHashes> _settings;
  std::shared_ptr<ChipUid> _chipUid;
  bool _identified = false;  // the first normal-mode connection answered
  bool _reconnecting = false;
  bool _switchAsked = false;          // the device was told to enter its boot loader
  bool _settingsBeforeAsked = false;  // the settings' baseline is read once per unit
  bool _done = false;
  std::optional<std::string> _extraFailure;  // failures the sequence does not know
  // The error that failed the update in the boot loader, and the step it
  // came in: the operator's line is built from them.
  std::exception_ptr _failureError;
  flashing::UpdateStep _failureStep = flashing::UpdateStep::OpeningBootloader;

  mutable std::mutex _lock;  // guards the queue, _record and _status
  std::condition_variable _wake;
  std::deque<std::unique_ptr<wxEvent>> _events;
  std::atomic<bool> _interrupted{false};
  std::atomic<bool> _flashTouched{false};
  std::atomic<bool> _bootloaderOpened{false};
  record::UpdateRecord _record;
  UnitStatus _status;
};

}  // namespace production
