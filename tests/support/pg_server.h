// A real PostgreSQL server for the record's tests: a cluster made with
// initdb in a temporary folder and run with pg_ctl on a private Unix socket,
// as the unprivileged user "nobody" when the tests run as root (the server
// refuses root). One per test binary: started at first use, stopped when
// the binary's tests have ended. Others of their own: one whose messages
// are German, for the tests that must not depend on the server's wording,
// and one that speaks TLS.
#pragma once

#include <string>

namespace testsupport {

class PgServer {
 public:
  // The binary's server, started if it is not running.
  static PgServer& shared();
  // A server of its own whose lc_messages is German (de_DE.UTF-8, compiled
  // with localedef into its folder, so nothing of the system changes).
  static PgServer& translated();
  // A server of its own that also listens on 127.0.0.1 (at tcp_port()) and
  // speaks TLS with a certificate for "localhost" that tls_root() signed.
  static PgServer& with_tls();
  // A server of its own that lets users in as Debian's cluster does: the
  // system user postgres by peer login over the Unix socket (whose folder
  // it can reach), nobody else by its Unix user name, and over TCP (TLS, as
  // with_tls()) only the superuser with its password and whoever allow()
  // lets in. Its socket and port stand in for Debian's default ones.
  static PgServer& debian();
  // Adds a line to pg_hba.conf and restarts the server, so that the next
  // connection is judged by it.
  void allow(const std::string& hbaLine);
  int tcp_port() const { return _tcpPort; }
  std::string tls_root() const { return _dir + "/root.crt"; }
  // A root certificate that signed nothing of this server's.
  std::string other_root() const { return _dir + "/other.crt"; }

  // The superuser's password: it holds a character that the address must
  // percent-encode, so that both of its forms can be looked for.
  static constexpr const char* PASSWORD = "S3cret%Pw";
  static constexpr const char* PASSWORD_IN_URI = "S3cret%25Pw";

  // A fresh, empty database; returns its name.
  std::string create_database(const std::string& prefix);
  // The address of a database for user postgres, with the password in it
  // (password empty: none).
  std::string uri(const std::string& database, const std::string& password = PASSWORD_IN_URI,
                  const std::string& scheme = "postgresql") const;
  // Runs SQL as the superuser in database; throws std::runtime_error with the
  // server's text when it fails. Returns the first column of the first row
  // (empty when there is none).
  std::string query(const std::string& database, const std::string& sql) const;

  // Runs a shell script (bash -e) with psql's PGHOST, PGPORT, PGUSER and
  // PGPASSWORD set for the superuser of this server, in folder dir, for at
  // most two minutes; returns its exit status (124 when it took longer),
  // with its output and errors in *output when given.
  int run_as_admin(const std::string& command, const std::string& dir,
                   std::string* output = nullptr) const;

  void start();
  void stop();
  bool running() const { return _running; }
  const std::string& socket_dir() const { return _dir; }
  int port() const { return _port; }
  // The server's own log so far (for failure messages).
  std::string log() const;

  ~PgServer();

 private:
  explicit PgServer(const std::string& messages = "", bool tls = false, bool debian = false);
  int _tcpPort = 0;  // 0: Unix socket only
  bool _debian = false;
  std::string _dir;
  std::string _messages;  // lc_messages, empty: the cluster's own
  int _port = 5433;
  bool _running = false;
  int _databases = 0;
};

}  // namespace testsupport
