/*
 * Runs LoadFrom against real files in a temporary folder and checks what a load can change: the
 * returned record, the bytes and mode of the file, and the line on the console. A test typically
 * writes a file, loads it through the fixture and compares these; several load a second time to
 * prove that the secrets were stored and not just generated. The tables hold exact texts, so a
 * changed message, member order or check order fails here. The fixture sets LC_ALL because it
 * selects the language of the console line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 32 bytes 0..31 as unpadded base64url, and a jwt_secret of 40 characters.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Longer than the minimum of 32 but shorter than the 64 characters of a generated secret, so its
// size tells a kept secret from a new one. kKey has the same 43 characters as a generated key, so
// for keys the size tells nothing.
const std::string kJWT = "jwt-secret-jwt-secret-jwt-secret-jwt-sec";

// A file with both secrets and the given further members, e.g. R"("port": 9090)".
std::string withSecrets(const std::string& more) {
  // `more` is pasted in as raw JSON after a comma, so it must be one or more complete members
  // without a leading or trailing comma. With both secrets present the load has no reason to
  // write, which lets a test attribute the outcome to `more` alone.
  std::string s = R"({"jwt_secret": ")" + kJWT + R"(", "encryption_key": ")" + kKey + "\"";
  if (!more.empty()) s += ", " + more;
  return s + "}";
}

// The expected text of a new file.
std::string newFileText(const std::string& jwt, const std::string& key) {
  // Compared byte for byte, so member order, the two-space indent and the absent final line end
  // all count. An empty proxy list is written as null, and database_dsn and ip_hash_salt, both
  // empty in a new configuration, do not appear.
  return "{\n"
         "  \"host\": \"127.0.0.1\",\n"
         "  \"port\": 8080,\n"
         "  \"database_path\": \"gateway.db\",\n"
         "  \"jwt_secret\": \"" +
         jwt +
         "\",\n"
         "  \"encryption_key\": \"" +
         key +
         "\",\n"
         "  \"access_token_ttl_minutes\": 60,\n"
         "  \"admin_initial_password\": \"\",\n"
         "  \"log_level\": \"info\",\n"
         "  \"access_log\": true,\n"
         "  \"api_key_rate_limit_per_minute\": 120,\n"
         "  \"login_max_attempts\": 10,\n"
         "  \"trusted_proxies\": null,\n"
         "  \"proxy_header\": \"\",\n"
         "  \"crowdsec\": {\n"
         "    \"enabled\": false,\n"
         "    \"lapi_url\": \"\",\n"
         "    \"machine_id\": \"\",\n"
         "    \"password\": \"\",\n"
         "    \"score_threshold\": 100,\n"
         "    \"window_minutes\": 10,\n"
         "    \"ban_duration\": \"4h\",\n"
         "    \"decision_type\": \"ban\",\n"
         "    \"origin\": \"crowdsec\",\n"
         "    \"scenario\": \"vantrel/pelorin\",\n"
         "    \"insecure_skip_verify\": false\n"
         "  },\n"
         "  \"altcha\": {\n"
         "    \"url\": \"\",\n"
         "    \"token\": \"\",\n"
         "    \"timeout_seconds\": 0\n"
         "  }\n"
         "}";
}

// Gives each test an empty folder of its own and a path_ in it where no file exists yet, so a test
// that writes nothing starts with a missing config.json. Tests share no files, but LC_ALL belongs
// to the whole process and is therefore saved and put back.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "pelorin-config-XXXXXX").string();
    // mkdtemp replaces the six X in the string's own buffer, so tmpl holds the real name only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "config.json").string();
    // Has to come before setLanguage overwrites the variable. The text is copied, because the
    // pointer from getenv may not outlive the next setenv.
    if (const char* v = std::getenv("LC_ALL")) savedLcAll_ = v;
    setLanguage("C");
  }
  void TearDown() override {
    // An unset variable is remembered as no value, so it is removed again here and not left behind
    // as an empty one.
    if (savedLcAll_)
      setenv("LC_ALL", savedLcAll_->c_str(), 1);
    else
      unsetenv("LC_ALL");
    fs::remove_all(dir_);
  }

  static void setLanguage(const char* lcAll) { setenv("LC_ALL", lcAll, 1); }

  void write(const std::string& text, fs::perms mode = fs::perms(0644)) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the mode changes. Setting the mode explicitly also keeps the process's umask out of
    // the tests.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path_, mode);
  }
  std::string read() const {
    // Opened as binary so that CRLF line ends and a byte order mark come back as they are stored.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  unsigned mode() const {
    // stat follows a symbolic link, so this is the mode of the target. The check is not a fatal
    // one because those cannot be used in a function that returns a value.
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // The names in the folder.
  std::vector<std::string> entries() const {
    // Lists the whole folder so that a leftover temporary file shows up beside config.json.
    // Directory order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  orm::Result<Config> load() {
    // Clears the output of an earlier load, so console_ afterwards holds just what this one
    // printed. Tests that call LoadFrom directly do not get this and add to what is there.
    console_.str("");
    return LoadFrom(path_, console_);
  }

  fs::path dir_;
  std::string path_;
  std::ostringstream console_;

 private:
  std::optional<std::string> savedLcAll_;
};

TEST_F(LoadTest, MissingFileIsCreatedWithDefaultsAndFreshSecrets) {
  struct Case {
    const char* lcAll;
    std::string line;
  } cases[] = {
      {"de_DE.UTF-8", "config: neue " + path_ + " mit generierten Secrets erstellt\n"},
      {"en_US.UTF-8", "config: created new " + path_ + " with generated secrets\n"},
  };
  for (const auto& c : cases) {
    // The previous case left its file behind; without the removal the second case would load that
    // one and print no line.
    fs::remove(path_);
    setLanguage(c.lcAll);
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(console_.str(), c.line);
    // Unpadded base64 turns 48 bytes into 48 / 3 * 4 = 64 characters, and 32 bytes, which are 256
    // bits at 6 bits a character, into 43.
    EXPECT_EQ(cfg->JWTSecret.size(), 64u);
    EXPECT_EQ(cfg->EncryptionKey.size(), 43u);
    ASSERT_TRUE(cfg->EncryptionKeyBytes());
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(read(), newFileText(cfg->JWTSecret, cfg->EncryptionKey));

    // Only the file can carry the secrets from the first load to this one, so equal values prove
    // that what was returned is also what was written.
    auto again = load();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->JWTSecret, cfg->JWTSecret);
    EXPECT_EQ(again->EncryptionKey, cfg->EncryptionKey);
    EXPECT_EQ(console_.str(), "") << "an existing complete file is neither changed nor announced";
  }
}

TEST_F(LoadTest, EachNewFileGetsItsOwnSecrets) {
  auto first = load();
  // Forces a second creation; otherwise the second load would read the first one's secrets and the
  // test would compare them with themselves.
  fs::remove(path_);
  auto second = load();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->JWTSecret, second->JWTSecret);
  EXPECT_NE(first->EncryptionKey, second->EncryptionKey);
}

TEST_F(LoadTest, FileIsReadOverTheDefaults) {
  struct Case {
    const char* name;
    std::string more;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"port only", R"("port": 9090)",
       [](const Config& c) {
         // An untouched record supplies the expected host and database path, so these two follow
         // the member initialisers when a default changes.
         Config want;
         EXPECT_EQ(c.Port, 9090);
         EXPECT_EQ(c.Host, want.Host);
         EXPECT_EQ(c.DatabasePath, want.DatabasePath);
         EXPECT_EQ(c.LogLevel, "info");
         EXPECT_EQ(c.AccessLog, true);
         EXPECT_EQ(c.AccessTokenTTLMinutes, 60);
         EXPECT_EQ(c.APIKeyRateLimitPerMinute, 120);
         EXPECT_EQ(c.LoginMaxAttempts, 10);
         EXPECT_TRUE(c.TrustedProxies.empty());
         EXPECT_EQ(c.CrowdSec.ScoreThreshold, 100);
         EXPECT_EQ(c.CrowdSec.BanDuration, "4h");
         EXPECT_EQ(c.CrowdSec.Scenario, "vantrel/pelorin");
         EXPECT_EQ(c.Altcha.TimeoutSeconds, 0);
         EXPECT_EQ(c.IPHashSalt, "");
         EXPECT_EQ(c.IPHashSaltOrDefault(), "qbtxlz:");
       }},
      {"own address-hash salt", R"("ip_hash_salt": "s3cr3t-salt")",
       [](const Config& c) { EXPECT_EQ(c.IPHashSaltOrDefault(), "s3cr3t-salt"); }},
      {"empty address-hash salt", R"("ip_hash_salt": "")",
       [](const Config& c) { EXPECT_EQ(c.IPHashSaltOrDefault(), "qbtxlz:"); }},
      {"keys in any letter case",
       R"("PORT": 7070, "Log_Level": "debug", "CrowdSec": {"Window_Minutes": 3}, "ALTCHA": {"Url": "https://v"})",
       [](const Config& c) {
         EXPECT_EQ(c.Port, 7070);
         EXPECT_EQ(c.LogLevel, "debug");
         // Just one member of the section is given: the threshold below must keep its default of
         // 100, which shows that a section is merged member by member and not replaced.
         EXPECT_EQ(c.CrowdSec.WindowMinutes, 3);
         EXPECT_EQ(c.CrowdSec.ScoreThreshold, 100);
         EXPECT_EQ(c.Altcha.URL, "https://v");
       }},
      {"exact key before a case variant", R"("Port": 1111, "port": 2222)",
       [](const Config& c) { EXPECT_EQ(c.Port, 2222); }},
      {"null keeps the default", R"("port": null, "log_level": null, "crowdsec": null)",
       [](const Config& c) {
         // A null counts as not given, for single members and for a whole section alike; it
         // neither clears the value nor is refused as a wrong type.
         EXPECT_EQ(c.Port, 8080);
         EXPECT_EQ(c.LogLevel, "info");
         EXPECT_EQ(c.CrowdSec.Origin, "crowdsec");
       }},
      {"unknown keys ignored", R"("colour": "blue", "crowdsec": {"extra": [1, 2]})",
       [](const Config& c) { EXPECT_EQ(c.Port, 8080); }},
      {"every member",
       R"("host": "0.0.0.0", "database_path": "/data/p.db", "database_dsn": "postgres://x",
          "access_token_ttl_minutes": 15, "admin_initial_password": "start",
          "access_log": false, "api_key_rate_limit_per_minute": 0, "login_max_attempts": 0,
          "trusted_proxies": ["10.0.0.0/8", "loopback"], "proxy_header": "X-Real-IP",
          "crowdsec": {"enabled": true, "lapi_url": "http://lapi:8080", "machine_id": "m",
                       "password": "p", "score_threshold": 0, "window_minutes": 0,
                       "ban_duration": "1h30m", "decision_type": "captcha", "origin": "o",
                       "scenario": "s", "insecure_skip_verify": true},
          "altcha": {"url": "https://verify", "token": "t", "timeout_seconds": 9})",
       [](const Config& c) {
         // The values given in this case differ from the defaults, so a member that is not read
         // makes its line fail. Port and the address-hash salt are covered by other cases.
         // Reporting is switched on here, so the section also has to pass its checks for the URL
         // and the login.
         EXPECT_EQ(c.Host, "0.0.0.0");
         EXPECT_EQ(c.DatabasePath, "/data/p.db");
         EXPECT_EQ(c.DatabaseDSN, "postgres://x");
         EXPECT_EQ(c.JWTSecret, kJWT);
         EXPECT_EQ(c.EncryptionKey, kKey);
         EXPECT_EQ(c.AccessTokenTTLMinutes, 15);
         EXPECT_EQ(c.AdminInitialPassword, "start");
         EXPECT_FALSE(c.AccessLog);
         // Zero is a valid limit and must arrive as zero, not be taken for a missing value and
         // replaced by 120.
         EXPECT_EQ(c.APIKeyRateLimitPerMinute, 0);
         EXPECT_EQ(c.LoginMaxAttempts, 0);
         EXPECT_EQ(c.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "loopback"}));
         EXPECT_EQ(c.ProxyHeader, "X-Real-IP");
         EXPECT_TRUE(c.CrowdSec.Enabled);
         EXPECT_EQ(c.CrowdSec.LAPIURL, "http://lapi:8080");
         EXPECT_EQ(c.CrowdSec.MachineID, "m");
         EXPECT_EQ(c.CrowdSec.Password, "p");
         EXPECT_EQ(c.CrowdSec.ScoreThreshold, 0);
         // The record keeps the 0 as written; the change to 10 minutes happens in
         // CrowdSecConfig::Window and not during the load.
         EXPECT_EQ(c.CrowdSec.WindowMinutes, 0);
         EXPECT_EQ(c.CrowdSec.BanDuration, "1h30m");
         EXPECT_EQ(c.CrowdSec.DecisionType, "captcha");
         EXPECT_EQ(c.CrowdSec.Origin, "o");
         EXPECT_EQ(c.CrowdSec.Scenario, "s");
         EXPECT_TRUE(c.CrowdSec.InsecureSkipVerify);
         EXPECT_EQ(c.Altcha.URL, "https://verify");
         EXPECT_EQ(c.Altcha.Token, "t");
         EXPECT_EQ(c.Altcha.TimeoutSeconds, 9);
       }},
      {"crowdsec off with a negative window", R"("crowdsec": {"window_minutes": -5})",
       [](const Config& c) { EXPECT_EQ(c.CrowdSec.WindowMinutes, -5); }},
      {"largest token lifetime", R"("access_token_ttl_minutes": 153722867)",
       [](const Config& c) { EXPECT_EQ(c.AccessTokenTTLMinutes, 153722867); }},
  };
  // Each file holds both secrets, so a load must stay silent. Two cases sit on the edge of the
  // checks: a window of -5 is accepted because reporting is off, and 153722867 minutes is the
  // longest lifetime that still fits a duration.
  for (const auto& c : cases) {
    write(withSecrets(c.more));
    auto cfg = load();
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
    c.check(*cfg);
    EXPECT_EQ(console_.str(), "") << c.name;
  }
}

// Unknown keys are ignored but handed back by name, so a misspelt key can be reported rather than
// silently leave its setting at the default.
TEST_F(LoadTest, UnknownKeysAreHandedBack) {
  using Keys = std::vector<std::string>;
  // The wanted names are in byte order and not in the order of the file: "altcha.timeout" comes
  // first although its section is written last. Upper case sorts before lower case, and names keep
  // the file's own spelling.
  struct Case {
    const char* name;
    std::string file;
    Keys want;
  } cases[] = {
      {"only known keys",
       withSecrets(R"("PORT": 9090, "ip_hash_salt": "s", "crowdsec": {"Enabled": false},
                      "altcha": null, "database_dsn": null)"),
       {}},
      {"misspelt keys, nested ones with their section",
       withSecrets(R"("database_dns": "postgres://x", "databse_path": "x.db",
                      "crowdsec": {"enabeld": true, "lapi_url": "http://l"},
                      "altcha": {"timeout": 3})"),
       {"altcha.timeout", "crowdsec.enabeld", "database_dns", "databse_path"}},
      {"spelt as the file spells them",
       withSecrets(R"("CrowdSec": {"Enabeld": true, "ENABLED": false}, "Colour": null)"),
       {"Colour", "CrowdSec.Enabeld"}},
      {"a case variant that the exact key shadows",
       withSecrets(R"("Port": 1, "port": 2)"),
       {"Port"}},
      {"an unknown section is named once",
       withSecrets(R"("crowdsek": {"enabled": true})"),
       {"crowdsek"}},
      {"a missing secret is written back, the unknown key still named",
       R"({"jwt_secret": ")" + kJWT + R"(", "prot": 9090})",
       {"prot"}},
  };
  for (const auto& c : cases) {
    write(c.file);
    // Starts with a stale entry to prove that the list is replaced, not added to. This also
    // matters inside one load: when a secret is missing the file is read twice, and "prot" must
    // still be named once.
    Keys got{"left from before"};
    auto cfg = LoadFrom(path_, console_, {}, &got);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Creating a file never fills the list, so here it is empty only because LoadFrom clears it
  // before anything else.
  fs::remove(path_);
  Keys got{"left from before"};
  ASSERT_TRUE(LoadFrom(path_, console_, {}, &got));
  EXPECT_EQ(got, Keys{}) << "a new file";
}

TEST_F(LoadTest, RefusedFiles) {
  const std::string jwtShort =
      "jwt_secret ist zu kurz (min. 32 Zeichen) — bitte config.json löschen und neu generieren "
      "lassen";
  // Bytes 0 to 30 as 42 characters. The text decodes without error, so the case reaches the length
  // check instead of the base64 one.
  const std::string key31 = R"("encryption_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg")";
  // Most range cases sit one step beyond the limit: port 65536, 153722868 minutes, a jwt_secret of
  // 31 characters. Cases with several faults fix the order of the checks, and the enabled crowdsec
  // sections carry a URL and login so that the later checks are reached.
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {withSecrets(R"("port": 0)"), "ungültiger Port: 0"},
      {withSecrets(R"("port": 65536)"), "ungültiger Port: 65536"},
      {withSecrets(R"("port": -1)"), "ungültiger Port: -1"},
      {withSecrets(R"("log_level": "INFO")"),
       R"(ungültiges log_level "INFO" (erlaubt: debug, info, warn, error))"},
      {withSecrets(R"("log_level": "")"),
       R"(ungültiges log_level "" (erlaubt: debug, info, warn, error))"},
      {withSecrets(R"("log_level": "de\"bug")"),
       R"(ungültiges log_level "de\"bug" (erlaubt: debug, info, warn, error))"},
      {withSecrets(R"("access_token_ttl_minutes": 0)"), "access_token_ttl_minutes muss > 0 sein"},
      {withSecrets(R"("access_token_ttl_minutes": 153722868)"),
       "access_token_ttl_minutes ist zu groß (max. 153722867)"},
      {withSecrets(R"("api_key_rate_limit_per_minute": -1)"),
       "api_key_rate_limit_per_minute darf nicht negativ sein"},
      {withSecrets(R"("login_max_attempts": -1)"), "login_max_attempts darf nicht negativ sein"},
      {withSecrets(R"("crowdsec": {"enabled": true, "window_minutes": -1, "lapi_url": "http://l",
                      "machine_id": "m", "password": "p"})"),
       "crowdsec.score_threshold und crowdsec.window_minutes dürfen nicht negativ sein"},
      {withSecrets(R"("crowdsec": {"enabled": true, "ban_duration": "0s", "lapi_url": "http://l",
                      "machine_id": "m", "password": "p"})"),
       R"(ungültige crowdsec.ban_duration "0s" (erwartet z. B. "4h"))"},
      {withSecrets(R"("altcha": {"timeout_seconds": 9223372037})"),
       "altcha.timeout_seconds ist zu groß (max. 9223372036)"},
      {R"({"jwt_secret": "0123456789012345678901234567890", "encryption_key": ")" + kKey + "\"}",
       jwtShort},
      {R"({"jwt_secret": ")" + kJWT + R"(", )" + key31 + "}",
       "encryption_key muss 32 Bytes lang sein (ist 31)"},
      {R"({"jwt_secret": ")" + kJWT + R"(", "encryption_key": ")" + kKey + "=\"}",
       "encryption_key ist kein gültiges base64: illegal base64 data at input byte 43"},
      {R"({"jwt_secret": ")" + kJWT + R"(", "encryption_key": ""})",
       "encryption_key muss 32 Bytes lang sein (ist 0)"},
      // The first failing check wins.
      {R"({"jwt_secret": "kurz", "encryption_key": "", "port": 0})", jwtShort},
      {R"({"jwt_secret": ")" + kJWT + R"(", )" + key31 + R"(, "port": 0})",
       "encryption_key muss 32 Bytes lang sein (ist 31)"},
      {withSecrets(R"("port": 0, "access_token_ttl_minutes": 0)"), "ungültiger Port: 0"},
      {withSecrets(R"("access_token_ttl_minutes": -1, "log_level": "x")"),
       "access_token_ttl_minutes muss > 0 sein"},
      {withSecrets(R"("log_level": "x", "api_key_rate_limit_per_minute": -1)"),
       R"(ungültiges log_level "x" (erlaubt: debug, info, warn, error))"},
      {withSecrets(R"("api_key_rate_limit_per_minute": -1, "login_max_attempts": -1)"),
       "api_key_rate_limit_per_minute darf nicht negativ sein"},
      {withSecrets(R"("login_max_attempts": -1, "crowdsec": {"enabled": true})"),
       "login_max_attempts darf nicht negativ sein"},
      // Wrong JSON types and broken JSON.
      {withSecrets(R"("port": "8080")"),
       "config.json parsen: port: ganze Zahl erwartet, Text gefunden"},
      {withSecrets(R"("port": 80.5)"),
       "config.json parsen: port: ganze Zahl erwartet, Zahl 80.5 gefunden"},
      {withSecrets(R"("port": 9223372036854775808)"),
       "config.json parsen: port: ganze Zahl erwartet, Zahl 9223372036854775808 gefunden"},
      {withSecrets(R"("access_log": "yes")"),
       "config.json parsen: access_log: true oder false erwartet, Text gefunden"},
      {withSecrets(R"("access_log": {})"),
       "config.json parsen: access_log: true oder false erwartet, Objekt gefunden"},
      {withSecrets(R"("database_dsn": true)"),
       "config.json parsen: database_dsn: Text erwartet, true gefunden"},
      {withSecrets(R"("trusted_proxies": "10.0.0.1")"),
       "config.json parsen: trusted_proxies: Liste von Texten erwartet, Text gefunden"},
      {withSecrets(R"("trusted_proxies": ["10.0.0.1", null, 7])"),
       "config.json parsen: trusted_proxies[2]: Text erwartet, Zahl gefunden"},
      // A secret written without quotes is not shown.
      {withSecrets(R"("admin_initial_password": 1234567890)"),
       "config.json parsen: admin_initial_password: Text erwartet, Zahl gefunden"},
      {withSecrets(R"("crowdsec": {"password": 98765432101})"),
       "config.json parsen: crowdsec.password: Text erwartet, Zahl gefunden"},
      {withSecrets(R"("crowdsec": {"enabled": 1})"),
       "config.json parsen: crowdsec.enabled: true oder false erwartet, Zahl 1 gefunden"},
      // The key as the file spells it is matched, the path named as the record knows it.
      {withSecrets(R"("CrowdSec": {"Score_Threshold": [100]})"),
       "config.json parsen: crowdsec.score_threshold: ganze Zahl erwartet, Liste gefunden"},
      {withSecrets(R"("altcha": "https://v")"),
       "config.json parsen: altcha: Objekt erwartet, Text gefunden"},
      {"[1, 2]", "config.json parsen: Objekt erwartet, Liste gefunden"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto cfg = load();
    ASSERT_FALSE(cfg) << c.file;
    EXPECT_EQ(cfg.error().text(), c.want) << c.file;
    // Parsing and checking come before any write, so a refusal at either stage cannot have changed
    // the file.
    EXPECT_EQ(read(), c.file) << "a refused file stays as it was";
    EXPECT_EQ(console_.str(), "");
  }
}

TEST_F(LoadTest, BrokenJsonIsAParseError) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the last two texts. As plain C strings they would end
  // there and become "null" and "{}", both valid documents, and the load would succeed instead of
  // failing.
  for (const std::string& text :
       {"{"s, ""s, "{\"port\": 80,}"s, "port = 80"s, "null\0{\"port\": 80}"s, "{}\0}"s}) {
    write(text);
    auto cfg = load();
    ASSERT_FALSE(cfg) << text;
    EXPECT_THAT(cfg.error().text(), ::testing::StartsWith("config.json parsen: json: ")) << text;
  }
}

// A file without one of the secrets gets the generated one written back: otherwise every
// start would make a new key and lose what was encrypted or signed with the last one. Only the
// secrets change every other byte of the file stays as it was; the file is owner-only after.
TEST_F(LoadTest, MissingSecretsAreWrittenBackKeepingEverythingElse) {
  // A secret that is already present. Using the same string in the input and in the wanted text
  // shows that it is neither rewritten nor moved when the other secret is added.
  const std::string jwtMember = R"("jwt_secret": ")" + kJWT + "\"";
  const std::string keyMember = R"("encryption_key": ")" + kKey + "\"";
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // with JWT and KEY standing for the generated secrets
    // Tell which placeholders `want` contains; a flag that does not match the text makes the
    // comparison of the file fail.
    bool newJWT, newKey;
    unsigned mode;
  } cases[] = {
      {"both missing, compact", R"({"port": 9090})",
       R"({"port": 9090, "jwt_secret": "JWT", "encryption_key": "KEY"})", true, true, 0644},
      {"both missing, indented", "{\n  \"port\": 9090\n}\n",
       "{\n  \"port\": 9090,\n  \"jwt_secret\": \"JWT\",\n  \"encryption_key\": \"KEY\"\n}\n", true,
       true, 0640},
      {"tabs and CRLF line ends", "{\r\n\t\"port\": 9090,\r\n\t" + jwtMember + "\r\n}",
       "{\r\n\t\"port\": 9090,\r\n\t" + jwtMember + ",\r\n\t\"encryption_key\": \"KEY\"\r\n}",
       false, true, 0600},
      {"numbers, escapes and unknown members kept as written",
       "{\"zeta\": {\"a\": [1, 2.5, \"<&>\", 1E2, 123456789012345678901234567890], \"b\": {}},\n"
       " \"s\": \"\\u00e4\\u2028\\/\", " +
           jwtMember + ", \"Port\": 9090, \"unknown\": null, \"tiny\": 1e-400}",
       "{\"zeta\": {\"a\": [1, 2.5, \"<&>\", 1E2, 123456789012345678901234567890], \"b\": {}},\n"
       " \"s\": \"\\u00e4\\u2028\\/\", " +
           jwtMember +
           ", \"Port\": 9090, \"unknown\": null, \"tiny\": 1e-400, \"encryption_key\": \"KEY\"}",
       false, true, 0604},
      {"null secret replaced where it stands",
       R"({"JWT_Secret" : null , )" + keyMember + R"(, "port": 9090})",
       R"({"JWT_Secret" : "JWT" , )" + keyMember + R"(, "port": 9090})", true, false, 0644},
      {"the last of repeated members is the one read",
       R"({"jwt_secret": "kurz", )" + keyMember + R"(, "jwt_secret": null})",
       R"({"jwt_secret": "kurz", )" + keyMember + R"(, "jwt_secret": "JWT"})", true, false, 0644},
      {"escaped key of a null secret", R"({"jwt\u005fsecret": null, )" + keyMember + "}",
       R"({"jwt\u005fsecret": "JWT", )" + keyMember + "}", true, false, 0644},
      {"byte order mark", "\xEF\xBB\xBF{\"port\": 9090}",
       "\xEF\xBB\xBF{\"port\": 9090, \"jwt_secret\": \"JWT\", \"encryption_key\": \"KEY\"}", true,
       true, 0644},
      {"empty object", " { }\n",
       " {\n  \"jwt_secret\": \"JWT\",\n  \"encryption_key\": \"KEY\"\n}\n", true, true, 0644},
      {"empty document", "null", "{\n  \"jwt_secret\": \"JWT\",\n  \"encryption_key\": \"KEY\"\n}",
       true, true, 0644},
      {"writable by everyone", R"({"port": 9090, )" + keyMember + "}",
       R"({"port": 9090, )" + keyMember + R"(, "jwt_secret": "JWT"})", true, false, 0666},
      {"read-only for the owner", R"({"port": 9090, )" + keyMember + "}",
       R"({"port": 9090, )" + keyMember + R"(, "jwt_secret": "JWT"})", true, false, 0400},
  };
  // A case that leaves the file without write permission has to stay last, as the one with mode
  // 0400 does: write() opens the existing file, which only root could do then. The load itself
  // manages, because it renames a new file into place and needs write permission on the folder
  // only.
  for (const auto& c : cases) {
    write(c.file, fs::perms(c.mode));
    setLanguage("de_DE.UTF-8");
    auto cfg = load();
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
    EXPECT_EQ(console_.str(), "config: fehlende Secrets in " + path_ + " ergänzt\n") << c.name;
    // For jwt_secret the size separates 64 generated characters from the 40 of kJWT. Both kinds of
    // key have 43, so whether a key was kept is decided by comparing the file below.
    EXPECT_EQ(cfg->JWTSecret.size(), c.newJWT ? 64u : kJWT.size()) << c.name;
    EXPECT_EQ(cfg->EncryptionKey.size(), c.newKey ? 43u : kKey.size()) << c.name;

    std::string want = c.want;
    // The search includes both quotes, so it finds the value "JWT" and not the key "JWT_Secret";
    // the 5 is the length with quotes. Inserting the secret cannot create a second match, since
    // base64 has no quote character.
    if (c.newJWT) want.replace(want.find("\"JWT\""), 5, "\"" + cfg->JWTSecret + "\"");
    if (c.newKey) want.replace(want.find("\"KEY\""), 5, "\"" + cfg->EncryptionKey + "\"");
    EXPECT_EQ(read(), want) << c.name;
    // The secrets make the file owner-only; a stricter mode stays.
    EXPECT_EQ(mode(), c.mode & 0600u) << c.name;
    // The new content goes through a temporary file in this same folder; after the rename nothing
    // but config.json may remain.
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"}) << c.name;

    setLanguage("C");
    // Reads back what was just written, which also proves that the edited text is still valid
    // JSON. Nothing is missing any more, so no line is printed.
    auto again = load();
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    EXPECT_EQ(again->JWTSecret, cfg->JWTSecret) << c.name;
    EXPECT_EQ(again->EncryptionKey, cfg->EncryptionKey) << c.name;
    EXPECT_EQ(console_.str(), "") << c.name;
  }
}

// The start's guard is asked before a generated encryption_key would be written, never when the
// file has one; its refusal leaves everything as it was.
TEST_F(LoadTest, ANewEncryptionKeyIsWrittenOnlyWhenTheGuardAgrees) {
  // Compared by identity below: the load has to hand back the guard's own error without turning it
  // into another one, so that a caller can recognise it.
  const orm::Error refused("refused");
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no config.json
    bool asked;
  } cases[] = {
      {"no file", std::nullopt, true},
      {"no key", R"({"port": 9090})", true},
      {"null key", R"({"port": 9090, "encryption_key": null})", true},
      {"key present, jwt_secret missing", R"({"encryption_key": ")" + kKey + "\"}", false},
  };
  for (const auto& c : cases) {
    // Removes what the previous case left, so that the case without a file really has none.
    // Removing a file that does not exist is not an error.
    fs::remove(path_);
    if (c.file) write(*c.file);
    // Counts the calls, because the load goes through the file twice when it must write. The first
    // pass turns back before it reaches the guard, so the guard is asked once, under the lock.
    int asked = 0;
    auto cfg = LoadFrom(path_, console_, [&](const Config& would) -> orm::Status {
      ++asked;
      // The guard must see the record with the generated key already in it, also when the file had
      // none or a null.
      EXPECT_EQ(would.EncryptionKey.size(), 43u) << c.name;
      return orm::fail(refused);
    });
    EXPECT_EQ(asked, c.asked ? 1 : 0) << c.name;
    if (c.asked) {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_TRUE(orm::is(cfg.error(), refused)) << c.name;
      if (c.file)
        EXPECT_EQ(read(), *c.file) << c.name;
      else
        EXPECT_FALSE(fs::exists(path_)) << c.name;
    } else {
      // Only jwt_secret is written here. Although the guard would refuse, it is not asked, since
      // the existing encryption_key stays in use.
      EXPECT_TRUE(cfg) << c.name;
    }
  }
}

// A write that cannot finish (here the file size limit, as a full disk would) leaves the file
// exactly as it was, and nothing else behind.
TEST_F(LoadTest, FailedWriteBackLeavesTheFileUntouched) {
  // These 18 bytes become the size limit. The completed text is longer, so the temporary file
  // takes 18 bytes and the write of the rest fails.
  const std::string file = "{\n  \"port\": 9090\n}";
  write(file, fs::perms(0640));
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises this signal, whose default action ends the process. Ignored, it
  // leaves write to fail with EFBIG, the path under test.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers the soft limit only. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = file.size();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cfg = load();
  // Restored before the first assertion, since a failing one leaves the test at once and would
  // keep the limit for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(cfg);
  // The message names config.json and not the temporary file that was being written, and it has
  // the prefix that belongs to completing a file rather than creating one.
  EXPECT_EQ(cfg.error().text(), "config.json ergänzen: write " + path_ + ": file too large");
  EXPECT_EQ(read(), file);
  // The narrowing to owner-only is applied to the new file, so a failed write must leave the old
  // mode in place too.
  EXPECT_EQ(mode(), 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"}) << "no temporary file is left";
  EXPECT_EQ(console_.str(), "");

  // With the limit lifted the same file loads and is completed: the failure left nothing that
  // blocks a later start.
  auto later = load();
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->Port, 9090);
}

// A config.json that is a symbolic link stays one; the file it points to gets the secrets.
TEST_F(LoadTest, WriteBackThroughASymbolicLink) {
  fs::create_directory(dir_ / "etc");
  // The target lies in another folder than the link, so the replacement has to be prepared beside
  // the target; a file renamed over path_ would destroy the link.
  const fs::path real = dir_ / "etc" / "pelorin.json";
  std::ofstream(real) << R"({"port": 9090})";
  fs::permissions(real, fs::perms(0640));
  fs::create_symlink(real, path_);
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_TRUE(fs::is_symlink(path_));
  // Reads through the link, so this compares the target's content.
  EXPECT_EQ(read(), R"({"port": 9090, "jwt_secret": ")" + cfg->JWTSecret +
                        R"(", "encryption_key": ")" + cfg->EncryptionKey + "\"}");
  // 0640 & 0600 is 0600: the group loses its read bit on the target.
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
}

// Instances started together on one file: each either writes the secrets or reads those that
// another wrote, so every instance runs with the secrets that the file holds. Otherwise an
// instance would encrypt and sign with a key that the next start no longer knows.
TEST_F(LoadTest, ProcessesStartingTogetherAgreeOnTheSecrets) {
  // Whether the processes really collide is up to the scheduler, so one round proves little;
  // several rounds make an overlap likely.
  constexpr int kRounds = 10, kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    // The empty text stands for a missing file, so both ways of writing secrets are raced:
    // completing a file and creating one.
    for (const char* file : {R"({"port": 9090})", ""}) {
      if (*file)
        write(file);
      else
        fs::remove(path_);  // a missing file: all create it at once
      // `start` holds the children back until all are forked, and `results` carries one line from
      // each of them to the parent.
      int start[2], results[2];
      ASSERT_EQ(pipe(start), 0);
      ASSERT_EQ(pipe(results), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          // A read reports the end of the pipe only when every copy of the write end is closed. A
          // child that kept its own copy would wait for itself forever.
          close(start[1]);
          char c;
          (void)!::read(start[0], &c, 1);  // all begin when the parent closes the pipe
          std::ostringstream quiet;
          auto cfg = LoadFrom(path_, quiet);
          // At most 64 + 43 + 1 = 108 bytes, few enough for a pipe to take in one piece, so lines
          // of different children cannot mix. A failed load sends "error", which makes the
          // comparison fail in the parent.
          std::string line = (cfg ? cfg->JWTSecret + cfg->EncryptionKey : "error") + "\n";
          (void)!::write(results[1], line.data(), line.size());
          // Leaves without running exit handlers or destructors. A normal return would carry on
          // with the test in the child and could remove the shared folder in TearDown.
          _exit(0);
        }
        children.push_back(pid);
      }
      close(start[0]);
      // Without this the read loop below would never see the end, because the parent itself would
      // still hold a write end.
      close(results[1]);
      // The starting signal: with the last write end gone, the waiting reads return and the
      // children begin.
      close(start[1]);
      // Waiting before reading cannot block here: four lines of 108 bytes fit in the pipe, so no
      // child gets stuck while writing.
      for (pid_t pid : children) waitpid(pid, nullptr, 0);
      std::string got;
      char buf[512];
      for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) got.append(buf, n);
      close(results[0]);

      // All children have ended, so the file is final, and this load only reads which secrets won.
      auto cfg = load();
      ASSERT_TRUE(cfg) << cfg.error().text();
      std::string want;
      // The expected lines are identical, so the order in which the children finished does not
      // matter.
      for (int i = 0; i < kProcesses; ++i) want += cfg->JWTSecret + cfg->EncryptionKey + "\n";
      ASSERT_EQ(got, want) << "round " << round << (*file ? ", file without secrets" : ", no file");
      EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
    }
  }
}

// Started once as root, the service must not take its configuration away from the user it
// normally runs as: the completed file keeps its owner and group.
TEST_F(LoadTest, WriteBackKeepsTheOwner) {
  // Only root may give a file away, so for other users the test is reported as skipped, not as
  // passed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  write(R"({"port": 9090})", fs::perms(0600));
  // The replacement is a new file that would belong to root, the user running this test. Only
  // passing on the old owner and group keeps the ids checked below.
  ASSERT_EQ(chown(path_.c_str(), kUser, kGroup), 0);
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Numbers beyond the range of a double are refused like any other bad JSON, wherever they
// stand; none of them may end the process.
TEST_F(LoadTest, NumbersBeyondADoubleAreParseErrors) {
  // The numbers stand in an integer member, an unknown list, a section and a list of texts. The
  // document is parsed as a whole before any member is looked at, so even an ignored key is
  // refused. An integer just above int64 is different: it still fits a double, parses, and fails
  // later by type.
  for (std::string more :
       {R"("port": 1e400)", R"("port": -1e400)", R"("port": 1E+400)", R"("unknown": [0, 2e308])",
        R"("crowdsec": {"window_minutes": 1e999})", R"("trusted_proxies": [-9e999])"}) {
    const std::string file = withSecrets(more);
    write(file);
    auto cfg = load();
    ASSERT_FALSE(cfg) << more;
    EXPECT_THAT(cfg.error().text(), ::testing::StartsWith("config.json parsen: json: ")) << more;
    EXPECT_THAT(cfg.error().text(), HasSubstr("number overflow")) << more;
    EXPECT_EQ(read(), file);
  }
  // The other end of the range is harmless: 1e-400 is too small for a double, and the file must
  // still load.
  write(withSecrets(R"("unknown": 1e-400, "port": 9090)"));  // underflow is zero, not an error
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Port, 9090);
}

TEST_F(LoadTest, CompletionIsAnnouncedInEnglishToo) {
  write(R"({"port": 9090})");
  // Another region than the en_US used for new files, so the choice must not depend on one exact
  // locale name.
  setLanguage("en_GB.UTF-8");
  ASSERT_TRUE(load());
  EXPECT_EQ(console_.str(), "config: added missing secrets to " + path_ + "\n");
}

TEST_F(LoadTest, FileSystemErrors) {
  // Opening a folder for reading works and only the read fails, so the file does not count as
  // missing and the load must not try to create one there.
  auto cfg = LoadFrom(dir_.string(), console_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "config.json lesen: read " + dir_.string() + ": is a directory");

  // The folder is missing too. Opening reports a missing file, so the load goes on to create it;
  // the folder lock cannot be taken, which is tolerated, and making the temporary file then fails.
  std::string nested = (dir_ / "fehlt" / "config.json").string();
  cfg = LoadFrom(nested, console_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "config.json erzeugen: open " + nested + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "fehlt")) << "the directory is not created";
  // Both calls above write to the same stream without clearing it, so this one check covers the
  // two failures.
  EXPECT_EQ(console_.str(), "");
}

}  // namespace
}  // namespace config
