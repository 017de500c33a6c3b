// Two pseudo-terminals joined back to back, for testing Windows programs under
// Wine: Wine maps one COM name to each slave, so a test opens the port under
// test and, on the other COM name, plays the device.
//   pty_relay LINK_A LINK_B    makes LINK_A and LINK_B symbolic links to the
//                              two slaves, prints their names, relays until
//                              SIGTERM or SIGINT; the slaves then hang up
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

struct Pty {
  int master = -1;
  // Held open so that the master never sees a hang-up while the program
  // under test has the slave closed between two opens.
  int keeper = -1;
  std::string slave;
};

bool open_pty(Pty& pty) {
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) return false;
  const char* name = ::ptsname(pty.master);
  if (name == nullptr) return false;
  pty.slave = name;
  pty.keeper = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.keeper < 0) return false;
  termios tio{};
  if (::tcgetattr(pty.keeper, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  return ::tcsetattr(pty.keeper, TCSANOW, &tio) == 0;
}

// Moves what one master has to the other; false when the relay must end.
bool pass(int from, int to) {
  char buffer[4096];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LINK_A LINK_B\n", argv[0]);
    return 2;
  }
  Pty a, b;
  if (!open_pty(a) || !open_pty(b)) {
    std::perror("pty_relay: pseudo-terminal");
    return 1;
  }
  const std::string linkA = argv[1], linkB = argv[2];
  ::unlink(linkA.c_str());
  ::unlink(linkB.c_str());
  if (::symlink(a.slave.c_str(), linkA.c_str()) != 0 ||
      ::symlink(b.slave.c_str(), linkB.c_str()) != 0) {
    std::perror("pty_relay: symlink");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  std::printf("%s %s\n", a.slave.c_str(), b.slave.c_str());
  std::fflush(stdout);

  int rc = 0;
  while (!stop) {
    pollfd fds[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      rc = 1;
      break;
    }
    if ((fds[0].revents & POLLIN) && !pass(a.master, b.master)) break;
    if ((fds[1].revents & POLLIN) && !pass(b.master, a.master)) break;
  }
  ::unlink(linkA.c_str());
  ::unlink(linkB.c_str());
  return rc;
}
