// A database server that stalls after the handshake, as a stopped backend,
// hung storage or a pooler in front of a server does: it listens on
// 127.0.0.1, completes PostgreSQL's start-up exchange with every client
// (no TLS, no password) and then reads whatever comes and never answers.
// Cancel requests are taken and left unanswered too. Prints its port on
// standard output, then serves until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t SSL_REQUEST = 80877103;
constexpr std::uint32_t GSS_REQUEST = 80877104;
constexpr std::uint32_t CANCEL_REQUEST = 80877102;

struct Client {
  int fd = -1;
  std::string in;
  bool started = false;  // past the start-up exchange: nothing is answered
};

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
         (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) |
         std::uint32_t(std::uint8_t(bytes[at + 3]));
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

void message(std::string& out, char type, const std::string& body) {
  out += type;
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  out += body;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// What a server says once the client's start-up message has come: no
// password, a few parameters, a key for cancelling, ready.
std::string welcome(int serial) {
  std::string out;
  message(out, 'R', std::string(4, '\0'));
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"server_version", "15.0"},
                                                        {"server_encoding", "UTF8"},
                                                        {"client_encoding", "UTF8"},
                                                        {"DateStyle", "ISO, MDY"},
                                                        {"integer_datetimes", "on"},
                                                        {"standard_conforming_strings", "on"}})
    message(out, 'S', name + '\0' + value + '\0');
  std::string key;
  put32(key, static_cast<std::uint32_t>(40000 + serial));
  put32(key, 0x5EC7E7u);
  message(out, 'K', key);
  message(out, 'Z', "I");
  return out;
}

// Takes what the start-up exchange holds from the client's bytes.
void handle(Client& c, int serial) {
  while (!c.started && c.in.size() >= 8) {
    const std::uint32_t length = be32(c.in, 0);
    if (length < 8 || c.in.size() < length) return;
    const std::uint32_t code = be32(c.in, 4);
    c.in.erase(0, length);
    if (code == SSL_REQUEST || code == GSS_REQUEST) {
      send_all(c.fd, "N");
    } else if (code == CANCEL_REQUEST) {
      c.started = true;  // held open, never answered
    } else {
      send_all(c.fd, welcome(serial));
      c.started = true;
    }
  }
  if (c.started) c.in.clear();
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("stalled server");
    return 1;
  }
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<Client> clients;
  int serial = 0;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) clients.push_back({fd, {}, false});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = clients[i - 1];
      char buffer[4096];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(buffer, static_cast<std::size_t>(n));
      handle(c, ++serial);
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
}
