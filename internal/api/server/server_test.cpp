#include "internal/api/server/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/api/server/client_testing.h"
#include "orm/base/clock.h"

// The allocator's trims are counted here instead of made: the server's calls resolve to this.
std::atomic<int> allocatorTrims{0};
extern "C" int malloc_trim(size_t) noexcept {
  ++allocatorTrims;
  return 0;
}

namespace server {
namespace {

using testsupport::Conn;
using testsupport::RawRequest;
using testsupport::RunningServer;

// A chunked POST whose trailer section is the given field line(s).
std::string chunkedWithTrailer(const std::string& fields) {
  return "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
         fields + "\r\n\r\n";
}

// Answers with the method, target and body it saw.
void echo(Request& req, Response& res) {
  res.set("Content-Type", "text/plain");
  res.setBody(req.method + " " + req.target + " " + req.body + " from " + req.remoteIP);
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer srv(echo);
  Conn c(srv.port());
  for (int i = 0; i < 3; ++i) {
    c.send(RawRequest("POST", "/x?i=" + std::to_string(i), {}, "body"));
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST /x?i=" + std::to_string(i) + " body from 127.0.0.1");
  }
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer srv(echo);
  Conn c(srv.port());
  c.send(RawRequest("GET", "/a") + RawRequest("GET", "/b"));
  auto a = c.read();
  auto b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /a  from 127.0.0.1");
  EXPECT_EQ(b->body, "GET /b  from 127.0.0.1");
}

TEST(ServerTest, HeadKeepsTheLengthButSendsNoBody) {
  RunningServer srv([](Request&, Response& res) { res.setBody("twelve bytes"); });
  Conn c(srv.port());
  c.send(RawRequest("HEAD", "/"));
  auto r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "12");
  // The next answer on the connection starts right away: no body bytes were sent.
  c.send(RawRequest("GET", "/"));
  auto g = c.read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "twelve bytes");
}

TEST(ServerTest, BodyOverTheLimitIsRefusedWith413AndTheConnectionCloses) {
  std::atomic<int> refusal{-1};
  std::atomic<size_t> seenBody{0};
  Options o;
  o.bodyLimit = 1024;
  RunningServer srv(
      [&](Request& req, Response& res) {
        refusal = req.refusal;
        seenBody = req.body.size();
        res.status = req.refusal ? req.refusal : 200;
      },
      o);
  {
    Conn c(srv.port());
    c.send(RawRequest("POST", "/", {}, std::string(1024, 'a')));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);  // exactly the limit is fine
  }
  Conn c(srv.port());
  c.send(RawRequest("POST", "/", {}, std::string(1025, 'a')));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(refusal.load(), 413);
  EXPECT_EQ(seenBody.load(), 0u);
  EXPECT_TRUE(c.closedByServer());
}

// n header fields "a:" with nothing else after the Host field.
std::string manyFields(int n) {
  std::string r = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < n; ++i) r += "a:\r\n";
  return r + "\r\n";
}

// n trailer fields, one line each.
std::string manyTrailerFields(int n) {
  std::string fields;
  for (int i = 0; i < n; ++i) fields += (i ? "\r\n" : "") + std::string("t: v");
  return chunkedWithTrailer(fields);
}

TEST(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  std::mutex mu;
  std::vector<int> reported;
  Options o;
  o.refused = [&](int status, const std::string& reason) {
    std::lock_guard lock(mu);
    reported.push_back(reason.empty() ? -1 : status);
  };
  RunningServer srv(
      [](Request& req, Response& res) { res.status = req.refusal ? req.refusal : 200; }, o);
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      // Without chunked as the last coding the body has no known end; reading none would
      // take the body for a second request.
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       400},
      {"coding without chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       400},
      {"headers too long", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      // Trailers are bounded like headers; fields of 64 KiB and more once made the HTTP library
      // throw on an I/O thread, which ended the process.
      {"trailer value of 65534 bytes", chunkedWithTrailer("X-T: " + std::string(65534, 'v')), 431},
      {"trailer name of 70000 bytes", chunkedWithTrailer(std::string(70000, 'n') + ": v"), 431},
      {"trailer section too long",
       chunkedWithTrailer("X-A: " + std::string(40000, 'a') +
                          "\r\nX-B: " + std::string(40000, 'b')),
       431},
      {"chunk line too long",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(100000, 'e') + "\r\na\r\n0\r\n\r\n",
       431},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"relative target", "GET x/y HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"absolute target of another scheme", "GET ftp://t/x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"absolute target without a host", "GET http:///x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      // Fields are counted as they are read: each one costs more than its bytes.
      {"101 header fields", manyFields(100), 431},
      {"16,000 empty header fields in 64 kB", manyFields(16'000), 431},
      {"101 trailer fields", manyTrailerFields(101), 431},
      {"empty lines beyond 8 bytes", std::string(9, '\n') + RawRequest("GET", "/"), 400},
      {"empty CRLF lines beyond 8 bytes", "\r\n\r\n\r\n\r\n\r\n" + RawRequest("GET", "/"), 400},
  };
  for (const auto& tc : cases) {
    Conn c(srv.port());
    c.send(tc.raw);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_TRUE(c.closedByServer()) << tc.name;
    // Each refusal is told, with its reason, before its answer goes out.
    std::lock_guard lock(mu);
    EXPECT_EQ(reported, std::vector<int>{tc.status}) << tc.name;
    reported.clear();
  }
  // The server is still there.
  EXPECT_EQ(testsupport::Do(srv.port(), "GET", "/").status, 200);
}

// The framing edges of RFC 9112 beside the cases next to them that must keep working: each raw
// input on a new connection gives exactly the answers listed, in order; then the connection is
// either closed with nothing more sent, or still serves a request as its next answer.
TEST(ServerTest, FramingEdges) {
  RunningServer srv([](Request& req, Response& res) {
    if (req.refusal) {
      res.status = req.refusal;
      return;
    }
    res.setBody(req.method + " " + req.target + " " + req.body);
  });
  struct Answer {
    int status;
    std::string body;
    bool head = false;
  };
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  struct Case {
    std::string name, raw;
    std::vector<Answer> answers;
    bool closes;
  } cases[] = {
      {"pipelined requests",
       RawRequest("GET", "/a") + RawRequest("GET", "/b"),
       {{200, "GET /a "}, {200, "GET /b "}},
       false},
      {"HEAD sends no body", RawRequest("HEAD", "/h"), {{200, "", true}}, false},
      {"HTTP/1.1 chunked body", chunked, {{200, "POST /c abcde"}}, false},
      {"HTTP/1.0 keep-alive without a body",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
       "GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{200, "GET /a "}, {200, "GET /b "}},
       false},
      {"HTTP/1.0 without keep-alive",
       "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       {{200, "GET /a "}},
       true},
      // RFC 9112 section 6.1: the body's end is unknown to an HTTP/1.0 hop, so the request it
      // carries next must not be served.
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{400, ""}},
       true},
      {"HTTP/1.0 with Transfer-Encoding and no keep-alive",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {{400, ""}},
       true},
      // RFC 9112 section 2.2: empty lines before a request line are ignored, a few bytes of them.
      {"CRLF after a body",
       RawRequest("POST", "/p", {}, "{}") + "\r\n",
       {{200, "POST /p {}"}},
       false},
      {"CRLF between pipelined requests",
       RawRequest("POST", "/p", {}, "{}") + "\r\n" + RawRequest("GET", "/b"),
       {{200, "POST /p {}"}, {200, "GET /b "}},
       false},
      {"8 bytes of CRLF before a request",
       "\r\n\r\n\r\n\r\n" + RawRequest("GET", "/a"),
       {{200, "GET /a "}},
       false},
      {"8 bare LF before a request",
       std::string(8, '\n') + RawRequest("GET", "/a"),
       {{200, "GET /a "}},
       false},
      {"100 header fields", manyFields(99), {{200, "GET / "}}, false},
  };
  auto check = [&](const Case& tc) {
    Conn c(srv.port());
    c.send(tc.raw);
    for (size_t i = 0; i < tc.answers.size(); ++i) {
      auto r = c.read(tc.answers[i].head);
      ASSERT_TRUE(r) << tc.name << ", answer " << i;
      EXPECT_EQ(r->status, tc.answers[i].status) << tc.name << ", answer " << i;
      EXPECT_EQ(r->body, tc.answers[i].body) << tc.name << ", answer " << i;
    }
    if (tc.closes) {
      auto more = c.read();
      EXPECT_FALSE(more) << tc.name << ": unrequested answer " << more->status << " " << more->body;
      return;
    }
    c.send(RawRequest("GET", "/next"));
    auto next = c.read();
    ASSERT_TRUE(next) << tc.name;
    EXPECT_EQ(next->status, 200) << tc.name;
    EXPECT_EQ(next->body, "GET /next ") << tc.name;
  };
  for (const auto& tc : cases) check(tc);
}

// A CRLF after a body is dropped with its request, so the connection then waits for the next one
// as an idle keep-alive connection (idle timeout), not as a request begun (read timeout).
TEST(ServerTest, AnEmptyLineAfterABodyLeavesTheConnectionIdle) {
  Options o;
  o.readTimeout = std::chrono::milliseconds(100);
  RunningServer srv(echo, o);
  Conn c(srv.port());
  c.send(RawRequest("POST", "/p", {}, "{}") + "\r\n");
  ASSERT_TRUE(c.read());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the read timeout
  c.send(RawRequest("GET", "/next"));
  auto r = c.read();
  ASSERT_TRUE(r) << "closed while idle";
  EXPECT_EQ(r->status, 200);
}

TEST(ServerTest, TrailersAreNotTakenForHeaders) {
  RunningServer srv([](Request& req, Response& res) {
    res.setBody(req.body + "|" + std::string(req.header("X-Late")));
  });
  Conn c(srv.port());
  c.send(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Late: 1\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abcde|");
}

TEST(ServerTest, TargetsAndHost) {
  RunningServer srv(echo);
  struct Case {
    std::string name, raw, body;
  } cases[] = {
      {"absolute form", "GET http://example.org/a/b?c=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       "GET /a/b?c=1  from 127.0.0.1"},
      {"absolute form without path", "GET HTTPS://example.org?q HTTP/1.1\r\nHost: t\r\n\r\n",
       "GET /?q  from 127.0.0.1"},
      {"absolute form of the root", "GET http://example.org HTTP/1.1\r\nHost: t\r\n\r\n",
       "GET /  from 127.0.0.1"},
      {"HTTP/1.0 needs no Host", "GET /old HTTP/1.0\r\n\r\n", "GET /old  from 127.0.0.1"},
      {"server-wide OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", "OPTIONS *  from 127.0.0.1"},
  };
  for (const auto& tc : cases) {
    Conn c(srv.port());
    c.send(tc.raw);
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
  }
}

// A slow lane's requests wait for its own threads; the common workers stay free, and a
// shutdown cancels what runs in the lane and refuses what waits there.
TEST(ServerTest, LanesKeepSlowWorkOffTheWorkersAndShutdownCancelsIt) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int classified = 0;  // slow requests handed to the lane
  std::condition_variable_any slowWait;
  bool giveUp = false;
  Options o;
  o.workers = 1;
  o.lanes = {{.workers = 1, .takes = [&](const Request& r) {
                if (r.target != "/slow") return false;
                std::lock_guard lock(mu);
                ++classified;
                cv.notify_all();
                return true;
              }}};
  RunningServer srv(
      [&](Request& req, Response& res) {
        if (req.refusal) {
          res.status = req.refusal;
          return;
        }
        if (req.target == "/slow") {
          std::unique_lock lock(mu);
          ++entered;
          cv.notify_all();
          // Waits for the peer that never answers, until the server shuts down (or the test
          // gives up on it).
          slowWait.wait(lock, req.stop, [&] { return giveUp; });
          res.status = 502;
          return;
        }
        res.setBody("done " + req.target);
      },
      o);
  Conn first(srv.port()), second(srv.port());
  first.send(RawRequest("GET", "/slow"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered == 1; });
  }
  second.send(RawRequest("GET", "/slow"));  // waits for the lane's one thread
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return classified == 2; }))
        << "the lane did not take the slow requests";
  }
  for (int i = 0; i < 3 && !HasFailure(); ++i) {
    Conn fast(srv.port());
    fast.send(RawRequest("GET", "/fast"));
    auto r = fast.read(false, 5'000);
    EXPECT_TRUE(r) << "a worker is held by the slow request";
    if (!r) break;
    EXPECT_EQ(r->body, "done /fast");
  }
  if (HasFailure()) {
    std::lock_guard lock(mu);
    giveUp = true;
    slowWait.notify_all();
    return;
  }

  auto stopped = std::async(std::launch::async, [&] { return srv.stop(); });
  auto a = first.read(), b = second.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 502);
  EXPECT_EQ(b->status, 503);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(entered, 1);
}

// The memory a large body's parse took goes back to the system after its answer, whether the
// common workers or a lane ran it.
TEST(ServerTest, ALargeBodyIsFollowedByATrimWhereverItRan) {
  Options o;
  o.lanes = {{.workers = 1, .takes = [](const Request& r) { return r.target == "/lane"; }}};
  RunningServer srv([](Request&, Response& res) { res.setBody("ok"); }, o);
  for (std::string_view target : {"/workers", "/lane"}) {
    const int before = allocatorTrims.load();
    EXPECT_EQ(testsupport::Do(srv.port(), "POST", target, {}, std::string(100'000, 'x')).status,
              200);
    bool trimmed = false;
    for (int i = 0; i < 1000 && !trimmed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      trimmed = allocatorTrims.load() > before;
    }
    EXPECT_TRUE(trimmed) << target;
  }
}

// A lane's queue is bounded: a request beyond it is refused at once. A request that waited in the
// lane past its answer's deadline is refused instead of run, so a flood of requests whose clients
// are gone cannot keep the lane busy.
TEST(ServerTest, AFullLaneRefusesAndOverdueRequestsAreNotRun) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> ran, refused;
  std::vector<LaneRefusal> reported;
  bool release = false;
  Options o;
  o.writeTimeout = std::chrono::milliseconds(300);
  o.lanes = {{.workers = 1,
              .takes = [](const Request& r) { return r.target.starts_with("/slow"); },
              .queue = 1,
              .refused =
                  [&](const Request&, LaneRefusal why, const LaneLoad&) {
                    std::lock_guard lock(mu);
                    reported.push_back(why);
                    cv.notify_all();
                  }}};
  RunningServer srv(
      [&](Request& req, Response& res) {
        std::unique_lock lock(mu);
        if (req.refusal) {
          refused.push_back(req.target);
          cv.notify_all();
          res.status = req.refusal;
          return;
        }
        ran.push_back(req.target);
        cv.notify_all();
        cv.wait(lock, req.stop, [&] { return release; });
      },
      o);
  auto waitFor = [&](auto done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), done);
  };
  Conn first(srv.port()), second(srv.port()), third(srv.port());
  first.send(RawRequest("GET", "/slow1"));
  ASSERT_TRUE(waitFor([&] { return ran.size() == 1; }));
  // Two more for the one place in the queue; the two connections may be on different threads,
  // so either may take it.
  second.send(RawRequest("GET", "/slow2"));
  third.send(RawRequest("GET", "/slow3"));
  ASSERT_TRUE(waitFor([&] { return refused.size() == 1; })) << "a full lane queues more";
  std::string full, queued;
  {
    std::lock_guard lock(mu);
    full = refused[0];
    queued = full == "/slow2" ? "/slow3" : "/slow2";
  }
  auto r = (full == "/slow2" ? second : third).read(false, 5'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");  // no run measured yet

  // The queued request's deadline passes while it waits for the lane.
  std::this_thread::sleep_for(2 * o.writeTimeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waitFor([&] { return refused.size() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, std::vector<std::string>{"/slow1"});
  EXPECT_EQ(refused, (std::vector<std::string>{full, queued}));
  EXPECT_EQ(reported, (std::vector<LaneRefusal>{LaneRefusal::Full, LaneRefusal::Overdue}));
}

// A lane's handler for the tests below: answers a refusal with its status, notes what it runs,
// and holds the request for `holds` until released (or the server shuts down).
struct LaneRecorder {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> ran, admitted;
  std::vector<std::pair<LaneRefusal, LaneLoad>> reported;
  std::string holds;
  std::function<void(const Request&)> onRun;  // under mu
  bool released = false;

  Handle handler() {
    return [this](Request& req, Response& res) {
      res.set("X-Handled", req.target);
      if (req.refusal) {
        res.status = req.refusal;
        return;
      }
      std::unique_lock lock(mu);
      ran.push_back(req.target);
      cv.notify_all();
      if (onRun) onRun(req);
      if (req.target == holds) cv.wait(lock, req.stop, [&] { return released; });
    };
  }
  std::function<void(const Request&, LaneRefusal, const LaneLoad&)> report() {
    return [this](const Request&, LaneRefusal why, const LaneLoad& load) {
      std::lock_guard lock(mu);
      reported.emplace_back(why, load);
    };
  }
  template <class P>
  bool await(P done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), done);
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// The admission runs before a request takes a place in its lane: it may send it to the common
// workers instead, and its handler serves the request wherever it goes, a refusal included.
TEST(ServerTest, AdmissionPlacesRequestsAndItsHandlerServesThem) {
  LaneRecorder rec;
  rec.holds = "/lane/first";
  Options o;
  o.lanes = {{.workers = 1,
              .takes = [](const Request& r) { return r.target.starts_with("/lane/"); },
              .queue = 1,
              .admit =
                  [&](Request& r) {
                    Admission a;
                    if (r.target.ends_with("elsewhere")) a.place = Admission::Place::Workers;
                    a.handle = rec.handler();
                    std::lock_guard lock(rec.mu);
                    rec.admitted.push_back(r.target);
                    rec.cv.notify_all();
                    return a;
                  },
              .refused = rec.report()}};
  // Lane requests never reach the server's own handler: their admission gave another.
  RunningServer srv([](Request&, Response& res) { res.status = 500; }, o);
  Conn first(srv.port()), second(srv.port());
  first.send(RawRequest("GET", "/lane/first"));
  ASSERT_TRUE(rec.await([&] { return rec.ran.size() == 1; }));
  second.send(RawRequest("GET", "/lane/second"));  // the queue's one place
  ASSERT_TRUE(rec.await([&] { return rec.admitted.size() == 2; }));
  // Admitted is not yet queued: a moment lets the I/O thread place it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  struct Case {
    std::string target;
    int status;
  } atOnce[] = {
      {"/lane/fourth", 503},     // the queue is full
      {"/lane/elsewhere", 200},  // the common workers serve it while the lane is blocked
  };
  for (const auto& tc : atOnce) {
    Conn c(srv.port());
    c.send(RawRequest("GET", tc.target));
    auto r = c.read(false, 5'000);
    ASSERT_TRUE(r) << tc.target << " waited for the lane";
    EXPECT_EQ(r->status, tc.status) << tc.target;
    EXPECT_EQ(r->header("X-Handled"), tc.target);
  }
  rec.release();
  for (Conn* c : {&first, &second}) EXPECT_TRUE(c->read());
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"/lane/first", "/lane/elsewhere", "/lane/second"}));
  ASSERT_EQ(rec.reported.size(), 1u);
  EXPECT_EQ(rec.reported[0].first, LaneRefusal::Full);
}

// A request whose answer is expected later than the lane's maxWait, or the write timeout, is
// refused when it arrives: the runs measured so far, on the clock the test moves, say how long
// the requests ahead of it will take. A quiet minute does not make them look shorter (or a burst
// after the pause would all be taken), nor do runs that the handler answered without the lane's
// work (a refused credential, a malformed body: a flood of them must not make the lane look fast).
TEST(ServerTest, ALaneRefusesOnArrivalWhatItCouldNotAnswerInTime) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::chrono::milliseconds maxWait, writeTimeout;
    std::chrono::seconds quiet{0};  // after the run measured
    int cheap = 0;                  // runs without the lane's work after it
  } cases[] = {
      {"lane's own bound", seconds(9), seconds(60)},
      {"write timeout", std::chrono::milliseconds(0), seconds(9)},
      {"write timeout below the lane's bound", seconds(30), seconds(9)},
      {"after a quiet minute", seconds(9), seconds(60), seconds(60)},
      {"after runs without the lane's work", seconds(9), seconds(60), seconds(0), 40},
  };
  for (const auto& tc : cases) {
    orm::ManualClock clk;
    LaneRecorder rec;
    rec.holds = "/block";
    rec.onRun = [&](const Request& r) {
      if (r.target == "/measure") clk.advance(seconds(4));  // a run of 4 s
    };
    Options o;
    o.clock = &clk;
    o.writeTimeout = tc.writeTimeout;
    o.lanes = {{.workers = 1,
                .takes = [](const Request&) { return true; },
                .maxWait = tc.maxWait,
                .refused = rec.report()}};
    RunningServer srv(
        [h = rec.handler()](Request& req, Response& res) {
          if (req.target == "/cheap") req.laneWork = false;
          h(req, res);
        },
        o);
    Conn c(srv.port());
    c.send(RawRequest("GET", "/measure"));
    ASSERT_TRUE(c.read()) << tc.name;
    clk.advance(tc.quiet);
    for (int i = 0; i < tc.cheap; ++i) {
      c.send(RawRequest("GET", "/cheap"));
      ASSERT_TRUE(c.read(false, 5'000)) << tc.name;
    }
    Conn blocked(srv.port()), queued(srv.port()), refused(srv.port());
    blocked.send(RawRequest("GET", "/block"));
    const auto ran = static_cast<std::size_t>(tc.cheap) + 2;
    ASSERT_TRUE(rec.await([&] { return rec.ran.size() == ran; })) << tc.name;
    // Behind the busy worker, half way through: 2 s, then its own run, 4 s.
    queued.send(RawRequest("GET", "/q1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Behind that one too: 2 + 4 + 4 s.
    refused.send(RawRequest("GET", "/q2"));
    auto r = refused.read(false, 5'000);
    ASSERT_TRUE(r) << tc.name << ": the late request waited";
    EXPECT_EQ(r->status, 503) << tc.name;
    EXPECT_EQ(r->header("Retry-After"), "10") << tc.name;
    rec.release();
    auto q = queued.read();
    ASSERT_TRUE(q) << tc.name;
    EXPECT_EQ(q->status, 200) << tc.name;
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.reported.size(), 1u) << tc.name;
    const auto& [why, load] = rec.reported[0];
    EXPECT_EQ(why, LaneRefusal::TooLong) << tc.name;
    EXPECT_EQ(load.queued, 1u) << tc.name;
    EXPECT_EQ(load.busy, 1u) << tc.name;
    EXPECT_EQ(load.averageRun, seconds(4)) << tc.name;
    EXPECT_EQ(load.expectedWait, seconds(10)) << tc.name;
  }
}

// One run far longer than the lane's bound (a database lock held elsewhere, a peer that hung)
// cannot lock the lane: a free worker takes the next request whatever the estimate says, and the
// runs after the slow one outweigh it, so a request behind a busy worker is taken again.
TEST(ServerTest, OneSlowRunCannotLockALane) {
  using std::chrono::seconds;
  orm::ManualClock clk;
  LaneRecorder rec;
  rec.holds = "/block";
  rec.onRun = [&](const Request& r) {
    if (r.target == "/slow") clk.advance(seconds(20));
    if (r.target.starts_with("/run")) clk.advance(seconds(1));
  };
  Options o;
  o.clock = &clk;
  o.lanes = {{.workers = 1,
              .takes = [](const Request&) { return true; },
              .maxWait = seconds(3),
              .refused = rec.report()}};
  RunningServer srv(rec.handler(), o);
  Conn c(srv.port());
  auto served = [&](const std::string& target) {
    c.send(RawRequest("GET", target));
    auto r = c.read(false, 5'000);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target << ": the lane's worker was free";
  };
  served("/slow");
  served("/run1");

  // Behind a busy worker a request is judged by the estimate: too long still, and a minute later
  // too, since age alone does not lower it.
  auto behindBusyWorker = [&](const std::string& target) {
    std::size_t ran;
    {
      std::lock_guard lock(rec.mu);
      rec.released = false;
      ran = rec.ran.size();
    }
    Conn blocked(srv.port()), behind(srv.port());
    blocked.send(RawRequest("GET", "/block"));
    EXPECT_TRUE(rec.await([&] { return rec.ran.size() > ran; }));
    behind.send(RawRequest("GET", target));
    // Lets the I/O thread place or refuse it before the worker is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec.release();
    EXPECT_TRUE(blocked.read());
    auto r = behind.read(false, 5'000);
    return r ? r->status : 0;
  };
  EXPECT_EQ(behindBusyWorker("/early"), 503);
  clk.advance(seconds(60));
  EXPECT_EQ(behindBusyWorker("/quiet"), 503);
  // Two runs of 1 s after the pause outweigh the slow one.
  served("/run2");
  served("/run3");
  EXPECT_EQ(behindBusyWorker("/late"), 200);

  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"/slow", "/run1", "/block", "/block", "/run2",
                                               "/run3", "/block", "/late"}));
  ASSERT_EQ(rec.reported.size(), 2u);
  EXPECT_EQ(rec.reported[0].first, LaneRefusal::TooLong);
}

// A handler that throws, an answer header that cannot be written: each ends one answer or one
// connection, is reported, and the server goes on.
TEST(ServerTest, FaultsAreReportedAndEndOnlyTheirRequest) {
  std::mutex mu;
  std::vector<std::string> reports;
  Options o;
  o.reportEvery = std::chrono::milliseconds(0);
  o.fault = [&](const std::string& what, uint64_t) {
    std::lock_guard lock(mu);
    reports.push_back(what);
  };
  RunningServer srv(
      [](Request& req, Response& res) {
        if (req.target == "/throw") throw std::runtime_error("handler fault");
        if (req.target == "/huge-header") res.set("X-Huge", std::string(70000, 'h'));
        res.setBody("fine");
      },
      o);
  EXPECT_EQ(testsupport::Do(srv.port(), "GET", "/throw").status, 500);
  EXPECT_EQ(testsupport::Do(srv.port(), "GET", "/huge-header").status, 500);
  EXPECT_EQ(testsupport::Do(srv.port(), "GET", "/").body, "fine");
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "handler fault");
}

TEST(ServerTest, ChunkedBodyOverTheLimitIsRefused) {
  Options o;
  o.bodyLimit = 16;
  RunningServer srv(
      [](Request& req, Response& res) { res.status = req.refusal ? req.refusal : 200; }, o);
  Conn c(srv.port());
  c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
         std::string(32, 'x') + "\r\n0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST(ServerTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  RunningServer srv(echo);
  Conn c(srv.port());
  c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send("data");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /up data from 127.0.0.1");
}

TEST(ServerTest, AThrowingHandlerGetsA500AndTheServerGoesOn) {
  RunningServer srv([](Request& req, Response& res) {
    if (req.target == "/boom") throw std::runtime_error("boom");
    res.setBody("fine");
  });
  EXPECT_EQ(testsupport::Do(srv.port(), "GET", "/boom").status, 500);
  EXPECT_EQ(testsupport::Do(srv.port(), "GET", "/").body, "fine");
}

TEST(ServerTest, IncompleteRequestIsClosedAfterTheReadTimeout) {
  Options o;
  o.readTimeout = std::chrono::milliseconds(100);
  RunningServer srv(echo, o);
  Conn c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: t\r\n");  // never finished
  EXPECT_TRUE(c.closedByServer());
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  Options o;
  o.idleTimeout = std::chrono::milliseconds(100);
  RunningServer srv(echo, o);
  Conn c(srv.port());
  c.send(RawRequest("GET", "/"));
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedByServer());
}

// Out of file descriptors, accepting fails until one is free again. Retrying at once would keep
// an I/O thread busy the whole time; the server waits between tries instead.
TEST(ServerTest, AcceptFailingForWantOfDescriptorsDoesNotSpin) {
  std::atomic<int> reports{0};
  Options o;
  o.acceptFailed = [&](const std::string&, uint64_t) { ++reports; };
  RunningServer srv(echo, o);
  // Every I/O context has made its descriptors once it has served a connection.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(testsupport::Do(srv.port(), "GET", "/").status, 200);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // The lowest free descriptor number: with the limit set to it, no new descriptor can be made.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Completes in the kernel's backlog; the server's accept then finds no descriptor.
  bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t failures = srv.server().acceptFailures();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  // Retrying at once fails many thousand times a second; waiting 5 ms, 10 ms, ... up to 1 s
  // fails a handful of times however long the pause above really lasted.
  EXPECT_GE(failures, 1u);
  EXPECT_LT(failures, 64u);
  // Logged, but once for the lot: one report per interval of 10 s.
  EXPECT_EQ(reports.load(), 1);

  // With descriptors back, the waiting connection is served.
  std::string raw = RawRequest("GET", "/late");
  ASSERT_EQ(::send(client, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  char buf[256];
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ::close(client);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200"));
}

TEST(ServerTest, ShutdownBeforeServeReturnsAtOnce) {
  Server s(Options{.host = "127.0.0.1", .port = 0}, echo);
  s.Shutdown();
  EXPECT_TRUE(s.Listen());
  EXPECT_TRUE(s.Serve());
}

// A socket opened before the server exists holds its port: a second one cannot take it, and a
// request sent meanwhile waits in the backlog until the server serves the socket.
TEST(ServerTest, AListenerOpenedBeforehandIsServedLater) {
  auto listener = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  const uint16_t port = listener->port();
  ASSERT_NE(port, 0);
  auto second = Listener::Open("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text().rfind(fmt::format("listen tcp4 127.0.0.1:{}: ", port), 0), 0u)
      << second.error().text();
  const auto* code = second.error().detail<std::error_code>();
  ASSERT_NE(code, nullptr) << "the cause goes along for the caller";
  EXPECT_EQ(*code, std::errc::address_in_use);

  Conn early(port);
  early.send(RawRequest("GET", "/early"));
  Server s(Options{.ioThreads = 2, .workers = 1}, echo);
  ASSERT_TRUE(s.Listen(std::move(*listener)));
  EXPECT_EQ(s.port(), port);
  std::thread t([&] { (void)s.Serve(); });
  auto r = early.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /early  from 127.0.0.1");
  s.Shutdown();
  t.join();
}

TEST(ServerTest, ShutdownLetsRequestsInProgressFinishAndClosesIdleConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  RunningServer srv([&](Request& req, Response& res) {
    if (req.target == "/slow") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    res.setBody("done " + req.target);
  });
  Conn idle(srv.port());
  idle.send(RawRequest("GET", "/quick"));
  ASSERT_TRUE(idle.read());

  Conn busy(srv.port());
  busy.send(RawRequest("GET", "/slow"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto stopped = std::async(std::launch::async, [&] { return srv.stop(); });
  EXPECT_TRUE(idle.closedByServer());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closedByServer());
  EXPECT_TRUE(stopped.get());
}

TEST(ServerTest, InlineRequestsAreAnsweredWhileEveryWorkerIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Options o;
  o.workers = 1;
  o.runsInline = [](const Request& r) { return r.target == "/fast"; };
  RunningServer srv(
      [&](Request& req, Response& res) {
        if (req.target == "/slow") {
          std::unique_lock lock(mu);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        res.setBody("done " + req.target);
      },
      o);
  Conn busy(srv.port());
  busy.send(RawRequest("GET", "/slow"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_EQ(testsupport::Do(srv.port(), "GET", "/fast").body, "done /fast");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
}

TEST(ServerTest, ListenRefusesAnIPv6OnlyHostAndABusyPort) {
  Server v6(Options{.host = "::1", .port = 0}, echo);
  EXPECT_FALSE(v6.Listen());

  RunningServer first(echo);
  Server second(Options{.host = "127.0.0.1", .port = first.port()}, echo);
  auto st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("listen tcp4 127.0.0.1:"), std::string::npos)
      << st.error().text();
}

TEST(ServerTest, AllAddressesHostListensOnIPv4) {
  Server s(Options{.host = "::", .port = 0, .ioThreads = 1, .workers = 1}, echo);
  ASSERT_TRUE(s.Listen());
  std::thread t([&] { (void)s.Serve(); });
  auto r = testsupport::Do(s.port(), "GET", "/v4");
  EXPECT_EQ(r.body, "GET /v4  from 127.0.0.1");
  s.Shutdown();
  t.join();
}

}  // namespace
}  // namespace server
