/*
 * Runs HTTPDo against a local test server and checks both sides: the response the caller gets and
 * the requests the server recorded. One test covers the body bound and the status text, the other
 * a context that has already expired.
 */
#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/testsupport/http_testing.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using ::testsupport::Answer;
using ::testsupport::HttpTestServer;
using ::testsupport::Request;

TEST(HTTPDo, KeepsOnlyTheBoundedStartOfTheAnswer) {
  const std::string big(200 * 1024, 'z');
  HttpTestServer server([&](const Request& r) {
    return r.path == "/big" ? Answer{200, "OK", big} : Answer{418, "I'm a teapot", "short"};
  });
  struct Case {
    std::string path;
    size_t max;
    long status;
    std::string statusText;
    size_t bodySize;
  };
  // The big answer has 204800 bytes, so both bounds cut it, while the 5 bytes of "short" stay
  // whole. The 418 row shows that an error status is still a successful exchange.
  for (const Case& c : std::vector<Case>{{"/big", 64 * 1024, 200, "200 OK", 64 * 1024},
                                         {"/big", 10, 200, "200 OK", 10},
                                         {"/tea", 64 * 1024, 418, "418 I'm a teapot", 5}}) {
    auto resp = HTTPDo(orm::Context::Background(),
                       HTTPRequest{.URL = server.url(c.path), .Body = "{}", .MaxBody = c.max});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->StatusCode, c.status);
    EXPECT_EQ(resp->Status, c.statusText);
    EXPECT_EQ(resp->Body.size(), c.bodySize) << c.path << " " << c.max;
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].header("expect"), "");
}

TEST(HTTPDo, AnExpiredContextSendsNothing) {
  HttpTestServer server([](const Request&) { return Answer{}; });
  // A negative time-out puts the deadline in the past, so the test needs no waiting.
  auto ctx = orm::Context::Background().withTimeout(-1s);
  auto resp = HTTPDo(ctx, HTTPRequest{.URL = server.url("/x")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(orm::is(resp.error(), orm::ErrDeadlineExceeded)) << resp.error().text();
  EXPECT_EQ(resp.error().text(), "Post \"" + server.url("/x") + "\": context deadline exceeded");
  // HTTPDo looks at the context before it creates a handle, so no request may arrive.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace httpclient
