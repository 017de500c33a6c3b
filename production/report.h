// What a production run prints about its units and what --history prints
// about the record: the summary lines, the JSON lines and the history table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "record/update_record.h"

namespace production {

std::string padded(const std::string& text, std::size_t width);

// A unit's line in the summary: port, outcome and what it amounts to.
std::string summary_line(const record::UpdateRecord& row, double seconds, std::size_t portWidth);

// The summary's last line.
std::string total_line(std::size_t units, int ok, int failed, int interrupted, double seconds);

// One JSON object on one line with every column of the record (id only when
// the store has given one), plus the unit's seconds when given. Text that is
// not valid UTF-8 is shown with its bad bytes replaced.
std::string json_line(const record::UpdateRecord& row, std::optional<double> seconds);

// The history as an aligned table, a heading first.
std::vector<std::string> history_lines(const std::vector<record::UpdateRecord>& rows);

// "1 row waits", "2 rows wait": a count with its verb.
std::string rows_wait_text(std::size_t rows);

}  // namespace production
