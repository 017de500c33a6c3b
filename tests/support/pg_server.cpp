#include "support/pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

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

// Runs a server program and waits for it; as "nobody" when we are root.
int run_as_server_user(const std::vector<std::string>& args, const std::string& dir) {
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
      if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(126);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string bin(const char* program) { return std::string(TARVEX_PG_BINDIR) + "/" + program; }

class StopAtEnd : public testing::Environment {
 public:
  void TearDown() override {
    if (started) started->stop();
  }
  PgServer* started = nullptr;
};
StopAtEnd* const stopAtEnd =
    static_cast<StopAtEnd*>(testing::AddGlobalTestEnvironment(new StopAtEnd));

}  // namespace

PgServer& PgServer::shared() {
  static PgServer server;
  if (!server._running) server.start();
  stopAtEnd->started = &server;
  return server;
}

PgServer::PgServer() {
  char name[] = "/tmp/tarvex-pg-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  _dir = name;
  if (getuid() == 0 && chown(_dir.c_str(), NOBODY, NOBODY) != 0)
    throw std::runtime_error("cannot give " + _dir + " to nobody");
  const std::string pwfile = _dir + "/pw";
  std::ofstream(pwfile) << PASSWORD << "\n";
  if (getuid() == 0 && chown(pwfile.c_str(), NOBODY, NOBODY) != 0)
    throw std::runtime_error("cannot give " + pwfile + " to nobody");
  const int status = run_as_server_user(
      {bin("initdb"), "-D", _dir + "/data", "-U", "postgres", "--pwfile=" + pwfile, "-A",
       "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
      _dir);
  if (status != 0) throw std::runtime_error("initdb failed with status " + std::to_string(status));
}

PgServer::~PgServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(_dir, ignored);
}

void PgServer::start() {
  if (_running) return;
  const std::string options = "-k " + _dir + " -p " + std::to_string(_port) +
                              " -c listen_addresses= -c fsync=off -c synchronous_commit=off";
  const int status = run_as_server_user({bin("pg_ctl"), "-D", _dir + "/data", "-l", _dir + "/log",
                                         "-w", "-t", "60", "-o", options, "start"},
                                        _dir);
  if (status != 0)
    throw std::runtime_error("pg_ctl start failed with status " + std::to_string(status) + ":\n" +
                             log());
  _running = true;
}

void PgServer::stop() {
  if (!_running) return;
  run_as_server_user({bin("pg_ctl"), "-D", _dir + "/data", "-w", "-m", "fast", "stop"}, _dir);
  _running = false;
}

std::string PgServer::log() const {
  std::ifstream in(_dir + "/log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PgServer::uri(const std::string& database, const std::string& password,
                          const std::string& scheme) const {
  return scheme + "://postgres" + (password.empty() ? "" : ":" + password) + "@/" + database +
         "?host=" + _dir + "&port=" + std::to_string(_port);
}

std::string PgServer::query(const std::string& database, const std::string& sql) const {
  PGconn* conn = PQconnectdb(uri(database).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error(why);
  }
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
  if (PQntuples(result) > 0 && PQnfields(result) > 0 && !PQgetisnull(result, 0, 0))
    value = PQgetvalue(result, 0, 0);
  PQclear(result);
  PQfinish(conn);
  return value;
}

std::string PgServer::create_database(const std::string& prefix) {
  const std::string name = prefix + "_" + std::to_string(++_databases);
  query("postgres", "CREATE DATABASE " + name);
  return name;
}

}  // namespace testsupport
