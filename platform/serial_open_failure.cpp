#include <string>

#include "platform/serial_port.h"

#if defined(__linux__)
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace platform {

std::string open_failure_reason(const std::string& port, const std::string& serialText) {
  const std::string openPrefix = "could not open port " + port + ": ";
  std::string reason =
      serialText.starts_with(openPrefix) ? serialText.substr(openPrefix.size()) : serialText;
#if defined(__linux__)
  // The usual first stumble on Linux: serial devices belong to a group
  // (dialout on most distributions) that a new user is not in.
  struct stat info {};
  if (::access(port.c_str(), R_OK | W_OK) != 0 && errno == EACCES &&
      ::stat(port.c_str(), &info) == 0) {
    const group* owner = ::getgrgid(info.st_gid);
    const std::string name = owner ? owner->gr_name : std::to_string(info.st_gid);
    // Joining the group helps only when the group may read and write the
    // port, and nobody should be told to join root.
    const bool groupMay = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (groupMay && info.st_gid != 0 && name != "root") {
      reason += "; the user must be in the group that owns the device, '" + name +
                "' (e.g. sudo usermod -aG " + name + " $USER, then log in again)";
    } else {
      reason += "; this user has no right to read and write the port";
    }
  }
#endif
  return reason;
}

}  // namespace platform
