// Device link: port discovery.
#pragma once

#include <string>
#include <vector>

namespace devicelink {

// Names of the serial ports present, sorted byte-wise (COM10 before COM2);
// the same name may appear twice. Made afresh on every call.
std::vector<std::string> enumerate_serial_ports();

// The absolute path of a symbolic link's target: an absolute target as stored,
// a relative one joined to the link's folder and normalised by text.
// Throws std::system_error when link is not a symbolic link or cannot be read.
std::string readlink_abs(const std::string& link);

// The ports that the symbolic links in folder (normally /dev/serial/by-id)
// point to, unsorted. Hidden entries and anything that is not a link are
// skipped, as is a link that vanishes while it is being read.
std::vector<std::string> ports_linked_from(const std::string& folder);

// Normalises a path by text alone: repeated separators and "." parts go, each
// ".." removes the part before it; a relative path is taken from the current
// folder first.
std::string normalize_abs_path(const std::string& path);

}  // namespace devicelink
