/*
 * Drives Service end to end: a test server hands out a small dump and a Tor list, Refresh
 * downloads them, and the tests compare verdicts and error texts. The fixture sets good answers
 * before each test but loads nothing; that takes a call to Refresh. To provoke a failure a test
 * replaces an answer and refreshes again, so the next Check shows which tables were kept. The last
 * test refreshes on a second thread, to show that a stalled download holds up neither readers nor
 * blocklist changes.
 */
#include "internal/reputation/reputation.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/reputation/gzip_testing.h"
#include "internal/testsupport/http_testing.h"

namespace reputation {
namespace {

using ::testsupport::HttpTestServer;

// The .gz ending is what makes the service gunzip this answer.
constexpr const char* kDumpPath = "/data/ip2asn-combined.tsv.gz";
constexpr const char* kTorPath = "/torbulkexitlist";

// Unsorted on purpose; the lines after the first seven must all be skipped but for their
// marked exceptions.
const std::string kDump =
    "198.51.100.200\t198.51.100.255\t64502\tCH\tBeispiel CH\n"
    "192.0.2.0\t192.0.2.255\t64500\tDE\tEXAMPLE-DE GmbH\n"
    "198.51.100.0\t198.51.100.127\t64501\tfr\tExemple FR\n"
    "203.0.113.0\t203.0.113.255\t0\tNone\tNot routed\n"
    "2001:db8::\t2001:db8:ffff:ffff:ffff:ffff:ffff:ffff\t64510\tNL\tV6 NET\n"
    "10.0.5.0\t10.0.5.255\t64525\t de \t Spaced Name \textra field\n"  // kept
    "10.0.6.0\t10.0.6.255\t64526\tDE\tCRLF NAME\r\n"                   // kept
    "10.0.0.0\t10.0.0.255\t64520\tDE\n"
    "10.0.1.0\t2001:db8::1\t64521\tDE\tMIXED\n"
    "10.0.2.0\t10.0.2.255\tAS64522\tDE\tASN WITH PREFIX\n"
    "10.0.3.0\t10.0.3.255\t4294967296\tDE\tASN TOO BIG\n"
    "10.0.4.0\t10.0.4.x\t64524\tDE\tBAD ADDRESS\n"
    "\n"
    "not a line of the dump\n";

const std::string kTor =
    "# exit addresses\n\n  192.0.2.3  \n2001:DB8::7\n198.51.100.9\n::ffff:203.0.113.44\n";

class ReputationTest : public ::testing::Test {
 protected:
  // Must stay above svc: members are built in the order of declaration, and svc asks the server
  // for its URLs.
  HttpTestServer server;
  Service svc{Sources{server.url(kDumpPath), server.url(kTorPath)}};

  void SetUp() override {
    server.set(kDumpPath, {200, "OK", testsupport::gzip(kDump)});
    server.set(kTorPath, {200, "OK", kTor});
  }

  // ASSERT_TRUE leaves only this helper, so the calling test goes on after a failed refresh.
  void refreshOK() {
    auto st = svc.Refresh(orm::Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Gives an empty string on success, so one comparison covers both outcomes.
  std::string refreshError() {
    auto st = svc.Refresh(orm::Context::Background());
    return st ? "" : st.error().text();
  }
};

// AddLine does not trim names, so " Spaced Name " keeps its spaces, while the expected "CRLF NAME"
// shows that the carriage return is gone before the line gets there.
TEST_F(ReputationTest, Check) {
  refreshOK();
  svc.SetBlocklist({"192.0.2.5", "2001:DB8::AB", "2001:0db8:0000:0000:0000:0000:0000:00cd",
                    "::ffff:192.0.2.11", "not an address", "fe80::1%eth0"},
                   {"192.0.2.0/29", "198.51.100.77/26", "2001:db8:1::/48", "not a range"},
                   {"as64525", " 64526 ", "AS64510", "0", "AS", "64502abc", "-64502"}, {"eu"});
  // Fields left out of a row stay 0 or empty and are compared as such, so a row with an address
  // and a reason also expects that no AS data comes back.
  struct Case {
    std::string ip;
    std::string reason;  // empty: not blocked
    uint32_t asn = 0;
    std::string asName, country;
  };
  const Case cases[] = {
      {"", "ungueltige ip"},
      {"example.com", "ungueltige ip"},
      {" 192.0.2.100", "ungueltige ip"},
      // A zone names an interface of the host, not a client: the address is refused, also when
      // it stands on the blocklist with its zone.
      {"fe80::1%eth0", "ungueltige ip"},
      {"fe80::1%25eth0", "ungueltige ip"},
      {"2001:db8::ab%1", "ungueltige ip"},
      {"::ffff:192.0.2.5%eth0", "ungueltige ip"},
      {"192.0.2.5%eth0", "ungueltige ip"},
      {"fe80::1%", "ungueltige ip"},
      {"::1", ""},
      // In the blocked addresses and a blocked range: the address decides.
      {"192.0.2.5", "ip auf blockliste"},
      {"::ffff:192.0.2.5", "ip auf blockliste"},
      {"192.0.2.11", "ip auf blockliste"},
      // Any way of writing a blocked IPv6 address matches.
      {"2001:db8::ab", "ip auf blockliste"},
      {"2001:0DB8:0:0:0:0:0:AB", "ip auf blockliste"},
      {"2001:db8::cd", "ip auf blockliste"},
      // In a blocked range and the Tor set: the range decides.
      {"192.0.2.3", "ip-bereich auf blockliste (192.0.2.0/29)"},
      {"198.51.100.70", "ip-bereich auf blockliste (198.51.100.64/26)"},
      {"::ffff:198.51.100.70", "ip-bereich auf blockliste (198.51.100.64/26)"},
      {"2001:db8:1::5", "ip-bereich auf blockliste (2001:db8:1::/48)"},
      {"198.51.100.9", "tor-exit-node"},
      {"::ffff:198.51.100.9", "tor-exit-node"},
      {"2001:db8::7", "tor-exit-node"},
      {"203.0.113.44", "tor-exit-node"},
      // AS and country blocks carry the AS data.
      {"10.0.5.5", "asn AS64525 ( Spaced Name ) auf blockliste", 64525, " Spaced Name ", "DE"},
      {"10.0.6.5", "asn AS64526 (CRLF NAME) auf blockliste", 64526, "CRLF NAME", "DE"},
      {"2001:db8::5", "asn AS64510 (V6 NET) auf blockliste", 64510, "V6 NET", "NL"},
      {"192.0.2.100", "land DE auf blockliste", 64500, "EXAMPLE-DE GmbH", "DE"},
      {"::ffff:192.0.2.100", "land DE auf blockliste", 64500, "EXAMPLE-DE GmbH", "DE"},
      {"198.51.100.5", "land FR auf blockliste", 64501, "Exemple FR", "FR"},
      {"198.51.100.210", "", 64502, "Beispiel CH", "CH"},  // malformed AS entries dropped
      {"203.0.113.5", "", 0, "Not routed", ""},            // AS 0 is never blocked
      // Between two ranges, and in the ranges of skipped lines: no AS data.
      {"198.51.100.150", ""},
      {"10.0.0.5", ""},
      {"10.0.1.5", ""},
      {"10.0.2.5", ""},
      {"10.0.3.5", ""},
      {"10.0.4.5", ""},
  };
  for (const auto& c : cases) {
    Verdict v = svc.Check(c.ip);
    EXPECT_EQ(v.Blocked, !c.reason.empty()) << c.ip;
    EXPECT_EQ(v.Reason, c.reason) << c.ip;
    EXPECT_EQ(v.ASN, c.asn) << c.ip;
    EXPECT_EQ(v.ASName, c.asName) << c.ip;
    EXPECT_EQ(v.Country, c.country) << c.ip;
  }
}

TEST_F(ReputationTest, CountryGroups) {
  refreshOK();
  // The group is found despite its case and padding; it takes in DE and CH but not FR.
  svc.SetBlocklist({}, {}, {}, {" Dach "});
  EXPECT_EQ(svc.Check("198.51.100.210").Reason, "land CH auf blockliste");
  EXPECT_EQ(svc.Check("192.0.2.100").Reason, "land DE auf blockliste");
  EXPECT_FALSE(svc.Check("198.51.100.5").Blocked);
  svc.SetBlocklist({}, {}, {}, {});
  EXPECT_FALSE(svc.Check("198.51.100.210").Blocked) << "a new blocklist replaces the old";
}

TEST_F(ReputationTest, EmptyTablesPassEverything) {
  svc.SetBlocklist({}, {}, {"64500"}, {"EUROPE"});
  Verdict v = svc.Check("192.0.2.100");
  EXPECT_FALSE(v.Blocked);
  EXPECT_EQ(v.ASN, 0u);
  EXPECT_EQ(v.Country, "");
  EXPECT_FALSE(svc.Check("198.51.100.9").Blocked) << "no Tor list yet";
}

TEST_F(ReputationTest, PlainDumpWithoutGzip) {
  HttpTestServer plain;
  // Without the .gz ending the chunks go straight to the line reader.
  plain.set("/ip2asn.tsv", {200, "OK", kDump});
  plain.set(kTorPath, {200, "OK", kTor});
  Service s{Sources{plain.url("/ip2asn.tsv"), plain.url(kTorPath)}};
  ASSERT_TRUE(s.Refresh(orm::Context::Background()).has_value());
  EXPECT_EQ(s.Check("192.0.2.100").ASN, 64500u);
}

TEST_F(ReputationTest, FailedPartsKeepTheirTables) {
  refreshOK();
  server.set(kTorPath, {200, "OK", "# only comments\n\n   \n# and blanks\n"});
  // The range is valid but IPv6, so the IPv4 count stays 0 and the dump is refused.
  server.set(kDumpPath,
             {200, "OK", testsupport::gzip("2001:db8::\t2001:db8::ffff\t64599\tNL\tV6 ONLY\n")});
  EXPECT_EQ(refreshError(),
            "reputation-refresh unvollständig: tor: leere tor-liste; iptoasn: leerer iptoasn-dump");
  EXPECT_EQ(svc.Check("198.51.100.9").Reason, "tor-exit-node");
  EXPECT_EQ(svc.Check("192.0.2.100").ASN, 64500u);
  // This address lies in the refused dump's range too; 64510 instead of 64599 shows that the old
  // table is still in use.
  EXPECT_EQ(svc.Check("2001:db8::5").ASN, 64510u);

  // One part failing does not hold back the other.
  server.set(kTorPath, {503, "Service Unavailable", "busy"});
  server.set(kDumpPath, {200, "OK", testsupport::gzip("192.0.2.0\t192.0.2.255\t64999\tAT\tNEW\n")});
  EXPECT_EQ(refreshError(),
            "reputation-refresh unvollständig: tor: status 503 von " + server.url(kTorPath));
  EXPECT_EQ(svc.Check("192.0.2.100").ASN, 64999u);
  EXPECT_EQ(svc.Check("2001:db8::5").ASN, 0u) << "the table is replaced whole";
  EXPECT_EQ(svc.Check("198.51.100.9").Reason, "tor-exit-node");

  // The dump on the server is still the good one set above, so changing the Tor answer is enough
  // for both parts to succeed.
  server.set(kTorPath, {200, "OK", "198.51.100.10\n"});
  refreshOK();
  EXPECT_FALSE(svc.Check("198.51.100.9").Blocked);
  EXPECT_EQ(svc.Check("198.51.100.10").Reason, "tor-exit-node");
}

TEST_F(ReputationTest, DownloadFailures) {
  struct Case {
    std::string name;
    HttpTestServer::Answer tor, dump;
    std::string error;
  };
  // Where only one part fails, the other must not appear in the text. The cut at 40 bytes leaves
  // the 10-byte gzip header whole, so the error is the early end and not the header. The long Tor
  // line is one byte over the limit of 65536, its line break not counted.
  const Case cases[] = {
      {"not found",
       {404, "Not Found", "nope"},
       {404, "Not Found", ""},
       "reputation-refresh unvollständig: tor: status 404 von " + server.url(kTorPath) +
           "; iptoasn: status 404 von " + server.url(kDumpPath)},
      {"dump that is not gzip",
       {200, "OK", kTor},
       {200, "OK", kDump},
       "reputation-refresh unvollständig: iptoasn: gzip: invalid header"},
      {"truncated gzip",
       {200, "OK", kTor},
       {200, "OK", testsupport::gzip(kDump).substr(0, 40)},
       "reputation-refresh unvollständig: iptoasn: unexpected EOF"},
      {"Tor line over 64 KiB",
       {200, "OK", "192.0.2.1\n" + std::string(64 * 1024 + 1, 'a') + "\n"},
       {200, "OK", testsupport::gzip(kDump)},
       "reputation-refresh unvollständig: tor: zeile zu lang (mehr als 65536 bytes)"},
  };
  for (const auto& c : cases) {
    server.set(kTorPath, c.tor);
    server.set(kDumpPath, c.dump);
    EXPECT_EQ(refreshError(), c.error) << c.name;
  }
  // A line of exactly 64 KiB is still read.
  server.set(kTorPath, {200, "OK", "192.0.2.1\n" + std::string(64 * 1024, 'a') + "\n"});
  server.set(kDumpPath, {200, "OK", testsupport::gzip(kDump)});
  EXPECT_EQ(refreshError(), "");
}

TEST_F(ReputationTest, TransportErrorsNameTheURL) {
  int port;
  {
    HttpTestServer gone;  // a port on which nothing listens once it is closed
    // The URL of an empty path is the bare base address, so what follows the host is the port.
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Service s{Sources{base + "/d.tsv.gz", base + "/t"}};
  auto st = s.Refresh(orm::Context::Background());
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, since the rest is libcurl's wording for the failed connection.
  EXPECT_TRUE(st.error().text().starts_with("reputation-refresh unvollständig: tor: Get \"" + base +
                                            "/t\": "))
      << st.error().text();
}

TEST_F(ReputationTest, CancelledDownloadEndsAndReadersAreNeverBlocked) {
  refreshOK();
  svc.SetBlocklist({}, {}, {}, {"DE"});
  // The answer begins and then stalls, which keeps Refresh inside the Tor download until it is
  // cancelled.
  server.set(kTorPath, {200, "OK", "192.0.2.77\n", /*stall=*/true});
  auto [ctx, stop] = orm::Context::Background().withCancel();
  orm::Status result;
  // The thread gets its own copy of ctx. It writes result, which is read only after the join and
  // so needs no lock.
  std::thread refresher([&, ctx = ctx] { result = svc.Refresh(ctx); });
  // Without this wait the checks below could run before the download has begun and would prove
  // nothing.
  server.waitForStalledRequest();
  // The download holds no lock: reads and blocklist changes go through meanwhile.
  EXPECT_EQ(svc.Check("192.0.2.100").Reason, "land DE auf blockliste");
  svc.SetBlocklist({}, {}, {}, {});
  EXPECT_FALSE(svc.Check("192.0.2.100").Blocked);
  // Has to come before the join: the stalled transfer would otherwise run on to its timeout of 120
  // seconds. It takes effect at libcurl's next progress call.
  stop->request_stop();
  refresher.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(orm::is(result.error(), orm::ErrCanceled)) << result.error().text();
  // Both parts report the cancellation, by different ways: the Tor transfer is stopped under way,
  // while Download for the dump finds the context already cancelled and returns before it creates
  // a handle.
  EXPECT_EQ(result.error().text(), "reputation-refresh unvollständig: tor: Get \"" +
                                       server.url(kTorPath) +
                                       "\": context canceled; iptoasn: Get \"" +
                                       server.url(kDumpPath) + "\": context canceled");
  EXPECT_FALSE(svc.Check("192.0.2.77").Blocked) << "the partial list was not taken";
  // The exit from the first refresh is still listed, as the cancelled one published nothing.
  EXPECT_EQ(svc.Check("198.51.100.9").Reason, "tor-exit-node");
}

}  // namespace
}  // namespace reputation
