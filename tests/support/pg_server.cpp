/*
 * Sets up throwaway PostgreSQL clusters for the tests and drives them through pg_ctl, libpq and
 * shell scripts. A static accessor builds its server on first use: the constructor prepares the
 * folder, cluster, certificates and locale, and start() then launches it. The accessors also list
 * their servers with a googletest environment, which stops them once the tests have ended; the
 * destructor deletes the folder. The folder ties the parts together, since it holds the data, the
 * log and the socket, and _port has to match the running server because uri() and run_as_admin()
 * build their connections from it.
 */
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

constexpr uid_t NOBODY = 65534;

// Runs a server program and waits for it; as "nobody" when we are root,
// with env (NAME=value) added to its environment.
int run_as_server_user(const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& env = {}) {
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Nothing of the test's (its output pipes above all) may stay open in
    // the server, which outlives this child.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Their chatter ("waiting for server to start....") is not the test's.
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    if (getuid() == 0) {
      // The order matters: after setuid the process has lost the right to change its groups, so
      // supplementary groups and the group id go first.
      if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(126);
    }
    // Entered as the server user, so dir has to be accessible to nobody by now.
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const auto& e : env) {
      // Splits at the first '=', so a value may contain more of them; each entry needs at least
      // one.
      const std::size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    // execv takes pointers to mutable characters, which the const args cannot give. The copy owns
    // the text and must stay unchanged while argv points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers inherited
    // from the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Follows the shell's convention: an exit with 3 gives 3, a death by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string bin(const char* program) { return std::string(TARVEX_PG_BINDIR) + "/" + program; }

// Holds plain pointers and owns none of the servers, which are static objects in the accessors
// below.
class StopAtEnd : public testing::Environment {
 public:
  void TearDown() override {
    for (PgServer* s : started) s->stop();
  }
  std::vector<PgServer*> started;
};
// Registered during static initialisation, hence before the tests run. googletest takes ownership
// of the object.
StopAtEnd* const stopAtEnd =
    static_cast<StopAtEnd*>(testing::AddGlobalTestEnvironment(new StopAtEnd));

}  // namespace

PgServer& PgServer::shared() {
  static PgServer server;
  if (!server._running) server.start();
  // After a stop() the next call restarts the same cluster and passes here again; the search keeps
  // it listed once.
  if (std::find(stopAtEnd->started.begin(), stopAtEnd->started.end(), &server) ==
      stopAtEnd->started.end())
    stopAtEnd->started.push_back(&server);
  return server;
}

PgServer& PgServer::translated() {
  static PgServer server("de_DE.UTF-8");
  if (!server._running) server.start();
  if (std::find(stopAtEnd->started.begin(), stopAtEnd->started.end(), &server) ==
      stopAtEnd->started.end())
    stopAtEnd->started.push_back(&server);
  return server;
}

PgServer& PgServer::with_tls() {
  static PgServer server("", true);
  if (!server._running) server.start();
  if (std::find(stopAtEnd->started.begin(), stopAtEnd->started.end(), &server) ==
      stopAtEnd->started.end())
    stopAtEnd->started.push_back(&server);
  return server;
}

PgServer& PgServer::debian() {
  // TLS is switched on as well because the harness reaches this server over TCP.
  static PgServer server("", true, true);
  if (!server._running) server.start();
  if (std::find(stopAtEnd->started.begin(), stopAtEnd->started.end(), &server) ==
      stopAtEnd->started.end())
    stopAtEnd->started.push_back(&server);
  return server;
}

void PgServer::allow(const std::string& hbaLine) {
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the restart. PostgreSQL applies the first matching line, so an appended one counts only for
  // connections that no earlier line matches.
  std::ofstream(_dir + "/data/pg_hba.conf", std::ios::app) << hbaLine << "\n";
  stop();
  start();
}

PgServer::PgServer(const std::string& messages, bool tls, bool debian)
    : _debian(debian), _messages(messages) {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char name[] = "/tmp/tarvex-pg-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  _dir = name;
  if (getuid() == 0 && chown(_dir.c_str(), NOBODY, NOBODY) != 0)
    throw std::runtime_error("cannot give " + _dir + " to nobody");
  const std::string pwfile = _dir + "/pw";
  // The stream is closed again at once, so the password is on file before initdb reads it.
  std::ofstream(pwfile) << PASSWORD << "\n";
  if (getuid() == 0 && chown(pwfile.c_str(), NOBODY, NOBODY) != 0)
    throw std::runtime_error("cannot give " + pwfile + " to nobody");
  const int status = run_as_server_user(
      {bin("initdb"), "-D", _dir + "/data", "-U", "postgres", "--pwfile=" + pwfile, "-A",
       "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
      _dir);
  if (status != 0) throw std::runtime_error("initdb failed with status " + std::to_string(status));
  if (tls) {
    // A free port of the loopback interface, as the system hands one out.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the system to choose; getsockname then
    // tells which one it chose. The probe is closed so that the server can bind that port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("no free port on 127.0.0.1");
    _tcpPort = ntohs(addr.sin_port);
    close(probe);
    // Makes a root, a server certificate signed by it and an unrelated root. The && chain ends at
    // the first failure, and timeout covers all of it. PostgreSQL refuses a private key that
    // others can read, hence mode 600.
    const std::string make =
        "timeout 120 bash -c \"cd '" + _dir +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarvex-test-root "
        "-keyout root.key -out root.crt"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
        "-out server.csr"
        " && openssl x509 -req -in server.csr -CA root.crt -CAkey root.key -CAcreateserial "
        "-days 2 -out server.crt"
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarvex-other-root "
        "-keyout other.key -out other.crt"
        " && chmod 600 server.key && chmod 644 root.crt other.crt server.crt\" >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
      throw std::runtime_error("openssl could not make certificates");
    // openssl ran as root here, and with mode 600 nobody could not read a key that root owns.
    if (getuid() == 0 && (chown((_dir + "/server.key").c_str(), NOBODY, NOBODY) != 0 ||
                          chown((_dir + "/server.crt").c_str(), NOBODY, NOBODY) != 0))
      throw std::runtime_error("cannot give the server's key to nobody");
  }
  if (debian) {
    // Debian's local lines; the harness's own superuser comes in over TCP.
    std::ofstream(_dir + "/data/pg_hba.conf", std::ios::trunc)
        << "local all postgres peer\n"
           "local all all peer\n"
           "host all postgres 127.0.0.1/32 scram-sha-256\n";
    // The system user postgres reaches the socket, and nothing else.
    if (chmod(_dir.c_str(), 0711) != 0) throw std::runtime_error("cannot open " + _dir);
  }
  if (!_messages.empty()) {
    // From Debian's locale sources, into the server's folder: LOCPATH points
    // the server there. localedef warns (status 1) about the sources'
    // details; the compiled locale is what counts.
    const std::string name = _messages.substr(0, _messages.find('.'));
    // The name is cut at the dot: de_DE.UTF-8 is built from the source de_DE with the charset
    // UTF-8.
    const std::string command = "timeout 120 localedef -c -i " + name + " -f UTF-8 " + _dir +
                                "/locale/" + _messages + " >/dev/null 2>&1";
    std::filesystem::create_directories(_dir + "/locale");
    // This is the raw wait status, kept for the error text only: on Linux an exit with 1 appears
    // there as 256.
    const int made = std::system(command.c_str());
    if (!std::filesystem::exists(_dir + "/locale/" + _messages + "/LC_MESSAGES"))
      throw std::runtime_error("localedef could not make " + _messages + " (status " +
                               std::to_string(made) + ")");
  }
}

// The server has to be down before its data folder goes. The error_code overload keeps remove_all
// from reporting failures by exception.
PgServer::~PgServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

void PgServer::start() {
  if (_running) return;
  // With no TCP address the port only names the socket file in _dir, so servers in different
  // folders can share 5433. Durability is turned off for speed, as the data is disposable.
  std::string options = "-k " + _dir + " -p " + std::to_string(_port) +
                        " -c listen_addresses= -c fsync=off -c synchronous_commit=off";
  if (_tcpPort != 0) {
    options = "-k " + _dir + " -p " + std::to_string(_tcpPort) +
              " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c ssl=on"
              " -c ssl_cert_file=" +
              _dir + "/server.crt -c ssl_key_file=" + _dir + "/server.key";
    // The socket file is named after this port too, so clients must use it on either route.
    _port = _tcpPort;
  }
  std::vector<std::string> env;
  if (!_messages.empty()) {
    options += " -c lc_messages=" + _messages;
    env.push_back("LOCPATH=" + _dir + "/locale");
  }
  // With -w pg_ctl returns once the server accepts connections, or fails after 60 seconds. The
  // server inherits env through pg_ctl.
  const int status = run_as_server_user({bin("pg_ctl"), "-D", _dir + "/data", "-l", _dir + "/log",
                                         "-w", "-t", "60", "-o", options, "start"},
                                        _dir, env);
  if (status != 0)
    throw std::runtime_error("pg_ctl start failed with status " + std::to_string(status) + ":\n" +
                             log());
  _running = true;
}

void PgServer::stop() {
  if (!_running) return;
  // Fast mode disconnects open sessions and rolls back their transactions instead of waiting for
  // clients to leave.
  run_as_server_user({bin("pg_ctl"), "-D", _dir + "/data", "-w", "-m", "fast", "stop"}, _dir);
  _running = false;
}

// Gives an empty string when the log cannot be opened.
std::string PgServer::log() const {
  std::ifstream in(_dir + "/log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PgServer::uri(const std::string& database, const std::string& password,
                          const std::string& scheme) const {
  // Peer login keeps the harness off the socket of a Debian-like server.
  const std::string host = _debian ? "127.0.0.1" : _dir;
  return scheme + "://postgres" + (password.empty() ? "" : ":" + password) + "@/" + database +
         "?host=" + host + "&port=" + std::to_string(_port);
}

std::string PgServer::query(const std::string& database, const std::string& sql) const {
  PGconn* conn = PQconnectdb(uri(database).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied first, because PQfinish frees the connection's message.
    const std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error(why);
  }
  // Without this libpq prints server notices to standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  PGresult* result = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(result);
  std::string value;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string why = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    throw std::runtime_error(why);
  }
  // A NULL, an empty text and a result without rows all come back as an empty string.
  if (PQntuples(result) > 0 && PQnfields(result) > 0 && !PQgetisnull(result, 0, 0))
    value = PQgetvalue(result, 0, 0);
  PQclear(result);
  PQfinish(conn);
  return value;
}

int PgServer::run_as_admin(const std::string& command, const std::string& dir,
                           std::string* output) const {
  const std::string log = dir + "/.admin-output";
  const std::string script = dir + "/.admin-script";
  // The command goes through a file, so its quotes and dollar signs never meet the quoting of the
  // outer shell line.
  std::ofstream(script) << command << "\n";
  // dir must be an absolute path, since the script and log are opened after the cd, and it must
  // hold no single quote.
  const std::string line = "cd '" + dir + "' && PGHOST='" + _dir +
                           "' PGPORT=" + std::to_string(_port) + " PGUSER=postgres PGPASSWORD='" +
                           PASSWORD + "' timeout 120 bash -e '" + script + "' >'" + log + "' 2>&1";
  const int status = std::system(line.c_str());
  if (output) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
  }
  std::filesystem::remove(log);
  std::filesystem::remove(script);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string PgServer::create_database(const std::string& prefix) {
  // The counter belongs to the server, not to the prefix: orders_1 may be followed by items_2. The
  // name is used unquoted, so the prefix must be a plain lower-case identifier; PostgreSQL would
  // fold capitals and the returned name would not match.
  const std::string name = prefix + "_" + std::to_string(++_databases);
  query("postgres", "CREATE DATABASE " + name);
  return name;
}

}  // namespace testsupport
