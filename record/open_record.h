// The one place that knows which store a --record target means: an address
// postgresql://... or postgres://..., or a key=value connection string, is
// the plant's server, reached through a spool file on this machine;
// anything else is a local SQLite file.
#pragma once

#include <memory>
#include <string>

#include "record/update_record.h"

namespace record {

// The spool tarvex-update uses when none is given, in the current folder.
inline constexpr const char* DEFAULT_SPOOL_FILE = "tarvex-record-spool.sqlite";

// Opens the store for target; spoolPath is used only for a server, whose
// address is checked first (check_address), before anything is opened.
// Throws RecordConfigError when the store can never be used as given (the
// caller refuses to start), RecordError for other failures of a local file.
std::unique_ptr<RecordStore> open_record(const std::string& target, const std::string& spoolPath);

// The line a station shows while rows wait for the server.
std::string waiting_line(const ForwardState& state);

}  // namespace record
