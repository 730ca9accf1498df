#include "internal/mailer/smtp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/mailer/message.h"
#include "internal/mailer/smtp_testing.h"

namespace mailer {
namespace {

// Log texts are asserted in English, whatever the machine's locale.
[[maybe_unused]] const bool kEnglish = ::setenv("LC_ALL", "C", 1) == 0;

using testsupport::FakeSmtp;
using testsupport::peerRoute;
using testsupport::receivedFor;
using testsupport::uniqueRecipient;
using testsupport::willing;

const orm::Context bg = orm::Context::Background();

std::string messageTo(const std::string& to, std::string_view body = "Hallo\n") {
  return buildMessage({.FromAddress = "noreply@pelorin.example",
                       .FromName = "Shop",
                       .To = to,
                       .Subject = "Test",
                       .Body = body},
                      orm::Time::fromUnix(1700000000));
}

domain::SmtpRoute fakeRoute(const FakeSmtp& fake, std::string mode = "plain") {
  domain::SmtpRoute r;
  r.Name = "fake";
  r.Host = "127.0.0.1";
  r.Port = fake.port();
  r.TLSMode = std::move(mode);
  r.FromAddress = "noreply@pelorin.example";
  return r;
}

TEST(SmtpAddress, JoinHostPort) {
  EXPECT_EQ(joinHostPort("mail.example.org", 587), "mail.example.org:587");
  EXPECT_EQ(joinHostPort("127.0.0.1", 25), "127.0.0.1:25");
  EXPECT_EQ(joinHostPort("::1", 2525), "[::1]:2525");
  EXPECT_EQ(joinHostPort("2001:db8::5", 465), "[2001:db8::5]:465");
}

// Each TLS mode against its listener of the real server: the message arrives byte for byte, over
// TLS where the mode asks for it, with the extensions the server announced.
TEST(SmtpPeer, DeliversInEveryMode) {
  REQUIRE_SMTP_PEER();
  struct Case {
    const char* listener;
    const char* mode;
    const char* host;  // empty: the listener's address
    bool tls;
  };
  // The certificate names localhost and 127.0.0.1: a name is checked through SNI and the name
  // check, an address against the certificate's addresses.
  for (const Case& c :
       {Case{"PLAIN", "plain", "", false}, Case{"STARTTLS", "starttls", "localhost", true},
        Case{"STARTTLS", "", "127.0.0.1", true}, Case{"IMPLICIT", "implicit", "localhost", true},
        Case{"IMPLICIT", "implicit", "127.0.0.1", true}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.host);
    SmtpClient client{logging::Logger()};
    const std::string to = uniqueRecipient();
    const std::string msg = messageTo(to, "Zeile eins\n.Punktzeile\n..zwei Punkte\n.\nEnde");
    auto route = peerRoute(c.listener, c.mode);
    if (*c.host) route.Host = c.host;
    auto st = client.Send(bg, route, to, msg);
    ASSERT_TRUE(st) << st.error().text();
    auto got = receivedFor(to);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tls, c.tls);
    EXPECT_EQ(got[0].mailFrom, "noreply@pelorin.example");
    EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{to});
    EXPECT_EQ(got[0].mailOptions, (std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"}));
    // The body had no final line end; the data gets one before the dot line.
    EXPECT_EQ(got[0].data, msg + "\r\n");
  }
}

TEST(SmtpPeer, CertificateForAnotherHostFails) {
  REQUIRE_SMTP_PEER();
  SmtpClient client{logging::Logger()};
  struct Case {
    const char* listener;
    const char* mode;
    const char* prefix;
  };
  for (const Case& c : {Case{"WRONGHOST", "implicit", "tls-verbindung: "},
                        Case{"WRONGHOST_STARTTLS", "starttls", "starttls: "}}) {
    SCOPED_TRACE(c.mode);
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto route = peerRoute(c.listener, c.mode);
      route.Host = host;
      const std::string to = uniqueRecipient();
      auto st = client.Send(bg, route, to, messageTo(to));
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.prefix)) << st.error().text();
      EXPECT_NE(st.error().text().find("certificate verify failed"), std::string::npos)
          << st.error().text();
      EXPECT_TRUE(receivedFor(to).empty());
    }
  }
}

// Credentials go only over TLS or to a loopback host; a host that merely routes to this machine
// is not one.
TEST(SmtpPeer, Authentication) {
  REQUIRE_SMTP_PEER();
  SmtpClient client{logging::Logger()};
  struct Case {
    const char* name;
    const char* listener;
    const char* mode;
    const char* host;  // empty: the listener's
    bool rightPassword;
    std::string wantError;  // empty: delivered, logged in
  };
  const std::vector<Case> cases = {
      {"plain to loopback", "PLAIN", "plain", "", true, ""},
      {"plain to localhost", "PLAIN", "plain", "localhost", true, ""},
      {"plain to a remote host", "REMOTE", "plain", "", true,
       "smtp-auth: smtp: credentials are sent only over TLS or to a loopback host"},
      {"starttls", "STARTTLS", "starttls", "localhost", true, ""},
      {"implicit", "IMPLICIT", "implicit", "localhost", true, ""},
      {"wrong password", "PLAIN", "plain", "", false, "smtp-auth: 535 5.7.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = peerRoute(c.listener, c.mode);
    if (*c.host) route.Host = c.host;
    route.Username = "pelorin-" + orm::NewID().String();
    route.Password = c.rightPassword ? testsupport::peerPassword() : "wrong";
    const std::string to = uniqueRecipient();
    auto st = client.Send(bg, route, to, messageTo(to));
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      auto got = receivedFor(to);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].login, route.Username);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.wantError)) << st.error().text();
      EXPECT_TRUE(receivedFor(to).empty());
      EXPECT_EQ(testsupport::authAttempted(route.Username), c.rightPassword == false);
    }
  }
}

TEST(SmtpPeer, StageErrors) {
  REQUIRE_SMTP_PEER();
  SmtpClient client{logging::Logger()};
  const std::string refused = "reject-" + orm::NewID().String() + "@example.org";
  auto st = client.Send(bg, peerRoute("PLAIN", "plain"), refused, messageTo(refused));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rcpt to: 550 5.1.1 mailbox unavailable");

  // Addresses with line breaks never reach the server as extra commands.
  auto route = peerRoute("PLAIN", "plain");
  route.FromAddress = "a@example.org>\r\nRCPT TO:<victim@example.org";
  st = client.Send(bg, route, "b@example.org", messageTo("b@example.org"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mail from: smtp: a line must not contain CR or LF");
  st = client.Send(bg, peerRoute("PLAIN", "plain"), "b@example.org\r\nDATA",
                   messageTo("b@example.org"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rcpt to: smtp: a line must not contain CR or LF");

  // A STARTTLS-only server refuses mail over a plain session.
  const std::string to = uniqueRecipient();
  st = client.Send(bg, peerRoute("STARTTLS", "plain"), to, messageTo(to));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("mail from: 530")) << st.error().text();
}

TEST(SmtpPeer, DialsIPv6InBrackets) {
  REQUIRE_SMTP_PEER();
  auto l = testsupport::peerListener("PLAIN6");
  if (!l) GTEST_SKIP() << "no IPv6 loopback on this machine";
  SmtpClient client{logging::Logger()};
  auto route = peerRoute("PLAIN6", "plain");
  ASSERT_EQ(route.Host, "::1");
  const std::string to = uniqueRecipient();
  ASSERT_TRUE(client.Send(bg, route, to, messageTo(to)));
  EXPECT_EQ(receivedFor(to).size(), 1u);
}

TEST(SmtpClient, ConnectionErrorsNameTheAddress) {
  // A port that was just free: nothing listens there.
  int64_t port;
  { port = FakeSmtp(willing()).port(); }
  SmtpClient client{logging::Logger()};
  domain::SmtpRoute route;
  route.Host = "127.0.0.1";
  route.Port = port;
  for (const auto& [mode, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "verbindung: dial tcp "},
           {"starttls", "verbindung: dial tcp "},
           {"implicit", "tls-verbindung: dial tcp "}}) {
    route.TLSMode = mode;
    auto st = client.Send(bg, route, "a@example.org", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().substr(0, prefix.size() + 10), prefix + "127.0.0.1:")
        << st.error().text();
  }
}

// The server refuses STARTTLS, or does not offer it: nothing of the mail goes out in the clear.
TEST(SmtpClient, StartTLSIsRequired) {
  struct Case {
    const char* name;
    std::string ehlo;
    std::string starttls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused", "250-fake\r\n250 STARTTLS\r\n", "454 4.7.0 TLS not available\r\n",
       "starttls: 454 4.7.0 TLS not available"},
      {"not offered", "250-fake\r\n250 8BITMIME\r\n", "220 go\r\n",
       "starttls: smtp: server does not offer STARTTLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtp fake(willing([&](const std::string& l) -> std::optional<std::string> {
      if (l.starts_with("EHLO")) return c.ehlo;
      if (l == "STARTTLS") return c.starttls;
      return std::nullopt;
    }));
    SmtpClient client{logging::Logger()};
    auto route = fakeRoute(fake, "starttls");
    route.Username = "user";
    route.Password = "secret";
    auto st = client.Send(bg, route, "a@example.org", messageTo("a@example.org"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_FALSE(fake.received("MAIL"));
    EXPECT_FALSE(fake.received("AUTH"));
  }
}

// Once the final dot is answered with 250 the mail is sent, whatever QUIT brings.
TEST(SmtpClient, AcceptedMailIsSentEvenWhenQuitFails) {
  for (const std::string& quit : {std::string("500 no\r\n"), std::string(FakeSmtp::kClose)}) {
    FakeSmtp fake(willing([&](const std::string& l) -> std::optional<std::string> {
      if (l == "QUIT") return quit;
      return std::nullopt;
    }));
    std::ostringstream log;
    SmtpClient client{logging::Logger(log, logging::Level::Info)};
    auto st = client.Send(bg, fakeRoute(fake), "a@example.org", messageTo("a@example.org"));
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(fake.received("QUIT"));
    EXPECT_NE(log.str().find("level=WARN msg=\"smtp: QUIT failed, the mail was accepted\""),
              std::string::npos)
        << log.str();
  }
}

// A server that stops answering ends the attempt with an error once the dialogue's time is up;
// the data not being answered means the mail is not counted as sent.
TEST(SmtpClient, StalledServerEndsTheAttempt) {
  for (const char* stallAt : {"EHLO", "RCPT", "."}) {
    SCOPED_TRACE(stallAt);
    FakeSmtp fake(willing([&](const std::string& l) -> std::optional<std::string> {
      if (l.starts_with(stallAt)) return std::string();
      return std::nullopt;
    }));
    SmtpClient client{logging::Logger(),
                      SmtpOptions{.DialogueTimeout = std::chrono::milliseconds(200)}};
    auto st = client.Send(bg, fakeRoute(fake), "a@example.org", messageTo("a@example.org"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("no answer within the time limit"), std::string::npos)
        << st.error().text();
  }
}

TEST(SmtpClient, StopEndsTheAttempt) {
  FakeSmtp fake(willing([](const std::string& l) -> std::optional<std::string> {
    if (l.starts_with("MAIL")) return std::string();
    return std::nullopt;
  }));
  SmtpClient client{logging::Logger()};
  auto [ctx, stop] = bg.withCancel();
  std::thread stopper([&] {
    while (!fake.received("MAIL")) std::this_thread::yield();
    stop->request_stop();
  });
  auto st = client.Send(ctx, fakeRoute(fake), "a@example.org", messageTo("a@example.org"));
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(orm::is(st.error(), orm::ErrCanceled)) << st.error().text();
}

// A stop after the message went out waits for the server's answer: a mail the server took must
// count as sent, or it would be sent again after the restart.
TEST(SmtpClient, StopAfterTheMessageWaitsForItsAnswer) {
  std::atomic<bool> stopped{false};
  FakeSmtp fake(willing([&](const std::string& l) -> std::optional<std::string> {
    if (l != ".") return std::nullopt;
    while (!stopped) std::this_thread::yield();
    return "250 queued\r\n";
  }));
  SmtpClient client{logging::Logger()};
  auto [ctx, stop] = bg.withCancel();
  std::thread stopper([&] {
    while (!fake.received(".")) std::this_thread::yield();
    stop->request_stop();
    stopped = true;
  });
  auto st = client.Send(ctx, fakeRoute(fake), "a@example.org", messageTo("a@example.org"));
  stopper.join();
  EXPECT_TRUE(st) << st.error().text();
}

// EHLO refused: HELO, and then no 8BITMIME or SMTPUTF8 parameters.
TEST(SmtpClient, FallsBackToHelo) {
  FakeSmtp fake(willing([](const std::string& l) -> std::optional<std::string> {
    if (l.starts_with("EHLO")) return "502 not implemented\r\n";
    return std::nullopt;
  }));
  SmtpClient client{logging::Logger()};
  auto st = client.Send(bg, fakeRoute(fake), "a@example.org", messageTo("a@example.org"));
  ASSERT_TRUE(st) << st.error().text();
  auto lines = fake.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "EHLO localhost");
  EXPECT_EQ(lines[1], "HELO localhost");
  EXPECT_EQ(lines[2], "MAIL FROM:<noreply@pelorin.example>");
  EXPECT_EQ(lines[3], "RCPT TO:<a@example.org>");
}

TEST(SmtpClient, ServerRepliesAreBounded) {
  std::string manyLines;
  for (int i = 0; i < 2000; ++i) manyLines += "250-" + std::string(60, 'x') + "\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one long line", "250-" + std::string(70000, 'x') + "\r\n250 ok\r\n"},
      {"many short lines", manyLines + "250 ok\r\n"},
  };
  for (const auto& [name, ehlo] : cases) {
    SCOPED_TRACE(name);
    FakeSmtp fake(willing([&](const std::string& l) -> std::optional<std::string> {
      if (l.starts_with("EHLO")) return ehlo;
      return std::nullopt;
    }));
    SmtpClient client{logging::Logger()};
    auto st = client.Send(bg, fakeRoute(fake), "a@example.org", messageTo("a@example.org"));
    // EHLO failed on the size and the connection was given up: no HELO, no mail.
    ASSERT_FALSE(st);
    EXPECT_FALSE(fake.received("HELO"));
    EXPECT_FALSE(fake.received("MAIL"));
  }
}

// Bytes that follow the STARTTLS reply in the clear would be read as the first answers inside
// the encrypted session; a server (or anyone on the path) that sends them is refused.
TEST(SmtpClient, NoCleartextAfterStartTLSReply) {
  FakeSmtp fake(willing([](const std::string& l) -> std::optional<std::string> {
    if (l == "STARTTLS") return "220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n";
    return std::nullopt;
  }));
  SmtpClient client{logging::Logger(),
                    SmtpOptions{.DialogueTimeout = std::chrono::milliseconds(500)}};
  auto st =
      client.Send(bg, fakeRoute(fake, "starttls"), "a@example.org", messageTo("a@example.org"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "starttls: smtp: unexpected data after the STARTTLS reply");
}

}  // namespace
}  // namespace mailer
