// What a user without the right group sees: the tests run as root, who may
// open anything, so the attempt runs in a child process that has given up
// root.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// A file below the test's temporary folder that nobody but root may open,
// removed again with the object.
class LockedFile {
 public:
  // With groupReadWrite the file belongs to that group, which may read and
  // write it, as a serial port belongs to its group.
  explicit LockedFile(const std::string& name,
                      std::optional<unsigned> groupReadWrite = std::nullopt);  // throws
                                                                               // std::runtime_error
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  const std::string& path() const { return _path; }
  // The name of the group that owns the file.
  const std::string& group() const { return _group; }

 private:
  std::string _path;
  std::string _group;
};

// Runs attempt in a child process as user and group "nobody" (65534) and
// gives back the text it returned; absent when the child could not give up
// root or did not end normally.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& attempt);

}  // namespace testsupport
