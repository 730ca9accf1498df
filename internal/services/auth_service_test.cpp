/*
 * Drives AuthService through Login and ValidateToken against real storage, with a clock that the
 * tests set. Tokens come from two sources: Login issues some, and forge builds the rest by hand
 * with a header, payload, digest and secret of the test's choosing, so that a test can change one
 * property at a time. The fixture hands out services that share one secret, which lets a token
 * from one call be checked by a later one. TokenParse goes below the service to
 * detail::parseToken, whose error texts tell more than the ErrInvalidToken that ValidateToken
 * gives.
 */
#include "internal/services/auth_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <optional>

#include "internal/password/password.h"
#include "internal/services/account_testing.h"
#include "internal/services/user_service.h"
#include "orm/model/json.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using repositories::testsupport::at;

// Shared by the service under test and forge: a token forged with this secret and SHA256 carries a
// valid signature, so a refusal must have another cause.
constexpr std::string_view kSecret = "test-jwt-secret";

std::string b64(std::string_view s) { return orm::base64URLEncode(s); }

// Text that does not decode is recorded as a failure and gives an empty string, so the caller's
// own comparison still runs and reports what it expected.
std::string decoded(std::string_view part) {
  auto raw = orm::base64URLDecode(part);
  EXPECT_TRUE(raw) << part;
  return raw ? *raw : "";
}

// Splits at each dot and keeps empty pieces: "a.b." gives "a", "b" and "", and a text without a
// dot gives itself. Checking for three segments therefore also catches a stray dot at the end.
std::vector<std::string> segments(const std::string& token) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != token.npos; start = dot + 1)
    out.push_back(token.substr(start, dot - start));
  out.push_back(token.substr(start));
  return out;
}

// A token with any header and payload, signed with HMAC over the given digest.
std::string forge(std::string_view header, std::string_view payload, std::string_view digest,
                  std::string_view secret) {
  std::string input = b64(header) + "." + b64(payload);
  // EVP_MAX_MD_SIZE holds the longest digest OpenSSL knows, so SHA384 and SHA512 fit as well as
  // SHA256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // EVP_Q_mac reads the digest name up to a NUL, which a string_view does not promise; the copy
  // supplies it.
  const std::string md(digest);
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, md.c_str(), nullptr, secret.data(), secret.size(),
                      reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
                      sizeof mac, &len),
            nullptr);
  // len is what EVP_Q_mac wrote, 32 bytes for SHA256 and 48 for SHA384, so the signature keeps the
  // length of the digest really used.
  return input + "." + b64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

class AuthServiceTest : public testsupport::AccountServiceTest {
 protected:
  // Builds a new service for each call. Tokens stay good across these instances because the secret
  // and the stored users are the same; the 60 minutes return as 3600 seconds in
  // TokenFormAndLifetime.
  AuthService auth() { return AuthService(users(), std::string(kSecret), 60min); }
};

TEST_P(AuthServiceTest, Login) {
  const domain::User admin = addUser({.name = "admin", .password = "correct horse"});
  addUser({.name = "system", .password = "system-password", .system = true, .roles = {"system"}});
  addUser({.name = "olga", .password = "olga-password", .active = false});
  // The one login that succeeds must carry exactly this instant, both in the user it returns and
  // in the stored row.
  clock_.set(at("2031-03-04T05:06:07Z"));

  struct Case {
    std::string name, password;
    const orm::Error* err;  // nullptr: logged in
  };
  // Each row changes one thing against the first: letter case, a space before the name or after
  // the password, the account's kind or its state. The two olga rows fix the order of the checks,
  // since the deactivation shows only after the right password. The length 6 keeps the NUL inside
  // the name, and the escape \xff ends before the m, which is no hex digit.
  const Case cases[] = {
      {"admin", "correct horse", nullptr},
      {"Admin", "correct horse", &ErrInvalidCredentials},
      {" admin", "correct horse", &ErrInvalidCredentials},
      {"admin", "correct horse ", &ErrInvalidCredentials},
      {"admin", "", &ErrInvalidCredentials},
      {"nobody", "correct horse", &ErrInvalidCredentials},
      {"system", "system-password", &ErrInvalidCredentials},
      {"olga", "wrong-password", &ErrInvalidCredentials},
      {"olga", "olga-password", &ErrUserDisabled},
      // Text no stored name can hold, which PostgreSQL refuses as a parameter.
      {std::string("ad\0min", 6), "correct horse", &ErrInvalidCredentials},
      {"ad\xffmin", "correct horse", &ErrInvalidCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.password);
    auto got = auth().Login(bg(), c.name, c.password);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(orm::is(got.error(), *c.err)) << got.error().text();
      // Identity alone would also accept the error wrapped in further text; comparing the text
      // proves that the answer gives no hint of which check failed.
      EXPECT_EQ(got.error().text(), c.err->text());
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->User.ID, admin.ID);
    EXPECT_EQ(got->User.LastLoginAt, at("2031-03-04T05:06:07Z"));
    EXPECT_EQ(stored(admin.ID).LastLoginAt, at("2031-03-04T05:06:07Z"));
    // Sends the issued token back through a second service instance, which must find the same user
    // from the token and storage alone.
    auto back = auth().ValidateToken(bg(), got->Token);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->ID, admin.ID);
  }
}

TEST_P(AuthServiceTest, BrokenStoredHashIsNoWrongPassword) {
  // Written through the repository, because addUser takes a plain password and could not leave an
  // unreadable hash in the row.
  domain::User broken{.Username = "broken", .PasswordHash = "not-a-hash", .Active = true};
  ASSERT_TRUE(users().Create(bg(), broken));
  auto got = auth().Login(bg(), "broken", "whatever-password");
  ASSERT_FALSE(got);
  EXPECT_FALSE(orm::is(got.error(), ErrInvalidCredentials));
  // rfind with start position 0 tests for a prefix; the rest of the text comes from the password
  // code and is left open here.
  EXPECT_EQ(got.error().text().rfind("passwort prüfen: ", 0), 0u) << got.error().text();
}

TEST_P(AuthServiceTest, TokenFormAndLifetime) {
  const domain::User admin = addUser({.name = "admin"});
  // The 700 ms show the cut: iat must be 05:06:07 and exp 06:06:07, not a value rounded up to the
  // next second.
  const orm::Time issued = at("2031-03-04T05:06:07Z").add(700ms);  // cut to the second
  clock_.set(issued);
  auto login = auth().Login(bg(), "admin", "password-123");
  ASSERT_TRUE(login) << login.error().text();

  const auto parts = segments(login->Token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decoded(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  const int64_t iat = issued.unix();
  // Doubled braces are fmt's way to write a single one. The comparison is of the whole text, so it
  // fixes the order of the keys and that both times are numbers, not strings.
  EXPECT_EQ(decoded(parts[1]),
            fmt::format(R"({{"username":"admin","iss":"pelorin","sub":"{}","exp":{},"iat":{}}})",
                        admin.ID.String(), iat + 3600, iat));
  // HMAC with SHA-256 gives 32 bytes, whatever the length of the payload.
  EXPECT_EQ(decoded(parts[2]).size(), 32u);

  struct Case {
    orm::Time now;
    bool valid;
  };
  const orm::Time exp = orm::Time::fromUnix(iat + 3600);
  // The token lives up to but not including exp: one nanosecond before is still valid, the exact
  // second is not. The first row also checks a clock 700 ms past iat.
  const Case cases[] = {
      {issued, true},
      {exp.add(-1ns), true},
      {exp, false},
      {exp.add(1s), false},
  };
  // The same token is used for every row; only the clock moves.
  for (const auto& c : cases) {
    clock_.set(c.now);
    auto got = auth().ValidateToken(bg(), login->Token);
    EXPECT_EQ(got.has_value(), c.valid) << c.now.rfc3339Nano();
    if (!got) {
      EXPECT_TRUE(orm::is(got.error(), ErrInvalidToken));
    }
  }
}

TEST_P(AuthServiceTest, RefusedTokens) {
  const domain::User admin = addUser({.name = "admin"});
  // Taken from the fixture's clock, which ValidateToken reads too, so now + 600 lies ahead
  // whatever date the clock shows.
  const int64_t now = clock_.now().unix();
  const std::string payload =
      fmt::format(R"({{"username":"admin","iss":"pelorin","sub":"{}","exp":{},"iat":{}}})",
                  admin.ID.String(), now + 600, now);
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = forge(hs256, payload, "SHA256", kSecret);
  // Proves first that forge and this payload yield a token the service takes. Without it, a
  // mistake in the helper would make every refusal below pass for the wrong reason.
  ASSERT_TRUE(auth().ValidateToken(bg(), good));
  // Another header text that still names HS256 passes too.
  ASSERT_TRUE(auth().ValidateToken(
      bg(), forge(R"({"typ":"JWT","alg":"HS256"})", payload, "SHA256", kSecret)));

  const auto parts = segments(good);
  // Differs from payload in the user name alone; joined with the signature of good it stands for a
  // payload edited after signing.
  const std::string otherPayload =
      fmt::format(R"({{"username":"root","iss":"pelorin","sub":"{}","exp":{},"iat":{}}})",
                  admin.ID.String(), now + 600, now);
  struct Case {
    std::string name, token;
  };
  // Rows from "sub not an ID" to the header with an oversized number are signed with SHA256 and
  // kSecret, so it is their content that must be refused. "not yet valid" has an exp still 600
  // seconds ahead, which leaves its nbf at now + 300 as the reason. 1e400 is well-formed JSON but
  // exceeds a double's range of about 1.8e308.
  const Case cases[] = {
      {"alg none, no signature", b64(R"({"alg":"none","typ":"JWT"})") + "." + parts[1] + "."},
      {"alg none, our signature",
       b64(R"({"alg":"none","typ":"JWT"})") + "." + parts[1] + "." + parts[2]},
      {"HS384", forge(R"({"alg":"HS384","typ":"JWT"})", payload, "SHA384", kSecret)},
      {"HS512", forge(R"({"alg":"HS512","typ":"JWT"})", payload, "SHA512", kSecret)},
      {"HS384 body under an HS256 header", forge(hs256, payload, "SHA384", kSecret)},
      {"no alg", forge(R"({"typ":"JWT"})", payload, "SHA256", kSecret)},
      {"changed payload", parts[0] + "." + b64(otherPayload) + "." + parts[2]},
      {"other secret", forge(hs256, payload, "SHA256", "another-secret")},
      {"empty secret", forge(hs256, payload, "SHA256", "")},
      {"missing signature", parts[0] + "." + parts[1] + "."},
      {"two segments", parts[0] + "." + parts[1]},
      {"four segments", good + "." + parts[2]},
      {"padded signature", good + "="},
      {"empty", ""},
      {"garbage", "not a token"},
      {"sub not an ID",
       forge(hs256, fmt::format(R"({{"sub":"admin","exp":{}}})", now + 600), "SHA256", kSecret)},
      {"sub of nobody",
       forge(hs256, fmt::format(R"({{"sub":"{}","exp":{}}})", orm::NewID().String(), now + 600),
             "SHA256", kSecret)},
      {"no exp",
       forge(hs256, fmt::format(R"({{"sub":"{}"}})", admin.ID.String()), "SHA256", kSecret)},
      {"exp as text",
       forge(hs256, fmt::format(R"({{"sub":"{}","exp":"{}"}})", admin.ID.String(), now + 600),
             "SHA256", kSecret)},
      {"not yet valid", forge(hs256,
                              fmt::format(R"({{"sub":"{}","exp":{},"nbf":{}}})", admin.ID.String(),
                                          now + 600, now + 300),
                              "SHA256", kSecret)},
      {"payload not an object", forge(hs256, "[1]", "SHA256", kSecret)},
      // Numbers beyond a double's range are refused, not thrown, in either part.
      {"exp beyond a double",
       forge(hs256, fmt::format(R"({{"sub":"{}","exp":1e400}})", admin.ID.String()), "SHA256",
             kSecret)},
      {"header with a number beyond a double",
       forge(R"({"alg":"HS256","typ":"JWT","kid":-1e400})", payload, "SHA256", kSecret)},
      {"oversized", parts[0] + "." + b64(std::string(9000, ' ') + payload) + "." + parts[2]},
  };
  for (const auto& c : cases) {
    auto got = auth().ValidateToken(bg(), c.token);
    ASSERT_FALSE(got) << c.name;
    // Whatever the cause, the caller gets one and the same error; the row's name in the message
    // says which case broke.
    EXPECT_TRUE(orm::is(got.error(), ErrInvalidToken)) << c.name << ": " << got.error().text();
  }
}

// Calls the parser directly because the service would hide the reason behind ErrInvalidToken. The
// time 1,000,000 lies before the exp of 2,000,000, so expiry plays no part.
TEST(TokenParse, OnlyHS256IsAccepted) {
  const auto now = orm::Time::fromUnix(1'000'000);
  const std::string payload = R"({"sub":"x","exp":2000000})";
  struct Case {
    std::string header, digest, want;
  };
  // HS384 and HS512 are signed with their own digests, and "hs256" with SHA256, so these
  // signatures fit their tokens and the name in the header must decide. That name is compared with
  // its letter case.
  const Case cases[] = {
      {R"({"alg":"none"})", "SHA256", "unerwartete Signaturmethode: none"},
      {R"({"alg":"HS384"})", "SHA384", "unerwartete Signaturmethode: HS384"},
      {R"({"alg":"HS512"})", "SHA512", "unerwartete Signaturmethode: HS512"},
      {R"({"alg":"hs256"})", "SHA256", "unerwartete Signaturmethode: hs256"},
      {R"({"alg":"RS256"})", "SHA256", "unerwartete Signaturmethode: RS256"},
  };
  for (const auto& c : cases) {
    auto got = detail::parseToken(forge(c.header, payload, c.digest, kSecret), kSecret, now);
    ASSERT_FALSE(got) << c.header;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // A header without typ is enough, as long as alg names HS256.
  auto ok =
      detail::parseToken(forge(R"({"alg":"HS256"})", payload, "SHA256", kSecret), kSecret, now);
  ASSERT_TRUE(ok) << ok.error().text();
  // The subject "x" is no user ID, yet it passes here; ValidateToken is where a subject must lead
  // to a user, as the "sub not an ID" row shows.
  EXPECT_EQ(ok->Subject, "x");
  EXPECT_EQ(ok->ExpiresAt, 2000000);
}

// A token outlives the state it was issued in, so ValidateToken has to consult the stored user
// each time. Both users log in before either is changed.
TEST_P(AuthServiceTest, TokensOfChangedUsers) {
  domain::User olga = addUser({.name = "olga"});
  domain::User paul = addUser({.name = "paul"});
  auto olgaLogin = auth().Login(bg(), "olga", "password-123");
  auto paulLogin = auth().Login(bg(), "paul", "password-123");
  ASSERT_TRUE(olgaLogin && paulLogin);

  // The copy from addUser predates the login, which wrote the login time; reading the row again
  // keeps the update from working with old data.
  olga = stored(olga.ID);
  olga.Active = false;
  ASSERT_TRUE(users().Update(bg(), olga));
  auto disabled = auth().ValidateToken(bg(), olgaLogin->Token);
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(orm::is(disabled.error(), ErrUserDisabled)) << disabled.error().text();

  ASSERT_TRUE(users().Delete(bg(), paul.ID));
  // A deleted user is answered like a token for an ID that never existed, whereas the deactivated
  // one above gets an error of its own.
  auto deleted = auth().ValidateToken(bg(), paulLogin->Token);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(orm::is(deleted.error(), ErrInvalidToken)) << deleted.error().text();
}

// The password check runs between reading the user and writing the login time; an
// administrator's change of roles in that window must survive the login.
TEST_P(AuthServiceTest, RoleChangeDuringLoginSurvives) {
  const domain::User anna = addUser({.name = "anna", .roles = {"viewer"}});
  const AuthService service = auth();
  // Declared after service and outside the block on purpose. If an assertion leaves the test
  // early, hold ends first and releases the check, then the future's destructor waits for the
  // thread, and service goes last.
  std::future<orm::Result<LoginResult>> login;
  {
    // Password checks wait while this lives. The block must end before login.get(), or get would
    // wait for a check that itself waits for the release.
    password::detail::HoldRuns hold;
    // std::launch::async forces a thread of its own; a deferred call would start only at get(),
    // and awaitWaiting would find nobody waiting.
    login =
        std::async(std::launch::async, [&] { return service.Login(bg(), "anna", "password-123"); });
    hold.awaitWaiting(1);  // the user is read; its check waits for a run
    auto changed = UserService(users()).UpdateUserRoles(bg(), anna.ID, {"admin"});
    ASSERT_TRUE(changed) << changed.error().text();
  }
  auto got = login.get();
  ASSERT_TRUE(got) << got.error().text();
  // Both writes must be in the row: the role set in the window and the login time written after
  // it. A login that stored its earlier copy of the whole user would bring "viewer" back.
  const domain::User after = stored(anna.ID);
  EXPECT_EQ(after.Roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(after.LastLoginAt.has_value());
}

// The TEST_P cases above run only through an instantiation; TokenParse is a plain TEST and needs
// none.
ORM_STORAGE_TESTS(AuthServiceTest);

}  // namespace
}  // namespace services
