#include "platform/serial_low_latency.h"

#include <atomic>
#include <cerrno>

#if defined(__linux__)
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace platform::detail {

namespace {

#if defined(__linux__)
constexpr int kLowLatency = ASYNC_LOW_LATENCY;
#else
constexpr int kLowLatency = 0x2000;
#endif

class KernelDriver : public SerialFlagsDriver {
 public:
  int get_flags(int fd, int& flags) override {
#if defined(__linux__) && defined(TIOCGSERIAL)
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return errno;
    flags = info.flags;
    return 0;
#else
    (void)fd;
    (void)flags;
    return ENOTTY;
#endif
  }
  int set_flags(int fd, int flags) override {
#if defined(__linux__) && defined(TIOCSSERIAL)
    // The other fields go back as they were read: only the flag changes.
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return errno;
    info.flags = flags;
    if (::ioctl(fd, TIOCSSERIAL, &info) != 0) return errno;
    return 0;
#else
    (void)fd;
    (void)flags;
    return ENOTTY;
#endif
  }
};

// Never destroyed: a detached worker may close its port while the process
// ends, after the statics have gone.
SerialFlagsDriver& kernel_driver() {
  static SerialFlagsDriver* const driver = new KernelDriver;
  return *driver;
}

// Null: the kernel's.
std::atomic<SerialFlagsDriver*> currentDriver{nullptr};

SerialFlagsDriver& current_driver() {
  SerialFlagsDriver* driver = currentDriver.load();
  return driver ? *driver : kernel_driver();
}

}  // namespace

SerialFlagsDriver* set_serial_flags_driver(SerialFlagsDriver* driver) {
  SerialFlagsDriver* previous = currentDriver.exchange(driver);
  return previous ? previous : &kernel_driver();
}

int low_latency_flag() { return kLowLatency; }

std::optional<int> request_low_latency(int fd) {
  SerialFlagsDriver& driver = current_driver();
  int flags = 0;
  // ENOTTY or EINVAL: no such mode here. Any other refusal is as good: the
  // port works, only more slowly.
  if (driver.get_flags(fd, flags) != 0) return std::nullopt;
  if (flags & kLowLatency) return std::nullopt;
  if (driver.set_flags(fd, flags | kLowLatency) != 0) return std::nullopt;
  return flags;
}

void restore_serial_flags(int fd, int flags) {
  SerialFlagsDriver& driver = current_driver();
  int now = 0;
  if (driver.get_flags(fd, now) != 0) return;
  // Only the flag this program set goes back; the rest may have been changed
  // by someone else meanwhile.
  const int restored = (now & ~kLowLatency) | (flags & kLowLatency);
  if (restored != now) driver.set_flags(fd, restored);
}

}  // namespace platform::detail
