/*
 * Turns a caught exception into one operator sentence in two separate stages. The first sorts the
 * exception by its C++ type, and for some types by a detail it carries, into a FailureKind. The
 * second joins fixed phrases chosen by that kind with a phrase about the unit chosen by the update
 * step. The exception's own text takes no part in either stage, and no state is kept between
 * calls.
 */
#include "production/failure_text.h"

#include "flashing/mcuload.h"
#include "flashing/ram_flasher.h"
#include "platform/serial_port.h"

namespace production {

// Rethrows the stored error so that the catch clauses can sort it by its dynamic type; nothing
// escapes, as the last clause takes whatever is left. Clauses are tried from top to bottom, so a
// derived type must stand above its base or its own clause is never reached.
FailureKind failure_kind(const std::exception_ptr& error) {
  // std::rethrow_exception must not be given a null pointer, so an absent error is answered before
  // the try.
  if (!error) return FailureKind::Internal;
  try {
    std::rethrow_exception(error);
  } catch (const platform::SerialTimeoutError&) {
    return FailureKind::PortStalled;
  } catch (const platform::SerialError&) {
    return FailureKind::PortLost;
  } catch (const flashing::SerialException&) {
    return FailureKind::PortUnopenable;
  } catch (const flashing::RamFlasherException& e) {
    using Cause = flashing::RamFlasherException::Cause;
    // Causes that call for the same advice share a kind: NoAnswer and Stopped both give
    // FlasherSilent.
    switch (e.cause) {
      case Cause::NoAnswer:
      case Cause::Stopped:
        return FailureKind::FlasherSilent;
      case Cause::Refused:
      case Cause::FlashError:
        return FailureKind::FlasherRefused;
      case Cause::NoBootloader:
        return FailureKind::NoBootloader;
      case Cause::Other:
        break;
    }
    // Reached through Cause::Other, which breaks out of the switch.
    return FailureKind::Garbled;
  } catch (const flashing::ConnectingException&) {
    return FailureKind::NoBootloader;
  } catch (const flashing::NoAnswerException&) {
    return FailureKind::NoAnswer;
  } catch (const flashing::NoAckException&) {
    return FailureKind::Refused;
  } catch (const flashing::UnexpectedAnswerException&) {
    return FailureKind::Garbled;
  } catch (const flashing::FlashSizeUnknownException& e) {
    // One exception type yields two kinds because the advice differs: removing the protection
    // erases the chip, while an unreadable size only asks for replugging.
    return e.refused_as_protected() ? FailureKind::ReadProtected : FailureKind::SizeUnreadable;
  } catch (const flashing::CommandNotAllowedException&) {
    return FailureKind::NotOffered;
  } catch (...) {
    return FailureKind::Internal;
  }
}

namespace {

// Filled by position in wording(), so the order of the fields must match the braces there. The
// pointers refer to string literals, which live as long as the program.
struct Wording {
  const char* what;  // what happened
  bool inStep;       // followed by "while <step>"
  const char* why;
  const char* todo;  // after what the unit holds now
};

// With no default label, a compiler that checks enum switches can point out a kind added without
// its phrases.
Wording wording(FailureKind kind) {
  switch (kind) {
    case FailureKind::PortLost:
      return {"the port was lost", true, "the unit was unplugged or lost power",
              "plug it in again"};
    case FailureKind::PortStalled:
      return {"the port stopped taking data", true, "the adapter or its driver hangs",
              "unplug the adapter and plug it in again"};
    case FailureKind::PortUnopenable:
      return {"the port could not be opened for the boot loader", false,
              "another program holds it, or it is gone", "free the port and update it again"};
    case FailureKind::NoBootloader:
      return {"the boot loader did not answer", false,
              "the unit did not start it, or its line is disturbed", "plug it in again"};
    case FailureKind::NoAnswer:
      return {"the unit stopped answering", true,
              "it was unplugged or lost power, or its line is disturbed", "plug it in again"};
    case FailureKind::Refused:
      return {"the boot loader refused a command", true, "the chip did not take it",
              "update it again"};
    case FailureKind::Garbled:
      return {"the unit's answers were garbled", true, "its line is disturbed or too fast for it",
              "update it again, at a lower --baud if it recurs"};
    case FailureKind::ReadProtected:
      return {"the boot loader refused to read the flash size", false,
              "the chip may be read-protected",
              "remove the protection (mcuload -T, which erases the chip), then update it again"};
    case FailureKind::SizeUnreadable:
      return {"the chip's flash size could not be read", false,
              "its answers were neither yes nor no, as on a disturbed line", "plug it in again"};
    case FailureKind::NotOffered:
      return {"the boot loader lacks a command needed", true,
              "this chip's boot loader is of another kind", "this program cannot update it"};
    case FailureKind::FlasherSilent:
      return {"the RAM flasher stopped answering", true,
              "the unit was unplugged or lost power, or its line is disturbed",
              "plug it in again, at a lower --flasher-baud or with --flasher rom if it recurs"};
    case FailureKind::FlasherRefused:
      return {"the RAM flasher could not write the flash", true,
              "it refused a request or the flash reported an error (-v shows which)",
              "update it again"};
    case FailureKind::Internal:
      break;
  }
  // Internal breaks out to here, as would a value outside the enumeration, so each call returns a
  // full set of phrases.
  return {"the update failed", true, "an error of this program (-v shows it)", "update it again"};
}

// What the unit holds after an error in step.
const char* unit_state(flashing::UpdateStep step) {
  using flashing::UpdateStep;
  // Erasing, Writing and Repairing share an answer because the flash may be only partly written in
  // any of them.
  switch (step) {
    case UpdateStep::Switching:
    case UpdateStep::OpeningBootloader:
      return "its firmware was not changed";
    case UpdateStep::Erasing:
    case UpdateStep::Writing:
    case UpdateStep::Repairing:
      return "it holds no complete firmware now";
    case UpdateStep::Verifying:
      return "its new firmware was not verified";
    case UpdateStep::Closing:
    case UpdateStep::Reconnecting:
    case UpdateStep::Stalled:
    case UpdateStep::Ended:
      break;
  }
  return "its new firmware was written and verified";
}

// "while writing", "while opening the boot loader".
std::string while_in(flashing::UpdateStep step) {
  if (step == flashing::UpdateStep::OpeningBootloader) return "while opening the boot loader";
  return std::string("while ") + flashing::step_name(step);
}

}  // namespace

std::string failure_line(FailureKind kind, flashing::UpdateStep step) {
  const Wording w = wording(kind);
  std::string line = w.what;
  // Even when the step is left out here, it still selects the unit_state phrase below.
  if (w.inStep) line += " " + while_in(step);
  return line + ": " + w.why + "; " + unit_state(step) + ", " + w.todo;
}

}  // namespace production
