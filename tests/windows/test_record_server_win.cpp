// The plant's record server from a Windows station: libpq and OpenSSL as
// built for Windows, against a real PostgreSQL server that
// scripts/test-windows.sh runs on the Linux side (127.0.0.1 only,
// scram-sha-256, TLS with a certificate from a test CA made at test time).
// The script names the server in the environment and stops, starts and
// re-certifies it between runs of these suites:
//   TARVEX_TEST_PG_ADDRESS      sslmode=verify-full, the test CA, the right host
//   TARVEX_TEST_PG_WRONG_CA     the same with another CA's root certificate
//   TARVEX_TEST_PG_WRONG_HOST   the same with a host name the certificate lacks
//   TARVEX_TEST_PG_PASSWORD     the station's password as the server knows it
//   TARVEX_TEST_PG_SPOOL        a spool file kept from one run to the next
// RecordServerWin: the server runs. RecordServerAwayWin: it is stopped.
// RecordServerBackWin: it runs again after the away run. RecordServerExpiredWin:
// it shows an expired certificate.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "record/open_record.h"
#include "record/update_record.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The away and back runs share this serial number: the row written while the
// server was stopped is the one looked for when it is back.
constexpr int kWaitingSerial = 5002;
constexpr int kDirectSerial = 5001;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

record::UpdateRecord row(int serial) {
  record::UpdateRecord r;
  r.started_at = record::utc_now();
  r.finished_at = record::utc_now();
  r.station = "wine-station";
  r.port = "COM8";
  r.device_type = 12;
  r.serial_number = serial;
  r.firmware_id_before = "FW-1234ABCD";
  r.firmware_id_after = "FW-5678EF01";
  r.image_name = "firmware.hex";
  r.image_size = 4096;
  r.image_sha256 = std::string(64, 'b');
  r.verifications = 1;
  r.outcome = "ok";
  return r;
}

// The password in each form it may take: as the server knows it, and
// percent-encoded as it stands in the address.
std::vector<std::string> password_forms() {
  const std::string plain = env("TARVEX_TEST_PG_PASSWORD");
  std::string encoded;
  for (char c : plain) encoded += c == '%' ? std::string("%25") : std::string(1, c);
  return {plain, encoded};
}

void expect_no_password(const std::string& text, const std::string& where) {
  for (const auto& form : password_forms())
    EXPECT_EQ(text.find(form), std::string::npos) << where << " holds the password: " << text;
}

// Every file of the spool (SQLite keeps a write-ahead log beside it).
void expect_no_password_in_spool(const std::string& spool) {
  const fs::path file = platform::file_path(spool);
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().rfind(file.filename().string(), 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& form : password_forms())
      EXPECT_EQ(bytes.find(form), std::string::npos)
          << entry.path().string() << " holds the password";
  }
}

// Asks the server itself, over its own TLS connection, as the station.
class Server {
 public:
  explicit Server(const std::string& address) : _conn(PQconnectdb(address.c_str()), PQfinish) {
    if (PQstatus(_conn.get()) != CONNECTION_OK)
      throw std::runtime_error(std::string("the server cannot be asked: ") +
                               PQerrorMessage(_conn.get()));
  }
  std::string value(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(_conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
  }
  bool tls() const { return PQsslInUse(_conn.get()) == 1; }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> _conn;
};

std::string rows_of(Server& server, int serial) {
  return server.value("SELECT count(*) FROM updates WHERE serial_number = " +
                      std::to_string(serial));
}

class RecordServerBase : public testing::Test {
 protected:
  void SetUp() override {
    _address = env("TARVEX_TEST_PG_ADDRESS");
    if (_address.empty()) GTEST_SKIP() << "no record server named (scripts/test-windows.sh)";
    _spool = env("TARVEX_TEST_PG_SPOOL");
    ASSERT_FALSE(_spool.empty());
    ASSERT_FALSE(env("TARVEX_TEST_PG_PASSWORD").empty());
  }
  std::string _address;
  std::string _spool;
};

using RecordServerWin = RecordServerBase;
using RecordServerAwayWin = RecordServerBase;
using RecordServerBackWin = RecordServerBase;
using RecordServerExpiredWin = RecordServerBase;

TEST_F(RecordServerWin, ARowReachesTheServerThroughVerifyFull) {
  const std::string spool = _spool + ".direct";
  {
    auto store = record::open_record(_address, spool);
    ASSERT_TRUE(store->forwards());
    store->write(row(kDirectSerial));
    const record::ForwardState state = store->forward(30s);
    EXPECT_EQ(state.waiting, 0u) << state.reason;
    EXPECT_EQ(state.reason, "");
    const auto history = store->history(kDirectSerial);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].port, "COM8");
    EXPECT_EQ(history[0].firmware_id_after, "FW-5678EF01");
  }
  Server server(_address);
  EXPECT_TRUE(server.tls());
  EXPECT_EQ(server.value("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "t");
  EXPECT_EQ(rows_of(server, kDirectSerial), "1");
  expect_no_password_in_spool(spool);
}

// A server that fails the certificate check is refused for good, with
// libpq's reason, and never taken for one that is merely away.
TEST_F(RecordServerWin, AServerThatFailsTheCertificateCheckIsAConfigurationError) {
  struct Case {
    const char* variable;
    const char* reason;
  };
  const Case cases[] = {
      {"TARVEX_TEST_PG_WRONG_CA", "certificate verify failed"},
      {"TARVEX_TEST_PG_WRONG_HOST", "does not match host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string address = env(c.variable);
    ASSERT_FALSE(address.empty());
    const std::string spool = _spool + "." + c.variable;
    try {
      auto store = record::open_record(address, spool);
      const record::ForwardState state = store->state();
      ADD_FAILURE() << "opened; waiting " << state.waiting << ", configuration "
                    << state.configuration << ", reason: " << state.reason;
    } catch (const record::RecordConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      expect_no_password(e.what(), "the error");
    } catch (const record::RecordError& e) {
      ADD_FAILURE() << "not a configuration error: " << e.what();
    }
    if (fs::exists(platform::file_path(spool))) expect_no_password_in_spool(spool);
  }
}

TEST_F(RecordServerAwayWin, TheRowWaitsInTheSpoolWithTheLine) {
  auto store = record::open_record(_address, _spool);
  store->write(row(kWaitingSerial));
  const record::ForwardState state = store->forward(30s);
  EXPECT_EQ(state.waiting, 1u);
  EXPECT_FALSE(state.configuration) << state.reason;
  EXPECT_FALSE(state.reason.empty());
  const std::string line = record::waiting_line(state);
  EXPECT_NE(line.find("The record server cannot be reached ("), std::string::npos) << line;
  EXPECT_NE(line.find("1 row"), std::string::npos) << line;
  EXPECT_NE(line.find(state.spool), std::string::npos) << line;
  expect_no_password(line, "the line");
  store.reset();
  expect_no_password_in_spool(_spool);
}

TEST_F(RecordServerBackWin, TheWaitingRowIsDeliveredOnce) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto store = record::open_record(_address, _spool);
    const record::ForwardState state = store->forward(30s);
    EXPECT_EQ(state.waiting, 0u) << state.reason;
  }
  Server server(_address);
  EXPECT_EQ(rows_of(server, kWaitingSerial), "1");
  expect_no_password_in_spool(_spool);
}

TEST_F(RecordServerExpiredWin, AnExpiredServerCertificateIsAConfigurationError) {
  const std::string spool = _spool + ".expired";
  try {
    auto store = record::open_record(_address, spool);
    const record::ForwardState state = store->state();
    ADD_FAILURE() << "opened; waiting " << state.waiting << ", configuration "
                  << state.configuration << ", reason: " << state.reason;
  } catch (const record::RecordConfigError& e) {
    // libpq 15 names no cause beyond OpenSSL's verdict.
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos)
        << e.what();
    expect_no_password(e.what(), "the error");
  } catch (const record::RecordError& e) {
    ADD_FAILURE() << "not a configuration error: " << e.what();
  }
}

}  // namespace
