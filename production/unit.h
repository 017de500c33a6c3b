// One unit of a production run as the run sees it: an update that runs on a
// thread of the run's, can be asked to stop, and ends in its record row.
// What drives the device (the workers, wxBase) stays behind it.
#pragma once

#include <functional>
#include <string>

#include "record/update_record.h"

namespace production {

// The message of a unit stopped by an interrupt before its flash was touched.
inline const char* const INTERRUPTED_BEFORE_ERASE_TEXT =
    "Interrupted before erasing: the unit's flash was not changed.";

// What the display shows of a unit.
struct UnitStatus {
  std::string step;  // "connecting", "erasing", ...
  int percent = -1;  // -1: no share known
  bool ended = false;
};

using StatusListener = std::function<void(const UnitStatus&)>;

class Unit {
 public:
  virtual ~Unit() = default;
  // Runs the whole update on the calling thread and returns its record.
  virtual record::UpdateRecord run() = 0;
  // Any thread. Before the erase, the unit stops at its next event;
  // afterwards its update runs on to its end.
  virtual void interrupt() = 0;
  // Any thread: whether the erase has begun.
  virtual bool flash_touched() const = 0;
  // Any thread: the record as it stands, for a program that must end at once.
  virtual record::UpdateRecord snapshot() const = 0;
  // Any thread: whether the update synchronised the unit's boot loader (at
  // the job's rate), so that a unit left there is asked at that rate.
  virtual bool bootloader_opened() const { return false; }
};

}  // namespace production
