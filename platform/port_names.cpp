#include "platform/port_names.h"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <windows.h>
#else
#include <glob.h>
#include <sys/stat.h>
#endif

namespace platform {

bool is_port_pattern(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return false;
#else
  return name.find_first_of("*?[") != std::string::npos;
#endif
}

#ifdef _WIN32

namespace {
std::wstring device_path(const std::string& name) {
  // Names beyond COM9 open only with the device prefix: COM12 becomes \\.\COM12, and a name
  // already prefixed stays unchanged.
  std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
  return std::wstring(path.begin(), path.end());
}
}  // namespace

bool port_present(const std::string& name) {
  // Share mode 0 makes this probe exclusive, so the handle must be closed before the port can be
  // opened for use.
  const HANDLE handle = CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return true;
  }
  // Held by another program (or by this one, while a unit is updated on it).
  return GetLastError() == ERROR_ACCESS_DENIED;
}

std::vector<std::string> matching_ports(const std::string& pattern) {
  if (port_present(pattern)) return {pattern};
  return {};
}

std::optional<std::string> port_device_key(const std::string& name) {
  std::string base = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (base.size() > 3 && base.compare(0, 3, "COM") == 0 &&
      base.find_first_not_of("0123456789", 3) == std::string::npos) {
    // COM03 and COM3 are one port.
    const auto digits = base.find_first_not_of('0', 3);
    return "COM" + (digits == std::string::npos ? std::string("0") : base.substr(digits));
  }
  if (!port_present(name)) return std::nullopt;
  return base;
}

#else

bool port_present(const std::string& name) {
  struct stat info {};
  return ::stat(name.c_str(), &info) == 0;
}

std::optional<std::string> port_device_key(const std::string& name) {
  // stat follows every link: a by-id name, a link of the test's own and the
  // device node itself give one answer.
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) return std::nullopt;
  if (S_ISCHR(info.st_mode))
    return "c" + std::to_string(static_cast<unsigned long long>(info.st_rdev));
  return "f" + std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(info.st_ino));
}

std::vector<std::string> matching_ports(const std::string& pattern) {
  if (!is_port_pattern(pattern)) {
    if (port_present(pattern)) return {pattern};
    return {};
  }
  std::vector<std::string> names;
  glob_t found{};
  // No match is a nonzero result too, and leaves the list empty.
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) names.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  // A link whose device has gone stays in the folder for a moment.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return !port_present(name); }),
              names.end());
  // Byte order, not numeric: /dev/ttyUSB10 comes before /dev/ttyUSB2.
  std::sort(names.begin(), names.end());
  return names;
}

#endif

}  // namespace platform
