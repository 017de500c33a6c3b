// The record's own commands of tarvex-update: --history and --forward.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace production {

struct CommandResult {
  int status = 0;
  // A thread may still wait on the record server: end the process without
  // joining it.
  bool leftBehind = false;
};

// Prints the record's rows (one serial number's, or all), newest first: as
// a table, or with json as one JSON object per row and line. 0: printed;
// 1: the server cannot be reached (it gives up within 15 s); 2: the record
// cannot be used as given.
int print_history(const std::string& target, std::optional<int> serial, bool json);

// Sends what waits in the spool, always asking the server, and says what is
// left and which rows are set aside. 0: nothing waits and nothing is set
// aside; 1: rows wait or are set aside, or the server cannot be reached
// within `within`; 2: the address, the login or the spool is wrong.
CommandResult forward_waiting_rows(const std::string& target, const std::string& spool,
                                   std::chrono::milliseconds within = std::chrono::seconds(60));

}  // namespace production
