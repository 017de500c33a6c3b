// Serial ports that come and go: a USB adapter plugged into a fixture, a
// COM name that Windows gives and takes back. A name is looked at as it is
// now, never remembered.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whether the name holds a shell pattern (*, ? or [) to be matched against
// the names present, rather than naming one port.
bool is_port_pattern(const std::string& name);

// The names present that the pattern matches, sorted. A plain name gives
// itself when present, else nothing. Patterns are matched on POSIX only;
// on Windows every name is plain.
std::vector<std::string> matching_ports(const std::string& pattern);

// Whether a port of that name exists now. POSIX: the path (through its
// links) is there. Windows: the port opens, or is held by someone else;
// the registry's list lags behind a device that has just come or gone.
bool port_present(const std::string& name);

// What the name reaches, for telling two names of one port apart: POSIX,
// the device number of the path through its links (another adapter may get
// it after an unplug, so it is asked afresh each time); Windows, the COM
// number, whatever its spelling (COM3, com3, \\.\COM3), from the name
// alone. Absent when a POSIX name reaches nothing now.
std::optional<std::string> port_device_key(const std::string& name);

}  // namespace platform
