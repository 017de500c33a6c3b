/*
 * Creates files closed to ordinary users and runs a piece of code as such a user. LockedFile sets
 * owner, group and permissions, and run_unprivileged() forks, drops root in the child and brings
 * the resulting text back through a pipe.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testsupport {

LockedFile::LockedFile(const std::string& name, std::optional<unsigned> groupReadWrite)
    : _path(::testing::TempDir() + "/" + name) {
  std::ofstream(_path).close();
  std::filesystem::permissions(_path, std::filesystem::perms::none);
  if (groupReadWrite) {
    // Only root may give a file to any group it likes, so this form needs the tests to run as
    // root.
    if (::chown(_path.c_str(), 0, static_cast<gid_t>(*groupReadWrite)) != 0)
      throw std::runtime_error("cannot give " + _path + " its group");
    std::filesystem::permissions(
        _path, std::filesystem::perms::group_read | std::filesystem::perms::group_write);
  }
  struct stat info {};
  if (::stat(_path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + _path);
  const struct group* owner = ::getgrgid(info.st_gid);
  if (!owner) throw std::runtime_error("no group owns " + _path);
  // The entry lies in storage that the next group lookup may overwrite, so the name is copied.
  _group = owner->gr_name;
}

LockedFile::~LockedFile() {
  std::error_code ignored;
  std::filesystem::remove(_path, ignored);
}

std::optional<std::string> run_unprivileged(const std::function<std::string()>& attempt) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipeFds[0]);
    // The group goes first, since after setuid the process may no longer change it.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string text = attempt();
    const ssize_t written = ::write(pipeFds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[512];
  // Reading ends when the last write end closes, hence the close above. It comes before waitpid
  // because a child with more text than the pipe holds would otherwise block forever.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace testsupport
