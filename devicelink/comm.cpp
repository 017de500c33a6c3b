/*
 * Finds the serial ports present: on Windows from the values of a registry key, on Linux from the
 * symbolic links in /dev/serial/by-id; on other systems the list is empty. enumerate_serial_ports
 * has its source chosen at compile time and sorts what it gets. On Linux each link goes through
 * readlink_abs, which passes relative targets to normalize_abs_path, so callers get a device path
 * and not the link's name. No state is kept between calls.
 */
#include "devicelink/comm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace devicelink {

namespace {

#ifdef _WIN32
std::string narrow(const wchar_t* text, int length) {
  if (length <= 0) return {};
  // The first call only measures the UTF-8 length; the second fills the buffer.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::vector<std::string> ports_from_registry() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  // Closes the key on every way out, including the throws below.
  struct KeyCloser {
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
  } closer{key};

  DWORD count = 0, maxName = 0, maxData = 0;
  LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                             &maxName, &maxData, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) throw std::system_error(rc, std::system_category(), "SERIALCOMM");

  std::vector<std::string> ports;
  // The reported longest name does not count its terminator, hence the extra character.
  std::vector<wchar_t> name(maxName + 1);
  std::vector<BYTE> data(maxData + sizeof(wchar_t));
  for (DWORD i = 0; i < count; ++i) {
    // Both lengths are in-out: the call overwrites them with the sizes it used, so they must be
    // set back to the full capacity on each turn.
    DWORD nameLen = static_cast<DWORD>(name.size());
    DWORD dataLen = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
    if (rc != ERROR_SUCCESS) throw std::system_error(rc, std::system_category(), "SERIALCOMM");
    auto text = reinterpret_cast<const wchar_t*>(data.data());
    // dataLen counts bytes, usually with the terminator: "COM3" arrives as 10 bytes, so 5
    // characters, and trimming leaves 4.
    int chars = static_cast<int>(dataLen / sizeof(wchar_t));
    while (chars > 0 && text[chars - 1] == L'\0') --chars;
    ports.push_back(narrow(text, chars));
  }
  return ports;
}
#endif

}  // namespace

std::string normalize_abs_path(const std::string& path) {
  std::string full = path;
#ifndef _WIN32
  if (full.empty() || full.front() != '/') {
    std::string cwd;
    if (char* here = ::getcwd(nullptr, 0)) {
      cwd = here;
      ::free(here);
    }
    full = cwd + "/" + full;
  }
#endif
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Empty parts drop out, which removes doubled and trailing slashes.
  // "/dev/serial/by-id/../../ttyUSB0" pushes three parts, pops two and gives "/dev/ttyUSB0".
  while (pos <= full.size()) {
    std::size_t slash = full.find('/', pos);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

#ifndef _WIN32
std::string readlink_abs(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink " + link);
    // readlink cuts a long target without reporting it, so a completely filled buffer may be
    // incomplete; it is doubled and read again.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (!target.empty() && target.front() == '/') return target;
  const auto slash = link.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : link.substr(0, slash);
  return normalize_abs_path(folder.empty() ? target : folder + "/" + target);
}

std::vector<std::string> ports_linked_from(const std::string& folder) {
  std::vector<std::string> ports;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ports;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = folder + "/" + entry->d_name;
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and never report a link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    try {
      ports.push_back(readlink_abs(path));
    } catch (const std::system_error&) {
      // Unplugged between the listing and the reading: the port is gone.
    }
  }
  ::closedir(dir);
  return ports;
}
#else
std::string readlink_abs(const std::string& link) {
  throw std::system_error(ERROR_NOT_SUPPORTED, std::system_category(), "readlink " + link);
}

std::vector<std::string> ports_linked_from(const std::string&) { return {}; }
#endif

std::vector<std::string> enumerate_serial_ports() {
  std::vector<std::string> ports;
#if defined(_WIN32)
  ports = ports_from_registry();
#elif defined(__linux__)
  ports = ports_linked_from("/dev/serial/by-id");
#endif
  // Neither the registry nor readdir promises an order, so sorting makes successive lists
  // comparable.
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace devicelink
