// A pseudo-terminal pair for tests: the test keeps the master side and hands
// the slave's name to the code under test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class PtyPair {
 public:
  PtyPair();  // raw mode on the slave side; throws std::runtime_error on failure
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_name() const { return _slaveName; }
  int master_fd() const { return _master; }

  void write_master(const std::vector<std::uint8_t>& bytes);
  // Reads from the master until n bytes have arrived or the deadline passes.
  std::vector<std::uint8_t> read_master(std::size_t n, std::chrono::milliseconds within);
  // Closes the master side: the slave sees the peer going away.
  void close_master();

  // Bytes that have reached the slave side and wait there to be read.
  std::size_t slave_pending() const;
  // Waits until at least n bytes wait on the slave side; false at the deadline.
  bool wait_slave_pending(std::size_t n, std::chrono::milliseconds within) const;
  // Waits until nothing waits on the slave side any more (someone read it).
  bool wait_slave_drained(std::chrono::milliseconds within) const;
  // Waits until the master side has something to read; false at the deadline.
  bool wait_master_readable(std::chrono::milliseconds within) const;
  // Puts the slave into a typical interactive terminal mode (line editing,
  // echo, CR/LF translation, XON/XOFF), as a real port may be left by another
  // program, so the code under test has to undo all of it.
  void make_slave_cooked();
  // The test's own descriptor on the slave, e.g. to read the settings back.
  int slave_fd() const { return _slaveKeeper; }

 private:
  int _master = -1;
  int _slaveKeeper = -1;  // keeps the slave alive so reads on it do not fail early
  std::string _slaveName;
};

}  // namespace testsupport
