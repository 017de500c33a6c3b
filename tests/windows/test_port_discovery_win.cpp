// Port discovery from the registry's SERIALCOMM list, run under Wine in a
// private prefix: the test adds and removes values of its own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "devicelink/comm.h"

namespace {

using devicelink::enumerate_serial_ports;
using Ports = std::vector<std::string>;

// Changes the live SERIALCOMM key and compares what enumerate_serial_ports returns. One test adds
// ports to those already listed and relies on the destructor of SerialCommValues to remove them;
// the other deletes the whole key, takes the list, then rebuilds the key from a saved copy. Both
// alter state shared by the whole registry, so they must not run at the same time.
constexpr const wchar_t* kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Widens char by char without decoding, which is right for ASCII only; the names used here are
// ASCII.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Values this test adds under SERIALCOMM, as a driver would: a device name
// and the port name. They go again when the test ends.
class SerialCommValues {
 public:
  SerialCommValues() {
    // Opens the key if it exists and creates it otherwise; the volatile option counts only for a
    // new key.
    const LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr,
                                      REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &_key, nullptr);
    if (rc != ERROR_SUCCESS) _key = nullptr;
  }
  ~SerialCommValues() {
    // Without a key nothing was ever added, so this loop is then empty. The key itself stays.
    for (const auto& name : _added) ::RegDeleteValueW(_key, name.c_str());
    if (_key) ::RegCloseKey(_key);
  }
  // A copy would delete the same values and close the same handle twice.
  SerialCommValues(const SerialCommValues&) = delete;
  SerialCommValues& operator=(const SerialCommValues&) = delete;

  bool ok() const { return _key != nullptr; }

  void add(const std::string& device, const std::string& port) {
    const std::wstring name = widen(device), data = widen(port);
    // The size is in bytes and includes the terminating null: "COM3" takes (4 + 1) * 2 = 10.
    ASSERT_EQ(
        ::RegSetValueExW(_key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                         static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    // Reached only if the value was written, since a failed assertion returns from add.
    _added.push_back(name);
  }

 private:
  HKEY _key = nullptr;
  std::vector<std::wstring> _added;
};

Ports sorted(Ports ports) {
  std::sort(ports.begin(), ports.end());
  return ports;
}

TEST(PortDiscoveryRegistry, ListsThePortsOfSerialCommSortedBytewiseWithDuplicates) {
  // The machine may have ports of its own, so each expectation is built on top of these.
  const Ports before = enumerate_serial_ports();
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));

  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const Case cases[] = {
      {"COM3, COM10, COM1",
       {{"\\Device\\TarvexTest0", "COM3"},
        {"\\Device\\TarvexTest1", "COM10"},
        {"\\Device\\TarvexTest2", "COM1"}}},
      {"the same port under two device names",
       {{"\\Device\\TarvexTestA", "COM7"}, {"\\Device\\TarvexTestB", "COM7"}}},
      {"names beyond COM ports",
       {{"\\Device\\TarvexTestUsb", "COM256"}, {"\\Device\\TarvexTestVirtual", "CNCA0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so its destructor clears one case's values before the next begins.
    SerialCommValues values;
    ASSERT_TRUE(values.ok());
    Ports expected = before;
    for (const auto& [device, port] : c.values) {
      values.add(device, port);
      // Duplicates stay: COM7 under two devices is expected twice.
      expected.push_back(port);
    }
    // Byte-wise order, never numeric: COM10 before COM2.
    EXPECT_EQ(enumerate_serial_ports(), sorted(expected));
  }
  EXPECT_EQ(enumerate_serial_ports(), before) << "the values of the test are gone again";
}

// A machine without any serial port has no SERIALCOMM key at all. The key is
// set aside under another name and brought back, values and all.
TEST(PortDiscoveryRegistry, NoSerialCommKeyGivesAnEmptyList) {
  HKEY devicemap = nullptr;
  ASSERT_EQ(
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP", 0, KEY_ALL_ACCESS, &devicemap),
      ERROR_SUCCESS);
  std::vector<std::pair<std::wstring, std::wstring>> saved;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(devicemap, L"SERIALCOMM", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      wchar_t data[256];
      // Both lengths are overwritten by each call and so are set again every round. The name's
      // counts characters, the data's bytes.
      DWORD nameLen = 256, dataLen = sizeof data, type = 0;
      if (::RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data),
                          &dataLen) != ERROR_SUCCESS) {
        break;
      }
      saved.emplace_back(std::wstring(name, nameLen), std::wstring(data));
    }
    ::RegCloseKey(key);
    ASSERT_EQ(::RegDeleteKeyW(devicemap, L"SERIALCOMM"), ERROR_SUCCESS);
  }

  // Kept in a variable and checked only at the end, once the key and its values are back.
  const Ports found = enumerate_serial_ports();

  ASSERT_EQ(::RegCreateKeyExW(devicemap, L"SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& [name, data] : saved) {
    ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
  ::RegCloseKey(devicemap);
  EXPECT_EQ(found, Ports{});
}

}  // namespace
