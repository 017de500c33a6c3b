// tarvex-update run as a program by the tests: its output collected as it
// comes, its exit status waited for with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// In a forked child: becomes tarvex-update with these arguments.
[[noreturn]] void exec_tarvex_update(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = TARVEX_UPDATE_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// The program under test, its output collected as it comes.
class Program {
 public:
  // cwd empty: the test's own folder. readerGone: standard output is a pipe
  // whose reader has already gone.
  explicit Program(const std::vector<std::string>& args, const std::string& cwd = "",
                   bool readerGone = false) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    _pid = fork();
    if (_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      close(out[1]);
      close(err[1]);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      exec_tarvex_update(args);
    }
    close(out[1]);
    close(err[1]);
    if (readerGone) {
      close(out[0]);
      out[0] = -1;
    }
    _reader = std::thread([this, outFd = out[0], errFd = err[0]] { read_all(outFd, errFd); });
  }
  ~Program() {
    if (_pid > 0 && !_exited) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_reader.joinable()) _reader.join();
  }

  std::string out() const {
    std::lock_guard guard(_lock);
    return _out;
  }
  std::string err() const {
    std::lock_guard guard(_lock);
    return _err;
  }
  bool wait_for_out(const std::string& text, std::chrono::milliseconds within = 20s) {
    return testsupport::wait_until([&] { return out().find(text) != std::string::npos; }, within);
  }
  bool wait_for_err(const std::string& text, std::chrono::milliseconds within = 20s) {
    return testsupport::wait_until([&] { return err().find(text) != std::string::npos; }, within);
  }
  void signal(int sig) { kill(_pid, sig); }
  // The exit status; 128 + the signal for a killed program; -1 on time-out.
  int wait(std::chrono::milliseconds within = 60s) {
    int status = 0;
    const bool ended =
        testsupport::wait_until([&] { return waitpid(_pid, &status, WNOHANG) == _pid; }, within);
    if (!ended) return -1;
    _exited = true;
    if (_reader.joinable()) _reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void read_all(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = outFd < 0 ? 1 : 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (auto& fd : fds) {
        if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = read(fd.fd, buffer, sizeof buffer);
        if (n <= 0) {
          close(fd.fd);
          fd.fd = -1;
          --open;
          continue;
        }
        std::lock_guard guard(_lock);
        (fd.fd == outFd ? _out : _err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t _pid = -1;
  bool _exited = false;
  std::thread _reader;
  std::atomic<bool> _readerEnded{false};
  mutable std::mutex _lock;
  std::string _out, _err;
};

// tarvex-update on a pseudo-terminal of its own, as its session's
// controlling terminal, with the default handling of every signal.
class TerminalProgram {
 public:
  // ignoreInterrupt: started with SIGINT ignored, as a background job is.
  explicit TerminalProgram(const std::vector<std::string>& args, const std::string& cwd = "",
                           bool ignoreInterrupt = false) {
    _master = posix_openpt(O_RDWR | O_NOCTTY);
    if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0)
      throw std::runtime_error("pty");
    const std::string slaveName = ptsname(_master);
    _pid = fork();
    if (_pid == 0) {
      setsid();
      const int slave = open(slaveName.c_str(), O_RDWR);
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      close(slave);
      close(_master);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      if (ignoreInterrupt) ::signal(SIGINT, SIG_IGN);
      exec_tarvex_update(args);
    }
    _reader = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = read(_master, buffer, sizeof buffer)) > 0;) {
        std::lock_guard guard(_lock);
        _out.append(buffer, static_cast<std::size_t>(n));
      }
      _readerEnded = true;
    });
  }
  ~TerminalProgram() {
    if (!_exited) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    // The program is gone, and with it the terminal's other side: the reader
    // sees the end and returns. Joined before the close, so the descriptor is
    // never closed under a read.
    if (_reader.joinable()) _reader.join();
    close(_master);
  }
  std::string out() const {
    std::lock_guard guard(_lock);
    return _out;
  }
  void signal(int sig) { kill(_pid, sig); }
  int wait(std::chrono::milliseconds within = 60s) {
    int status = 0;
    if (!testsupport::wait_until([&] { return waitpid(_pid, &status, WNOHANG) == _pid; }, within))
      return -1;
    _exited = true;
    // The reader ends only after it has taken everything the program wrote
    // (the master reads the rest, then the closed line): a hang-up seen by
    // poll may still have data before it.
    testsupport::wait_until([&] { return _readerEnded.load(); }, 5s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int _master = -1;
  pid_t _pid = -1;
  bool _exited = false;
  std::thread _reader;
  std::atomic<bool> _readerEnded{false};
  mutable std::mutex _lock;
  std::string _out;
};

// The text's whole lines, without their ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Whether the text has a line that reads "PORT  rest": a batch run pads the
// port column to its longest port name, so /dev/pts/9 beside /dev/pts/10
// carries one space more.
inline bool has_port_line(const std::string& text, const std::string& port,
                          const std::string& rest) {
  for (const auto& line : lines_of(text)) {
    if (line.rfind(port + "  ", 0) != 0) continue;
    const auto at = line.find_first_not_of(' ', port.size());
    if (at != std::string::npos && line.compare(at, std::string::npos, rest) == 0) return true;
  }
  return false;
}

}  // namespace
