// The questions a station asks a port between two units: is a unit there,
// who is it, and is it still there. None of them writes the flash, and only
// the boot-loader probe pulses the reset line.
#pragma once

#include <optional>
#include <string>

#include "production/line_observer.h"

namespace production {


struct NormalProbe {
  // The port would not open: the OS's reason.
  std::optional<std::string> openError;
  // The unit answered in its normal mode; its fields may be empty when the
  // unit stopped answering half-way.
  std::optional<UnitIdentity> identity;
};

// The normal-mode identity, as the window's link asks it: the escape probe,
// then the serial number and the build identifier. Bounded by the link's
// time-outs (0.2 s for a port where nothing answers).
NormalProbe probe_normal_mode(const std::string& port);

// Whether a boot loader answers after a reset pulse: the boot-loader probe
// of the window's recovery path with one synchronisation try, so that it
// takes 0.6 s on a port where nothing answers. Only for a port seen empty
// since its last unit: it restarts whatever the unit runs.
bool bootloader_answers_after_reset(const std::string& port);

// Whether a boot loader that is already synchronised answers its Get
// command. No reset, no synchronisation byte: a unit left in its boot loader
// after a failure stays as it is. Any answer counts as a unit there. Bounded
// by 0.3 s of waiting for the first byte.
bool bootloader_get_answers(const std::string& port);

}  // namespace production
