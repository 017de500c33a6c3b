// Free-form baud rates (e.g. 250000) need the kernel's termios2 interface.
// Its header redefines the names of <termios.h>, so it lives in a translation
// unit of its own and only an errno-style result crosses the boundary.
#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>

namespace platform::detail {

// Returns 0 or an errno value.
int set_custom_baud(int fd, unsigned baud) {
#if defined(__linux__) && defined(TCSETS2) && defined(BOTHER)
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
#else
  (void)fd;
  (void)baud;
  return EINVAL;
#endif
}

}  // namespace platform::detail
