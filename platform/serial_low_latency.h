// Low-latency mode of a Linux serial driver. USB serial adapters hold
// received bytes back for a while (an FTDI chip up to 16 ms) before they send
// them on; every acknowledgement of the boot loader would wait that long. In
// low-latency mode the FTDI driver, and others, pass bytes on at once.
#pragma once

#include <optional>

namespace platform::detail {

// The two driver requests the mode needs (TIOCGSERIAL and TIOCSSERIAL on
// Linux). Each returns 0 or an errno value. Tests put a recording one in
// place of the kernel's.
class SerialFlagsDriver {
 public:
  virtual ~SerialFlagsDriver() = default;
  virtual int get_flags(int fd, int& flags) = 0;
  virtual int set_flags(int fd, int flags) = 0;
};

// The driver the serial ports use from now on; null puts the kernel's back.
// Returns the one used until now. Set it while no port is being opened.
SerialFlagsDriver* set_serial_flags_driver(SerialFlagsDriver* driver);

// Asks the port for low-latency mode. Returns the flags to put back at close
// when it changed them; nothing when the port has no such mode (a
// pseudo-terminal, an on-board UART without it), refused it, or had it on
// already. Never fails.
std::optional<int> request_low_latency(int fd);
// Puts the flags back; a port that refuses is left as it is.
void restore_serial_flags(int fd, int flags);

// The flag of low-latency mode (ASYNC_LOW_LATENCY).
int low_latency_flag();

}  // namespace platform::detail
