// The operator's line for a unit whose boot-loader phase ended in an error:
// what happened, why, what the unit holds now and what to do. It is built
// from the error's kind, never from its wording; the worker's own message
// (the error's kind and text) stays the record's message and -v's line.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "flashing/update_sequence.h"

namespace production {

enum class FailureKind {
  PortLost,        // the OS lost the port: unplugged, or the adapter lost power
  PortStalled,     // a write to the port did not complete in time
  PortUnopenable,  // the port could not be opened for the boot loader
  NoBootloader,    // the boot loader answered no synchronisation
  NoAnswer,        // the boot loader stopped answering
  Refused,         // the boot loader refused a command (NACK)
  Garbled,         // an answer of the wrong shape
  ReadProtected,   // the flash size read was refused as a read-protected chip does
  SizeUnreadable,  // the flash size read got answers that were no acknowledgement
  NotOffered,      // the boot loader does not offer a command the update needs
  FlasherSilent,   // the RAM flasher stopped answering, or stopped for want of the host
  FlasherRefused,  // the RAM flasher refused a request, or the flash reported an error
  Internal,        // anything else: an error of this program
};

FailureKind failure_kind(const std::exception_ptr& error);

// The line for an error of kind in step (the step the update was in when the
// error came). Lower case first: it follows "FAILED" or a unit's label.
std::string failure_line(FailureKind kind, flashing::UpdateStep step);

}  // namespace production
