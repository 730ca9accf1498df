/*
 * Runs the ALTCHA client against a local HTTP server with canned answers. The tests cover how a
 * client is set up, which payloads are sent at all, how an answer turns into a verdict or an
 * error, and what an unreachable service or a cancelled context yields. The server records its
 * requests, so what was sent is compared as well as what came back.
 */
#include "internal/altcha/altcha.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/http_testing.h"
#include "orm/model/json.h"

namespace altcha {
namespace {

using namespace std::chrono_literals;
using ::testsupport::Answer;
using ::testsupport::HttpTestServer;
using ::testsupport::Request;

TEST(AltchaNewClient, SetUp) {
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::optional<std::string> wantURL;  // none: no client
    // Compared only when a client is expected; the cases without one leave it at 0ms.
    std::chrono::milliseconds wantTimeout;
  };
  // The URLs end in no slash, in three, and in one after a path. Timeouts of 0 and -1 ms both lead
  // to the 5 second default, while 1500 ms stays as given.
  for (const Case& c : std::vector<Case>{
           {"", 0ms, std::nullopt, 0ms},
           {" \t\n", 3s, std::nullopt, 0ms},
           {"https://verify.example.org", 0ms, "https://verify.example.org", 5s},
           {"https://verify.example.org///", -1ms, "https://verify.example.org", 5s},
           {"https://verify.example.org/api/", 1500ms, "https://verify.example.org/api", 1500ms},
           // White space is not trimmed from a usable URL.
           {" https://verify.example.org/", 2s, " https://verify.example.org", 2s},
       }) {
    auto client = NewClient(c.url, "tok", c.timeout);
    if (!c.wantURL) {
      EXPECT_EQ(client, nullptr) << c.url;
      continue;
    }
    // Must stop the test on failure, since the next lines dereference client.
    ASSERT_NE(client, nullptr) << c.url;
    EXPECT_EQ(client->url(), *c.wantURL);
    EXPECT_EQ(client->timeout(), c.wantTimeout) << c.url;
  }
}

TEST(AltchaPruefen, BlankPayloadIsNotVerifiedWithoutARequest) {
  // This server would answer verified, so a false result can only come from the client's own check
  // for blank payloads.
  HttpTestServer server([](const Request&) { return Answer{200, "OK", R"({"verified":true})"}; });
  auto client = NewClient(server.url(), "tok", 0ms);
  for (std::string payload : {"", "  ", "\t\n"}) {
    auto got = client->Pruefen(orm::Context::Background(), payload);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(AltchaPruefen, SendsThePayloadAndReadsTheVerdict) {
  struct Case {
    std::string token;
    Answer answer;
    std::optional<bool> verified;  // none: an error
    std::string error;
  };
  // A member name matches whatever its case, and a missing "verified" counts as false. The number
  // 1e400 does not fit a double and makes the whole answer unreadable, although "verified" stands
  // before it. A 500 is an error even with a positive verdict in its body.
  for (const Case& c : std::vector<Case>{
           {"geheim", {200, "OK", R"({"verified":true,"reason":""})"}, true, ""},
           {"geheim", {200, "OK", R"({"Verified":true})"}, true, ""},
           {"geheim", {200, "OK", R"({"verified":false,"reason":"expired"})"}, false, ""},
           {"geheim", {200, "OK", R"({"reason":"x","other":[1,2]})"}, false, ""},
           // Only the first JSON value counts.
           {"", {200, "OK", "{\"verified\":true}\n{\"verified\":false} trailing"}, true, ""},
           {"geheim", {200, "OK", "not json"}, std::nullopt, "antwort unlesbar: "},
           {"geheim", {200, "OK", R"({"verified":"yes"})"}, std::nullopt, "antwort unlesbar: "},
           {"geheim",
            {200, "OK", R"({"verified":true,"score":1e400})"},
            std::nullopt,
            "antwort unlesbar: "},
           {"geheim",
            {500, "Internal Server Error", R"({"verified":true})"},
            std::nullopt,
            "altcha-dienst antwortet mit 500 Internal Server Error"},
           {"geheim",
            {503, "Service Unavailable", ""},
            std::nullopt,
            "altcha-dienst antwortet mit 503 Service Unavailable"},
       }) {
    // Each case gets a fresh server, so exactly one recorded request is expected below.
    HttpTestServer server([&](const Request&) { return c.answer; });
    // The added slash has to be stripped again, or the recorded path would not be "/verify".
    auto client = NewClient(server.url() + "/", c.token, 0ms);
    auto got = client->Pruefen(orm::Context::Background(), "eyJhbGciOi<&>");
    if (c.verified) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.verified) << c.answer.body;
    } else {
      ASSERT_FALSE(got) << c.answer.body;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
      // For status 200 the expected error is only a prefix and the parser's own reason must follow
      // it; for other statuses the whole text is known.
      if (c.answer.status == 200)
        EXPECT_GT(got.error().text().size(), c.error.size());
      else
        EXPECT_EQ(got.error().text(), c.error);
    }

    // Checked for the failing cases too, as the request does not depend on the answer.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/verify");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // Sent also without a token.
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + c.token);
    EXPECT_EQ(reqs[0].body, R"({"payload":"eyJhbGciOi\u003c\u0026\u003e"})");
  }
}

TEST(AltchaPruefen, UnreachableServiceAndCancellation) {
  std::string deadURL;
  {
    // The server is gone at the end of this block, which leaves a URL where nothing listens any
    // more.
    HttpTestServer gone([](const Request&) { return Answer{}; });
    deadURL = gone.url();
  }
  auto client = NewClient(deadURL, "tok", 0ms);
  auto got = client->Pruefen(orm::Context::Background(), "payload");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("altcha-dienst nicht erreichbar: Post \"" + deadURL +
                                             "/verify\": "))
      << got.error().text();

  auto [ctx, stop] = orm::Context::Background().withCancel();
  // Cancelled before the call, so the outcome does not hang on timing; orm::is has to find
  // ErrCanceled beneath the prefix that Pruefen wraps around it.
  stop->request_stop();
  got = client->Pruefen(ctx, "payload");
  ASSERT_FALSE(got);
  EXPECT_TRUE(orm::is(got.error(), orm::ErrCanceled)) << got.error().text();
}

}  // namespace
}  // namespace altcha
