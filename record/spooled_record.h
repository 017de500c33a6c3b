// Store and forward: each row is first written to a local SQLite file, the
// spool, and a thread of its own sends it to the server; the row leaves the
// spool only once the server has committed it. A station therefore never
// waits for the server, and a row that could not be sent (server away,
// connection cut before the answer) is sent again later and lands once,
// because the server keeps one row per update_uuid. A row the server refuses
// for what it holds is set aside in the spool (with the server's reason), so
// that it never holds up the rows behind it.
//
// The sending thread never makes its owner wait without limit: forward()
// returns by its deadline, and stop() leaves behind a thread still inside
// the client library after its grace. Such a thread touches only what the
// store shares with it (the spool's connections, the server connection, the
// state), all of which lives until the thread ends; nothing it reaches may
// be a static object with a destructor, which the process's exit would
// destroy under it. Because a row leaves the spool only once the server has
// committed it, a thread that never ends loses nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "record/update_record.h"

namespace record {

// Keeps a row that found the spool locked by another program in a file of
// its own beside it (spoolPath.<update_uuid>.row), which the next sending
// round of any program on this spool takes in. Returns the file's name.
// Throws RecordError when it cannot be written either.
std::string keep_beside_spool(const std::string& spoolPath, const UpdateRecord& row);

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
  // Asks the server (connecting afresh when nothing waits, so that an empty
  // spool also finds out whether the server can be reached and the address
  // still works), sends what waits, and returns by within with where the
  // rows stand; a round not over by then goes on in the background (and
  // counts as the server's absence when within was 10 s or more). Never
  // throws.
  ForwardState forward(std::chrono::milliseconds within) override;
  // Never throws, and waits at most about a second for a spool another
  // program holds locked: then the reason says so, and waiting and setAside
  // are the last numbers read. A send that has had no answer for 10 s is
  // told as "no answer within 10 s" while it lasts.
  ForwardState state() override;
  bool forwards() const override { return true; }
  // Throws RecordError when the spool cannot be read.
  std::vector<SetAsideRow> set_aside_rows() override;
  void stop(std::chrono::milliseconds grace) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace record
