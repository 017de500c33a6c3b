#include "record/open_record.h"

#include "record/server_record.h"
#include "record/spooled_record.h"

namespace record {

std::unique_ptr<RecordStore> open_record(const std::string& target, const std::string& spoolPath) {
  if (is_server_target(target)) {
    // A malformed address is refused before anything else is opened.
    check_address(target);
    if (!server_record_built()) ServerRecord refused(target);  // throws why
    return std::make_unique<SpooledRecord>(target, spoolPath);
  }
  return std::make_unique<SqliteRecord>(target);
}

std::string waiting_line(const ForwardState& state) {
  if (state.beside > 0)
    return "The spool " + state.spool + " is locked by another program; " +
           (state.beside == 1
                ? std::string("the row waits in ")
                : std::to_string(state.beside) + " rows wait beside it, the newest in ") +
           state.besideFile + (state.beside == 1 ? " and is" : " and are") +
           " taken into the spool when the lock is gone.";
  // "0 rows wait" would read as a count that went wrong.
  if (state.waiting == 0)
    return "The record server cannot be reached (" + state.reason + "); new rows wait in " +
           state.spool + " and are sent when it answers.";
  return "The record server cannot be reached (" + state.reason + "); " +
         std::to_string(state.waiting) +
         (state.waiting == 1 ? " row waits in " : " rows wait in ") + state.spool +
         (state.waiting == 1 ? " and is sent when it answers." : " and are sent when it answers.");
}

}  // namespace record
