/*
 * Runs Download against a test server and checks what reaches the sink and which error comes back.
 * Stalled answers bring the two time limits into play, the timeout argument and the deadline of
 * the context. Collected joins the chunks into one string; its sink captures the object by
 * pointer, so the object must outlive the transfer.
 */
#include "internal/reputation/download.h"

#include <gtest/gtest.h>

#include "internal/testsupport/http_testing.h"

namespace reputation {
namespace {

using ::testsupport::HttpTestServer;

struct Collected {
  std::string body;
  ChunkSink sink() {
    return [this](std::string_view chunk) -> orm::Status {
      body.append(chunk);
      return {};
    };
  }
};

TEST(Download, FollowsRedirectsAndPassesOnlyTheFinalBody) {
  HttpTestServer server;
  server.set("/old", {302, "Found", "moved", false, "/new"});
  server.set("/new", {200, "OK", "the data\n"});
  Collected got;
  auto st = Download(orm::Context::Background(), server.url("/old"), got.sink());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(got.body, "the data\n");
}

TEST(Download, SinkErrorEndsTheTransferUnchanged) {
  HttpTestServer server;
  // 1 MiB is more than libcurl hands over in one write, so a transfer that went on after the error
  // would call the sink again.
  server.set("/big", {200, "OK", std::string(1 << 20, 'x')});
  const orm::Error stop{"genug"};
  size_t calls = 0;
  auto st = Download(orm::Context::Background(), server.url("/big"),
                     [&](std::string_view) -> orm::Status {
                       ++calls;
                       return orm::fail(stop);
                     });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(orm::is(st.error(), stop));
  EXPECT_EQ(calls, 1u);
}

TEST(Download, TimeoutEndsAStalledTransfer) {
  HttpTestServer server;
  server.set("/slow", {200, "OK", "part", /*stall=*/true});
  Collected got;
  auto st = Download(orm::Context::Background(), server.url("/slow"), got.sink(),
                     std::chrono::milliseconds(200));
  ASSERT_FALSE(st.has_value());
  // No callback set a failure here, so the text is libcurl's own behind the prefix.
  EXPECT_TRUE(
      st.error().text().starts_with("Get \"" + server.url("/slow") + "\": Operation timed out"))
      << st.error().text();
}

TEST(Download, DeadlineOfTheContext) {
  HttpTestServer server;
  server.set("/slow", {200, "OK", "part", /*stall=*/true});
  Collected got;
  auto ctx = orm::Context::Background().withTimeout(std::chrono::milliseconds(100));
  auto st = Download(ctx, server.url("/slow"), got.sink());
  ASSERT_FALSE(st.has_value());
  // The progress callback sees the expired context long before the default timeout of 120 seconds.
  EXPECT_TRUE(orm::is(st.error(), orm::ErrDeadlineExceeded)) << st.error().text();
}

TEST(Download, RefusesOtherSchemes) {
  Collected got;
  auto st = Download(orm::Context::Background(), "file:///etc/hostname", got.sink());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(got.body.empty());
}

}  // namespace
}  // namespace reputation
