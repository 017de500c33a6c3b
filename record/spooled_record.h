// Store and forward: each row is first written to a local SQLite file, the
// spool, and a thread of its own sends it to the server; the row leaves the
// spool only once the server has committed it. A station therefore never
// waits for the server, and a row that could not be sent (server away,
// connection cut before the answer) is sent again later and lands once,
// because the server keeps one row per update_uuid.
#pragma once

#include <memory>
#include <string>

#include "record/update_record.h"

namespace record {

class SpooledRecord : public RecordStore {
 public:
  // Opens the spool and tries the server once. Throws RecordConfigError for
  // a spool that cannot be used, or a server that refuses the address, the
  // login, the database or whose table has another shape; a server that
  // does not answer is no error: its rows wait (state() says why). The rows
  // already waiting are sent at once, by the sending thread.
  SpooledRecord(const std::string& target, const std::string& spoolPath);
  ~SpooledRecord() override;
  SpooledRecord(const SpooledRecord&) = delete;
  SpooledRecord& operator=(const SpooledRecord&) = delete;

  // Writes the row to the spool and wakes the sending thread; returns
  // without waiting for the server. Throws RecordError when the spool
  // cannot be written.
  void write(const UpdateRecord& record) override;
  // The server's rows (the spool's waiting rows are not among them).
  std::vector<UpdateRecord> history(std::optional<int> serialNumber = std::nullopt) override;
  ForwardState forward(std::chrono::milliseconds within) override;
  ForwardState state() override;
  bool forwards() const override { return true; }

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace record
