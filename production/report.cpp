/*
 * Turns update records into the text an operator or a script reads: a line per unit, a closing
 * total, JSON lines and a history table. The functions build strings from their arguments and
 * print nothing; the callers choose the stream. StationRun prints a summary or JSON line for each
 * unit and end_run adds the total, while print_history takes the JSON lines or the table.
 */
#include "production/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace production {

// The width counts bytes. Text that is already as long comes back whole, never cut, so it pushes
// the rest of its line to the right.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string summary_line(const record::UpdateRecord& r, double seconds, std::size_t portWidth) {
  std::string line = padded(r.port, portWidth) + "  ";
  if (r.outcome != "ok") {
    // Six is the length of FAILED; with the two blanks after it the reason starts 8 places after
    // the port column, just where SN starts after OK and its six blanks. INTERRUPTED has 11
    // letters, so its reason starts five places further right.
    return line + padded(r.outcome == "failed" ? "FAILED" : "INTERRUPTED", 6) + "  " +
           (r.failure_line.empty() ? r.message : r.failure_line);
  }
  // A missing number shows as "?" here, whereas history_lines leaves its cell empty.
  auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "?"; };
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f s", seconds);
  return line + "OK      SN " + number(r.serial_number) + "  type " + number(r.device_type) + "  " +
         r.firmware_id_before.value_or("(none)") + " -> " + r.firmware_id_after.value_or("(none)") +
         "  " + duration + "  " + std::to_string(r.verifications) +
         (r.verifications == 1 ? " verification" : " verifications");
}

std::string total_line(std::size_t units, int ok, int failed, int interrupted, double seconds) {
  char line[160];
  // snprintf stops at the buffer's size, so an overlong line is cut instead of overrunning it.
  std::snprintf(line, sizeof line, "Total: %zu unit%s, %d ok, %d failed, %d interrupted, %.1f s",
                units, units == 1 ? "" : "s", ok, failed, interrupted, seconds);
  return line;
}

namespace {

// An absent value becomes null and keeps its key, so a reader finds the same columns in each row.
// Both branches are wrapped because the conditional operator needs one common type.
template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string json_line(const record::UpdateRecord& r, std::optional<double> seconds) {
  // In the record's column order, so that a reader sees the same shape as
  // the table.
  nlohmann::ordered_json j;
  // An id of 0 means the store has not numbered the row; the key is then left out, not set to
  // null.
  if (r.id != 0) j["id"] = r.id;
  j["started_at"] = r.started_at;
  j["finished_at"] = r.finished_at;
  j["station"] = r.station;
  j["port"] = r.port;
  j["device_type"] = optional_value(r.device_type);
  j["serial_number"] = optional_value(r.serial_number);
  j["chip_uid"] = optional_value(r.chip_uid);
  j["software_version"] = optional_value(r.software_version);
  j["software_version_before"] = optional_value(r.software_version_before);
  j["software_version_after"] = optional_value(r.software_version_after);
  j["firmware_id_before"] = optional_value(r.firmware_id_before);
  j["build_time_before"] = optional_value(r.build_time_before);
  j["firmware_id_after"] = optional_value(r.firmware_id_after);
  j["build_time_after"] = optional_value(r.build_time_after);
  j["image_name"] = r.image_name;
  j["image_size"] = r.image_size;
  j["image_sha256"] = r.image_sha256;
  j["image_version"] = optional_value(r.image_version);
  j["image_key_id"] = optional_value(r.image_key_id);
  j["image_software_version"] = optional_value(r.image_software_version);
  j["image_file_sha256"] = optional_value(r.image_file_sha256);
  j["keep_settings"] = r.keep_settings ? 1 : 0;
  j["baud"] = optional_value(r.baud);
  j["flasher"] = optional_value(r.flasher);
  j["flasher_baud"] = optional_value(r.flasher_baud);
  j["settings_sha256_before"] = optional_value(r.settings_sha256_before);
  j["settings_sha256_after"] = optional_value(r.settings_sha256_after);
  j["verifications"] = r.verifications;
  j["repairs"] = r.repairs;
  j["outcome"] = r.outcome;
  j["message"] = r.message;
  // Rows of a live run have a UUID by now: StationRun's finish() fills an empty one before it
  // stores the row.
  j["update_uuid"] = r.update_uuid.empty() ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(r.update_uuid);
  // Tenths of a second, as the summary shows them.
  if (seconds) j["seconds"] = std::round(*seconds * 10.0) / 10.0;
  // The indent of -1 keeps the object on one line. Without the replace handler, dump would throw
  // on bytes that are not UTF-8 and the row would not be printed.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The heading is the table's first row, so it is measured like the others and an empty history
// still gives one line.
std::vector<std::string> history_lines(const std::vector<record::UpdateRecord>& rows) {
  auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : ""; };
  std::vector<std::vector<std::string>> table{
      {"FINISHED (UTC)", "SERIAL", "CHIP UID", "TYPE", "PORT", "FIRMWARE BEFORE", "FIRMWARE AFTER",
       "IMAGE", "OUTCOME", "VERIF.", "REPAIRS", "STATION", "MESSAGE"}};
  for (const auto& r : rows) {
    // The cells must follow the heading's order and not outnumber it, because widths has one entry
    // per heading cell and is indexed by position.
    table.push_back({r.finished_at, number(r.serial_number), r.chip_uid.value_or(""),
                     number(r.device_type), r.port, r.firmware_id_before.value_or(""),
                     r.firmware_id_after.value_or(""), r.image_name, r.outcome,
                     std::to_string(r.verifications), std::to_string(r.repairs), r.station,
                     r.message});
  }
  std::vector<std::size_t> widths(table.front().size(), 0);
  for (const auto& row : table)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::vector<std::string> lines;
  for (const auto& row : table) {
    std::string line;
    // The last cell gets no padding, so one long message does not fill the other lines with
    // blanks.
    for (std::size_t c = 0; c < row.size(); ++c)
      line += c + 1 < row.size() ? padded(row[c], widths[c]) + "  " : row[c];
    // An empty last column leaves no blanks at the line's end.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string rows_wait_text(std::size_t rows) {
  return std::to_string(rows) + (rows == 1 ? " row waits" : " rows wait");
}

}  // namespace production
