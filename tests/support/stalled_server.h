// The record server that completes its handshake and then never answers
// (stalled_server.cpp), run as a program of its own for one test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace testsupport {

// Starts the given program as a child process, reads the port number it prints on its standard
// output, and kills and reaps it when the object goes. The constructor returns only once a port
// has been read, so uri() is usable from then on. Copying is barred because two objects would
// otherwise end the same process.
class StalledServer {
 public:
  // program: the built stalled_pg_server.
  explicit StalledServer(const char* program) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    const int failed = posix_spawn(&_pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end still open, fscanf would wait forever for a child that exits
    // without printing a port.
    close(out[1]);
    if (failed != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start the stalled server");
    }
    FILE* in = fdopen(out[0], "r");
    const bool read = in && std::fscanf(in, "%d", &_port) == 1;
    if (in) std::fclose(in);
    if (!read) throw std::runtime_error("the stalled server gave no port");
  }
  ~StalledServer() {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;
  std::string uri() const {
    return "postgresql://station@127.0.0.1:" + std::to_string(_port) +
           "/tarvex?sslmode=disable&gssencmode=disable";
  }

 private:
  pid_t _pid = -1;
  int _port = 0;
};

}  // namespace testsupport
