#pragma once
// The HTTP/1.1 transport: accepts connections on IPv4, reads whole requests under deadlines,
// hands each one to the application on a bounded pool of worker threads and writes the answer.
// Idle keep-alive connections hold no thread. Beast stays inside server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/server/http.h"
#include "orm/base/clock.h"
#include "orm/base/error.h"

namespace server {

// Runs on a worker thread (or a lane's); may block. Whatever it throws becomes a bare 500.
using Handle = std::function<void(Request&, Response&)>;

// What a lane's admission decides for one request.
struct Admission {
  enum class Place {
    Queue,    // the lane's queue
    Workers,  // not the lane's work after all: the common workers serve it
  };
  Place place = Place::Queue;
  // Serves the request instead of the server's handler wherever it goes, also when the lane
  // refuses it; empty: the server's.
  Handle handle;
};

// Why a lane refused a request.
enum class LaneRefusal {
  Full,     // `queue` requests wait already
  TooLong,  // its answer was expected later than the lane's maxWait
  Overdue,  // it waited in the queue past writeTimeout
};

// A lane's state when it refused a request.
struct LaneLoad {
  std::size_t queued = 0;                    // waiting
  std::size_t busy = 0;                      // workers running a request
  std::chrono::nanoseconds averageRun{0};    // the estimate of one run
  std::chrono::nanoseconds expectedWait{0};  // to the answer of a request arriving now
};

struct Options {
  std::string host = "127.0.0.1";  // empty or "::" listens on every IPv4 address
  uint16_t port = 8080;            // 0 picks a free port (see Server::port)
  std::size_t bodyLimit = 1 << 20;
  // A whole request must arrive within readTimeout, its answer be written within writeTimeout
  // after it was read; a keep-alive connection waits idleTimeout for its next request.
  std::chrono::milliseconds readTimeout{15'000};
  std::chrono::milliseconds writeTimeout{60'000};
  std::chrono::milliseconds idleTimeout{90'000};
  int ioThreads = 0;  // 0: one per hardware thread
  // Handler threads; 0: one per hardware thread, at least 8. More would mostly queue for the one
  // SQLite connection and take CPU from the thread holding it.
  int workers = 0;
  // Requests for which this is true are handled on the I/O thread itself: only those whose
  // handling never blocks (files from memory, fixed answers). Unset: every request goes to a
  // worker.
  std::function<bool(const Request&)> runsInline;
  // Lanes of their own for slow work (a password hash, a dialogue with a peer that may not
  // answer), so that it never holds the workers that serve everything else: a request goes to
  // the first lane whose `takes` is true and waits for one of that lane's `workers` threads.
  // Requests of a lane carry a stop token that Shutdown requests; those still waiting then are
  // refused with 503, and so are those that arrive while `queue` requests wait already, those
  // that arrive while every worker of the lane has a request and whose answer is expected later
  // than `maxWait`, and those that waited longer than writeTimeout (their answer could no longer
  // be written). A lane's 503 carries a Retry-After of the lane's expected wait.
  struct Lane {
    int workers = 1;
    std::function<bool(const Request&)> takes;
    std::size_t queue = 64;  // 0: no bound
    // Above 0: the lane's threads (and the threads they start) yield the processor to the
    // others, by this nice value.
    int niceness = 0;
    // A request whose answer is expected later than this is refused when it arrives, unless a
    // worker is free. Expected: the requests ahead of it shared among the workers (a busy worker
    // counted as half way through) plus its own run, each taking the lane's estimate of a run
    // (see RunEstimate: recent runs that did the lane's work, see Request::laneWork; nothing is
    // refused so before the first). 0, or above writeTimeout: writeTimeout.
    std::chrono::milliseconds maxWait{0};
    // Runs on the I/O thread before the request takes a place in the lane; must not block.
    std::function<Admission(Request&)> admit;
    // Told of every request the lane refuses, except those refused because the server shuts
    // down.
    std::function<void(const Request&, LaneRefusal, const LaneLoad&)> refused;
  };
  std::vector<Lane> lanes;
  // The steady scale of the lanes' waits and run times; must outlive the server.
  const orm::Clock* clock = &orm::systemClock();
  // Told of the transport's own faults, each kind at most once per reportEvery, with how many
  // of that kind happened since the last report: accepts that failed (out of descriptors, say),
  // and exceptions that a connection's read, parse or handler threw (each ended only that
  // connection).
  std::function<void(const std::string& what, uint64_t count)> acceptFailed;
  std::function<void(const std::string& what, uint64_t count)> fault;
  // Told of every request that the transport refuses itself (400 malformed, 413 body too large,
  // 431 header section too large or with too many fields), with the refusal's reason, one of a
  // fixed few texts; on the I/O thread, so it must not block. Whoever logs them bounds what a
  // flood costs.
  std::function<void(int status, const std::string& reason)> refused;
  std::chrono::milliseconds reportEvery{10'000};
};

// A TCP socket bound and listening on IPv4 that no server serves yet. It can be opened before
// the rest of the program exists: connections wait in the kernel's backlog until a Server takes
// it over. Closed when dropped.
class Listener {
 public:
  // host and port as in Options. When binding or listening fails, the error carries the
  // system's std::error_code as its detail (address in use, permission denied).
  static orm::Result<Listener> Open(const std::string& host, uint16_t port);
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();
  uint16_t port() const { return port_; }
  // Hands the socket over to the caller; the listener then holds none.
  int release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class Server {
 public:
  Server(Options opts, Handle handle);
  ~Server();  // shuts down and waits for every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; afterwards port() gives the bound port.
  orm::Status Listen();
  // Takes over a socket opened beforehand instead of binding opts.host and opts.port.
  orm::Status Listen(Listener listener);
  uint16_t port() const;
  // Serves until Shutdown; no error after an orderly shutdown. Listens first when Listen was not
  // called.
  orm::Status Serve();
  // Stops accepting, closes idle connections at once and lets requests in progress finish
  // (their connections close after the answer); Serve then returns. Safe from any thread, also
  // before Listen or Serve, which then return at once.
  void Shutdown();
  // Accepts that failed so far (out of descriptors, say); each is followed by a growing wait.
  uint64_t acceptFailures() const;

  struct Impl;  // also reached by the connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace server
