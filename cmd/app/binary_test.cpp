#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/app/process_testing.h"
#include "internal/config/config.h"
#include "orm/sql/db_testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::Process;

// 127.0.0.1:port.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port nobody listens on at the moment.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP connection to 127.0.0.1:port; -1 when nothing listens there.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Reads from fd until it holds text or the peer closes; what was read.
std::string readUntil(int fd, std::string_view text) {
  std::string got;
  char buf[512];
  while (got.find(text) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the server on port has read everything the client socket fd sent it: the kernel's
// receive queue of the server's end is empty.
bool serverHasRead(int port, int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string ours = fmt::format(":{:04X} ", port);
  const std::string theirs = fmt::format(":{:04X} ", ntohs(local.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    auto at = line.find(ours);
    if (at == std::string::npos || line.find(theirs, at + ours.size()) == std::string::npos)
      continue;
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state, queues;
    fields >> slot >> localAddr >> remoteAddr >> state >> queues;
    if (!localAddr.ends_with(ours.substr(0, ours.size() - 1))) continue;
    return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

// A connection whose request the server has begun to read: a POST whose body lacks its last byte
// ("}"); -1 when that could not be set up.
int requestInProgress(int port) {
  int fd = dial(port);
  if (fd < 0) return -1;
  const std::string head =
      "POST /v1/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{";
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  for (int i = 0; i < 2000; ++i) {
    if (serverHasRead(port, fd)) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  return -1;
}

// A socket listening on 127.0.0.1:port, -1 when that failed.
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
  ::close(fd);
  return -1;
}

// The status and body of a request to 127.0.0.1:port (a POST of json when given), with extra
// header lines; status 0 when nothing answers.
std::pair<int, std::string> httpCall(int port, const std::string& method, const std::string& path,
                                     const std::string& json, const std::string& headers = "") {
  int fd = dial(port);
  if (fd < 0) return {0, ""};
  const std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}Content-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, path, headers, json.size(), json);
  std::string got;
  if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto body = got.find("\r\n\r\n");
  if (got.size() < 12 || body == std::string::npos) return {0, got};
  return {std::atoi(got.c_str() + 9), got.substr(body + 4)};
}

// The status of GET path on 127.0.0.1:port (a POST of json when given), 0 when nothing answers.
int httpStatus(int port, const std::string& path = "/api/v1/health", const std::string& json = "") {
  return httpCall(port, json.empty() ? "GET" : "POST", path, json).first;
}

// The first admin's password that the first start shows, empty when out has none.
std::string bannerPassword(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("  Password: (\\S+)\n")) ? m[1].str() : "";
}

// Whether the service on port answers its health check; what it printed before it served is in
// p's output then.
bool waitHealthy(int port, Process& p) {
  for (int i = 0; i < 300; ++i) {
    if (httpStatus(port) == 200) {
      p.collect();
      return true;
    }
    if (p.wait(std::chrono::milliseconds(50)) >= 0) return false;
  }
  return false;
}

int64_t countRows(const fs::path& db, const std::string& table) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, ("SELECT count(*) FROM " + table).c_str(), -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BinaryTest : public ::testing::Test {
 protected:
  void writeConfig(const std::string& json) { std::ofstream(dir_ / "config.json") << json; }
  std::map<std::string, std::string> env(int port) {
    return {{"PELORIN_PORT", std::to_string(port)},
            {"LC_ALL", "C"},
            {"LANG", "C"},
            {"LC_MESSAGES", ""},
            {"PELORIN_DATA", ""},
            {"PELORIN_HOST", ""},
            {"PELORIN_CROWDSEC_URL", ""},
            {"NOTIFY_SOCKET", ""}};
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("pelorin-bin-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(BinaryTest, VersionPrintsOneLineWithoutTouchingAnything) {
  // A data directory that cannot be created and a broken config file change nothing.
  std::ofstream(dir_ / "file") << "x";
  std::ofstream(dir_ / "config.json") << "{broken";
  Process p({"-version", "-data", (dir_ / "file" / "sub").string(), "-config",
             (dir_ / "config.json").string()});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "Vantrel Pelorin 0.10.0 (Build 85)\n");
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
}

TEST_F(BinaryTest, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stderrHas;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of "},
      {{"-h"}, 0, "Usage of "},
      {{"-debug=x"}, 2, "invalid boolean value \"x\" for -debug"},
  };
  for (const auto& tc : cases) {
    Process p(tc.args);
    EXPECT_EQ(p.wait(), tc.code);
    EXPECT_THAT(p.err(), HasSubstr(tc.stderrHas));
    EXPECT_EQ(p.out(), "");
  }
}

TEST_F(BinaryTest, BadPortVariableEndsTheStartBeforeLogging) {
  for (std::string value : {"0", "65536", "80a"}) {
    Process p({"-data", dir_.string()}, {{"PELORIN_PORT", value}});
    EXPECT_EQ(p.wait(), 1) << value;
    // Before logging is set up the text goes to standard error behind the local date and time.
    EXPECT_THAT(p.err(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "ungültiger PELORIN_PORT: \"" +
                                      value + "\"\n"));
  }
}

TEST_F(BinaryTest, SigtermShutsDownInOrderAndASecondSignalIsIgnored) {
  int port = freePort();
  Process p({"-data", dir_.string()}, env(port));
  ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
  EXPECT_EQ(countRows(dir_ / "gateway.db", "tsrn_instances"), 1);
  p.signal(SIGTERM);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_THAT(p.out(), HasSubstr("msg=\"Vantrel Pelorin started\""));
  EXPECT_THAT(p.out(), HasSubstr("msg=\"shutting down server ...\""));
  // The handle was closed: this process's instance row is gone.
  EXPECT_EQ(countRows(dir_ / "gateway.db", "tsrn_instances"), 0);
}

// Whether the process blocks SIGTERM already (the mask of its main thread).
bool blocksSigterm(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

TEST_F(BinaryTest, ASignalDuringStartUpIsNotLost) {
  // The start-up waits on config.json, a pipe, until the signal has arrived.
  int port = freePort();
  ASSERT_EQ(::mkfifo((dir_ / "config.json").c_str(), 0600), 0);
  Process p({"-data", dir_.string()}, env(port));
  bool blocked = false;
  for (int i = 0; i < 600 && !(blocked = blocksSigterm(p.pid())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(blocked);
  p.signal(SIGTERM);
  // Complete, so the start reads the pipe once and writes nothing back.
  std::ofstream(dir_ / "config.json")
      << R"({"jwt_secret":"0123456789abcdef0123456789abcdef0123456789abcdef",)"
      << R"("encryption_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_THAT(p.out(), HasSubstr("msg=\"Vantrel Pelorin started\""));
  EXPECT_THAT(p.out(), HasSubstr("msg=\"shutting down server ...\""));
  EXPECT_EQ(countRows(dir_ / "gateway.db", "tsrn_instances"), 0);
}

TEST_F(BinaryTest, BackgroundTasksRunUntilTheRequestsInProgressHaveFinished) {
  int port = freePort();
  Process p({"-demo", "-data", dir_.string()}, env(port));
  ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
  std::smatch m;
  const std::string out = p.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("SMTP sink: +127\\.0\\.0\\.1:([0-9]+)")));
  const int sinkPort = std::stoi(m[1]);

  // A request in progress: its body is still coming when the signal arrives.
  int request = requestInProgress(port);
  ASSERT_GE(request, 0);
  p.signal(SIGTERM);
  // The signal has been acted on once the server takes no new connections.
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    int fd = dial(port);
    closed = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(closed);
  EXPECT_TRUE(p.waitForOutput("msg=\"shutting down server ...\""));

  // The demo sink, a background task, still serves while the request is unfinished.
  int smtp = dial(sinkPort);
  ASSERT_GE(smtp, 0);
  EXPECT_THAT(readUntil(smtp, "\r\n"), HasSubstr("220 demo-sink"));
  ::close(smtp);

  ASSERT_EQ(::write(request, "}", 1), 1);
  EXPECT_THAT(readUntil(request, "\r\n"), ::testing::StartsWith("HTTP/1.1 "));
  ::close(request);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(countRows(dir_ / "gateway.db", "tsrn_instances"), 0);
}

TEST_F(BinaryTest, AStartUpErrorIsLoggedEvenAtLevelError) {
  int port = freePort();
  int blocker = listenOn(port);
  ASSERT_GE(blocker, 0);
  writeConfig(R"({"log_level": "error"})");
  Process p({"-data", dir_.string()}, env(port));
  EXPECT_EQ(p.wait(), 1);
  ::close(blocker);
  EXPECT_THAT(p.out(), HasSubstr("level=ERROR"));
  EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("started")));
}

// The first start cannot listen: it ends before it seeds the first admin, so the generated
// password is shown by the start that serves, and it logs in.
TEST_F(BinaryTest, AnAddressThatCannotBeListenedOnEndsTheFirstStartBeforeSeeding) {
  const int port = freePort();
  struct Case {
    std::string name;
    std::string host;
    bool taken;
  } cases[] = {{"port taken", "", true},
               {"IPv6-only host", "::1", false},
               {"address of no interface here", "192.0.2.1", false}};
  for (const auto& c : cases) {
    const int blocker = c.taken ? listenOn(port) : -1;
    ASSERT_EQ(blocker >= 0, c.taken) << c.name;
    auto e = env(port);
    e["PELORIN_HOST"] = c.host;
    Process p({"-data", dir_.string()}, e);
    EXPECT_EQ(p.wait(), 1) << c.name;
    if (blocker >= 0) ::close(blocker);
    EXPECT_THAT(p.out(), HasSubstr("listen tcp4 ")) << c.name;
    // Another port helps only where the port was the trouble.
    if (c.taken)
      EXPECT_THAT(p.out(), HasSubstr("Address already in use — choose another port: port in "
                                     "config.json or PELORIN_PORT"))
          << c.name;
    else
      EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("choose another port"))) << c.name;
    EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("Password:"))) << c.name;
    EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("started"))) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "gateway.db")) << c.name << ": no user row, no database";
  }

  Process p({"-data", dir_.string()}, env(port));
  ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
  ASSERT_TRUE(p.waitForOutput("msg=\"Vantrel Pelorin started\""));
  const std::string out = p.out();
  const std::string password = bannerPassword(out);
  ASSERT_FALSE(password.empty()) << out;
  EXPECT_EQ(out.find("Password:"), out.rfind("Password:")) << "one banner";
  EXPECT_EQ(httpStatus(port, "/api/v1/auth/login",
                       nlohmann::json{{"username", "admin"}, {"password", password}}.dump()),
            200);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// What the configuration gets wrong without failing the start is said in the log: keys the
// service does not read, and an admin_initial_password that came too late to be used. The start-up
// line names the database, so a start on the wrong one shows.
TEST_F(BinaryTest, ConfigurationMistakesThatDoNotStopTheStartAreLogged) {
  const int port = freePort();
  const std::string configPath = (dir_ / "config.json").string();
  auto start = [&](const std::map<std::string, std::string>& e) {
    auto p = std::make_unique<Process>(std::vector<std::string>{"-data", dir_.string()}, e);
    EXPECT_TRUE(waitHealthy(port, *p)) << p->out() << p->err();
    EXPECT_TRUE(p->waitForOutput("msg=\"Vantrel Pelorin "));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    return p->out();
  };
  auto count = [](const std::string& out, const std::string& text) {
    size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };

  writeConfig(R"({"databse_path": "other.db", "CrowdSec": {"enabeld": true},
                  "admin_initial_password": "first-start-password"})");
  std::string out = start(env(port));
  EXPECT_EQ(count(out,
                  "level=WARN msg=\"config: unknown keys in config.json are ignored\" "
                  "keys=\"CrowdSec.enabeld, databse_path\" file=" +
                      configPath + "\n"),
            1u)
      << out;
  EXPECT_THAT(out, HasSubstr(fmt::format("log_level=info database=\"SQLite {}\"\n",
                                         (dir_ / "gateway.db").string())));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("admin_initial_password"))) << "used on this start";

  // A later start: the password is not used and the log says so, in German too.
  auto doc = nlohmann::json::parse(fileBytes(dir_ / "config.json"));
  doc.erase("databse_path");
  doc.erase("CrowdSec");
  doc["admin_initial_password"] = "a-later-password";
  doc["Port"] = 1;  // shadowed by "port": read by nobody
  doc["port"] = port;
  writeConfig(doc.dump(2));
  auto german = env(port);
  german["LC_ALL"] = "de_DE.UTF-8";
  out = start(german);
  EXPECT_EQ(count(out,
                  "level=WARN msg=\"admin_initial_password gilt nur beim ersten start und "
                  "wurde nicht verwendet\"\n"),
            1u)
      << out;
  EXPECT_EQ(count(out,
                  "level=WARN msg=\"config: unbekannte schlüssel in config.json werden "
                  "ignoriert\" keys=Port file=" +
                      configPath + "\n"),
            1u)
      << out;

  doc.erase("Port");
  writeConfig(doc.dump(2));
  out = start(env(port));
  EXPECT_THAT(out, HasSubstr("level=WARN msg=\"admin_initial_password applies only to the first "
                             "start and was not used\"\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("unknown keys")));
}

// On PostgreSQL the start-up line names server and database, never what else the connection
// string holds.
TEST_F(BinaryTest, TheStartUpLineNamesThePostgreSQLDatabaseWithoutItsPassword) {
  using orm::testsupport::Backend;
  if (orm::testsupport::pgTestDSN().empty()) {
    if (orm::testsupport::pgRequired()) FAIL() << "CI=true but PELORIN_TEST_PG_DSN is not set";
    GTEST_SKIP() << "PELORIN_TEST_PG_DSN is not set";
  }
  auto db = orm::testsupport::TestDatabase::create(Backend::Postgres);
  ASSERT_TRUE(db) << db.error().text();
  const std::string base = orm::testsupport::pgTestDSN();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(base, m, std::regex("port=(\\d+)"))) << base;
  writeConfig(
      nlohmann::json{{"database_dsn", (*db)->dsn() + " password='s3cret-of-the-dsn'"}}.dump());
  const int port = freePort();
  Process p({"-data", dir_.string()}, env(port));
  ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
  EXPECT_TRUE(
      p.waitForOutput(fmt::format("database=\"PostgreSQL 127.0.0.1:{}/postgres\"\n", m[1].str())))
      << p.out();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_THAT(p.out() + p.err(), ::testing::Not(HasSubstr("s3cret")));
}

// A login that waited seconds for the database (another connection held its write lock) cannot
// close the lane of password hashes: later logins and other requests of that lane are served.
TEST_F(BinaryTest, ALoginThatWaitedForTheDatabaseLeavesTheHashLaneOpen) {
  const int port = freePort();
  Process p({"-data", dir_.string()}, env(port));
  ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
  ASSERT_TRUE(p.waitForOutput("msg=\"Vantrel Pelorin started\""));
  const std::string password = bannerPassword(p.out());
  ASSERT_FALSE(password.empty()) << p.out();
  const std::string admin = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();

  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "gateway.db").c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(h);
  // The admin's first login since the start: its last-login write waits for the lock, which is
  // held longer than a login may wait in its lane, not as long as the server waits for a lock.
  auto first = std::async(std::launch::async,
                          [&] { return httpCall(port, "POST", "/api/v1/auth/login", admin); });
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  const auto [status, body] = first.get();
  ASSERT_EQ(status, 200) << body;
  const std::string token = nlohmann::json::parse(body).value("token", "");

  // A name that has not logged in since the start, and a new user: the same lane.
  EXPECT_EQ(httpCall(port, "POST", "/api/v1/auth/login",
                     R"({"username":"nobody","password":"wrong-password"})")
                .first,
            401);
  const auto created = httpCall(port, "POST", "/api/v1/users",
                                R"({"username":"neu","email":"neu@example.org",)"
                                R"("password":"ein-langes-passwort-123","roles":["viewer"]})",
                                "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(created.first, 201) << created.second;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(BinaryTest, ListensOnIPv4Only) {
  int port = freePort();
  {
    auto e = env(port);
    e["PELORIN_HOST"] = "::";
    Process p({"-data", dir_.string()}, e);
    ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  auto e = env(port);
  e["PELORIN_HOST"] = "::1";
  Process p({"-data", dir_.string()}, e);
  EXPECT_EQ(p.wait(), 1);
}

TEST_F(BinaryTest, CrowdSecURLAloneFailsItsChecks) {
  auto e = env(freePort());
  e["PELORIN_CROWDSEC_URL"] = "http://127.0.0.1:1";
  Process p({"-data", dir_.string()}, e);
  EXPECT_EQ(p.wait(), 1);
  config::Config probe;
  probe.CrowdSec.Enabled = true;
  probe.CrowdSec.LAPIURL = "http://127.0.0.1:1";
  EXPECT_THAT(p.err(), HasSubstr(probe.ValidateCrowdSec().error().text()));
}

TEST_F(BinaryTest, DatabasePathIsJoinedToTheDataDirectoryUnlessAbsolute) {
  struct Case {
    std::string path;
    fs::path file;
  } cases[] = {
      {"sub/../named.db", dir_ / "named.db"},
      {(dir_ / "abs" / "x.db").string(), dir_ / "abs" / "x.db"},
  };
  fs::create_directories(dir_ / "abs");
  for (const auto& tc : cases) {
    int port = freePort();
    writeConfig(fmt::format(R"({{"database_path": {}}})", nlohmann::json(tc.path).dump()));
    Process p({"-data", dir_.string()}, env(port));
    ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(fs::exists(tc.file)) << tc.path;
  }
}

// The service manager hears of the shutdown when it begins, not once the requests in progress
// have been waited for, and the wait is no self-check failure.
TEST_F(BinaryTest, StoppingIsReportedWhenTheShutdownBegins) {
  const std::string socketPath = (dir_ / "notify.sock").string();
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The next datagram, or "" when none comes within the bound.
  auto next = [&](std::chrono::seconds bound) {
    pollfd pfd{sock, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(bound.count() * 1000)) <= 0) return std::string();
    char buf[256];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  int port = freePort();
  auto e = env(port);
  e["NOTIFY_SOCKET"] = socketPath;
  e["WATCHDOG_USEC"] = "2000000";  // a signal every second
  Process p({"-data", dir_.string()}, e);
  ASSERT_EQ(next(std::chrono::seconds(30)), "READY=1") << p.out() << p.err();
  ASSERT_EQ(next(std::chrono::seconds(30)), "WATCHDOG=1");

  // A request in progress: its body is still coming when the signal arrives.
  int request = requestInProgress(port);
  ASSERT_GE(request, 0);
  p.signal(SIGTERM);
  std::string msg;
  while ((msg = next(std::chrono::seconds(30))) == "WATCHDOG=1") {
  }
  EXPECT_EQ(msg, "STOPPING=1");

  // The request was still in progress when the notice went out.
  ASSERT_EQ(::write(request, "}", 1), 1);
  EXPECT_THAT(readUntil(request, "\r\n"), ::testing::StartsWith("HTTP/1.1 "));
  ::close(request);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(next(std::chrono::seconds(0)), "");
  EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("self-check failed")));
  ::close(sock);
}

// Files that hold secrets are owner-only when this program makes or completes them.
TEST_F(BinaryTest, SecretFilesAreOwnerOnly) {
  const mode_t saved = ::umask(022);
  writeConfig(R"({"log_level": "info"})");  // no secrets yet
  fs::permissions(dir_ / "config.json", fs::perms(0644));
  int port = freePort();
  Process p({"-data", dir_.string()}, env(port));
  ::umask(saved);
  ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  for (const char* name : {"config.json", "gateway.db"})
    EXPECT_EQ(fs::status(dir_ / name).permissions(), fs::perms(0600)) << name;
}

// A database that holds sealed values starts only with the key that sealed them: a missing key
// is not generated anew and a different one is refused, each with a text that names the
// problem, and neither the database nor config.json is changed.
TEST_F(BinaryTest, SealedDataStartsOnlyWithItsKey) {
  int port = freePort();
  {
    Process p({"-demo", "-data", dir_.string()}, env(port));  // demo tenants: sealed secrets
    ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(), 0) << p.err();
  }
  const std::string config = fileBytes(dir_ / "config.json");
  auto doc = nlohmann::json::parse(config);
  const std::string database = fileBytes(dir_ / "gateway.db");
  ASSERT_FALSE(database.empty());

  nlohmann::json withoutKey = doc;
  withoutKey.erase("encryption_key");
  nlohmann::json otherKey = doc;
  otherKey["encryption_key"] = std::string(43, 'A');
  const std::string missing =
      "encryption_key fehlt, die datenbank enthält aber verschlüsselte werte";
  const std::string wrong = "encryption_key passt nicht zur datenbank: ";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: config.json is deleted
    std::string text;
  } cases[] = {
      {"key removed", withoutKey.dump(2), missing},
      {"config.json deleted", std::nullopt, missing},
      {"another key", otherKey.dump(2), wrong},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "config.json");
    if (c.file) writeConfig(*c.file);
    Process p({"-data", dir_.string()}, env(port));
    EXPECT_EQ(p.wait(), 1) << c.name;
    EXPECT_THAT(p.out() + p.err(), HasSubstr(c.text)) << c.name;
    if (c.file)
      EXPECT_EQ(fileBytes(dir_ / "config.json"), *c.file) << c.name;
    else
      EXPECT_FALSE(fs::exists(dir_ / "config.json")) << c.name;
    EXPECT_TRUE(fileBytes(dir_ / "gateway.db") == database) << c.name;
  }

  writeConfig(config);
  Process p({"-data", dir_.string()}, env(port));
  ASSERT_TRUE(waitHealthy(port, p)) << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace app
