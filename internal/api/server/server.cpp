#include "internal/api/server/server.h"

// Asio in Boost 1.74 needs <utility> first with g++ 12.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/api/server/estimate.h"
#include "internal/api/server/reader.h"

namespace server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// What a run weighs in a lane's estimate halves every so long: enough runs to smooth a burst, and
// a slow one (a database lock held by another process, a peer that hung) soon outweighed by the
// runs after it.
constexpr std::chrono::seconds kRunHalfLife{10};

// A fixed set of threads running queued jobs; the queue is bounded by the connections, since a
// connection has at most one request in a handler at a time.
class WorkerPool {
 public:
  // maxQueued bounds the jobs that wait (0: no bound; see trySubmit).
  explicit WorkerPool(int n, int niceness = 0, std::size_t maxQueued = 0)
      : workers_(static_cast<std::size_t>(n)), maxQueued_(maxQueued) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, niceness] {
        // Per thread on Linux, and inherited by the threads this one starts.
        if (niceness > 0)
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
        loop();
      });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }
  void submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    push(lock, std::move(job));
  }

  enum class Verdict { Queued, Full, TooLong };
  // Queues the job unless maxQueued jobs wait already, or every worker has a job and its answer
  // is expected later than maxWait; load tells what the verdict saw. A free worker
  // always takes it: what the estimate predicts cannot refuse work that would start at once, so
  // a wrong estimate costs one run, never the lane.
  Verdict trySubmit(std::function<void()> job, std::chrono::nanoseconds maxWait, LaneLoad& load) {
    std::unique_lock lock(mu_);
    load = loadOf();
    if (maxQueued_ > 0 && jobs_.size() >= maxQueued_) return Verdict::Full;
    if (load.busy + load.queued >= workers_ && load.expectedWait > maxWait) return Verdict::TooLong;
    push(lock, std::move(job));
    return Verdict::Queued;
  }
  LaneLoad load() const {
    std::lock_guard lock(mu_);
    return loadOf();
  }
  // Called by a job once it has its answer, before handing it over: the worker counts as free
  // from now on, so that a client's next request, sent the moment it reads the answer, finds it
  // free. run: the job's run of the lane's work, for the estimate of a run, ended at now.
  void finished(std::optional<std::chrono::nanoseconds> run, orm::Clock::SteadyPoint now) {
    {
      std::lock_guard lock(mu_);
      if (run) estimate_.note(*run, now);
    }
    if (!std::exchange(freed_, true)) busy_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  // Requires mu_.
  LaneLoad loadOf() const {
    const auto run = estimate_.mean();
    LaneLoad l{
        .queued = jobs_.size(), .busy = busy_.load(std::memory_order_relaxed), .averageRun = run};
    if (l.busy + l.queued < workers_) {
      l.expectedWait = run;
    } else {
      const double rounds = (static_cast<double>(l.busy) / 2 + static_cast<double>(l.queued)) /
                            static_cast<double>(workers_);
      l.expectedWait = run + std::chrono::duration_cast<std::chrono::nanoseconds>(run * rounds);
    }
    return l;
  }

  void push(std::unique_lock<std::mutex>& lock, std::function<void()> job) {
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    const bool wake = sleepers_ > 0;
    lock.unlock();
    // A worker that is still looking for work takes the job without a wake-up call.
    if (wake) cv_.notify_one();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      // Look for work a little before sleeping: under load the next job is usually there.
      for (int spin = 0; spin < kSpins && queued_.load(std::memory_order_acquire) == 0; ++spin)
        std::this_thread::yield();
      {
        std::unique_lock lock(mu_);
        ++sleepers_;
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        --sleepers_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        busy_.fetch_add(1, std::memory_order_relaxed);
      }
      freed_ = false;
      job();  // jobs catch what they throw
      if (!freed_) busy_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  static constexpr int kSpins = 64;
  const std::size_t workers_;
  const std::size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  int sleepers_ = 0;                        // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  RunEstimate estimate_{kRunHalfLife};      // guarded by mu_
  std::atomic<std::size_t> queued_{0};      // jobs_.size(), readable without mu_
  std::atomic<std::size_t> busy_{0};
  // Whether the job that this thread runs has called finished; each thread belongs to one pool.
  static thread_local bool freed_;
  std::vector<std::jthread> threads_;
};

thread_local bool WorkerPool::freed_ = false;

bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Reports a kind of fault at most once per interval, with how many came since the last report,
// so that a flood costs a bounded number of log lines.
class Throttle {
 public:
  using Report = std::function<void(const std::string&, uint64_t)>;
  Throttle(Report report, std::chrono::milliseconds every)
      : report_(std::move(report)), every_(every) {}
  void note(const std::string& what) {
    if (!report_) return;
    uint64_t count;
    {
      std::lock_guard lock(mu_);
      ++pending_;
      auto now = std::chrono::steady_clock::now();
      if (now < next_) return;
      next_ = now + every_;
      count = std::exchange(pending_, 0);
    }
    try {
      report_(what, count);
    } catch (...) {
    }
  }

 private:
  Report report_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};  // guarded by mu_
  uint64_t pending_ = 0;                          // guarded by mu_
};

}  // namespace

// Hands the allocator's free pages back to the system a while after a large body was answered.
// Its parse may have taken many times the body's size, on whichever worker ran it, and each
// worker's arena keeps what it freed; waiting a little hands a whole wave back at once.
class Trimmer {
 public:
  explicit Trimmer(std::chrono::milliseconds delay)
      : thread_([this, delay](std::stop_token stop) { loop(stop, delay); }) {}

  void note() {
    {
      std::lock_guard lock(mu_);
      due_ = true;
    }
    cv_.notify_one();
  }

 private:
  void loop(std::stop_token stop, std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return due_; })) {
      // Bodies still being answered are handed back with this one.
      (void)cv_.wait_for(lock, stop, delay, [] { return false; });
      if (stop.stop_requested()) return;
      due_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool due_ = false;     // guarded by mu_
  std::jthread thread_;  // last: stopped and joined before what it uses goes
};

// The allocator by default raises its thresholds after a large block was freed, up to keeping 64
// MiB free at the top of each thread's arena, which no trim hands back; one parse of a hostile body
// of 1 MiB frees blocks of several MiB. Fixed thresholds keep a body's buffer in the arena but
// give back a top above 1 MiB when it is freed.
void fixAllocatorThresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  });
}

// Bodies from this size on are handed back after their answer (see Trimmer).
constexpr std::size_t kTrimBodyFrom = 64 * 1024;
constexpr std::chrono::milliseconds kTrimDelay{1000};

class Session;

// One acceptor per I/O context, all on the same listening socket: a burst of connections is
// taken by every thread that has time for it, not queued behind one thread's other work.
struct Acceptor {
  net::io_context& ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  // Waits before the next accept after one failed (out of descriptors).
  std::chrono::milliseconds delay{0};
  Acceptor(net::io_context& c) : ioc(c), acceptor(c), retry(c) {}
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options opts;
  Handle handle;
  // One context per I/O thread: a connection lives on the one that accepted it, so its handlers
  // need no strand and no other thread is woken for its work.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<std::optional<net::executor_work_guard<net::io_context::executor_type>>> guards;
  std::vector<std::unique_ptr<Acceptor>> acceptors;  // made by listen, one per context
  std::atomic<uint64_t> acceptFailures{0};
  uint16_t boundPort = 0;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<Trimmer> trimmer;  // lives while the workers do
  struct LaneRun {
    std::unique_ptr<WorkerPool> pool;
    std::stop_source stop;
  };
  std::vector<LaneRun> lanes;  // one per opts.lanes entry, made by Serve
  Throttle acceptReports, faultReports;

  std::mutex mu;
  bool stopping = false;                                  // guarded by mu
  bool serving = false;                                   // guarded by mu
  std::unordered_set<std::shared_ptr<Session>> sessions;  // guarded by mu
  // The most connections at once since memory was last handed back.
  std::size_t peakSessions = 0;  // guarded by mu

  Impl(Options o, Handle h)
      : opts(std::move(o)),
        handle(std::move(h)),
        acceptReports(opts.acceptFailed, opts.reportEvery),
        faultReports(opts.fault, opts.reportEvery) {
    int n = threadCount();
    for (int i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
    lanes.resize(opts.lanes.size());
  }

  int threadCount() const {
    if (opts.ioThreads > 0) return opts.ioThreads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  int workerCount() const {
    if (opts.workers > 0) return opts.workers;
    return static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  }

  void noteRefusal(int status, const std::string& reason) {
    if (!opts.refused) return;
    try {
      opts.refused(status, reason);
    } catch (...) {
    }
  }

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  orm::Status listen(Listener listener);
  void accept(Acceptor& a);
  void onAccepted(Acceptor& a, tcp::socket sock);
  void remove(const std::shared_ptr<Session>& s);
  void closeIdle();
  std::chrono::nanoseconds maxWaitOf(int lane) const {
    const auto w = opts.lanes[static_cast<size_t>(lane)].maxWait;
    return w.count() <= 0 || w > opts.writeTimeout ? opts.writeTimeout : w;
  }
  // Makes req a refusal of its lane: 503 with a Retry-After of the lane's expected wait. Those
  // refused for the shutdown (no reason) are not reported.
  void refuse(int lane, Request& req, Response& res, std::optional<LaneRefusal> why,
              const LaneLoad& load) {
    req.refusal = 503;
    const auto secs = std::chrono::ceil<std::chrono::seconds>(load.expectedWait).count();
    res.set("Retry-After", std::to_string(std::max<int64_t>(1, secs)));
    const auto& report = opts.lanes[static_cast<size_t>(lane)].refused;
    if (!why || !report) return;
    try {
      report(req, *why, load);
    } catch (...) {
    }
  }
  // The lane that takes req, or -1 for the common workers.
  int laneOf(const Request& req) const {
    for (size_t i = 0; i < opts.lanes.size(); ++i)
      if (opts.lanes[i].takes && opts.lanes[i].takes(req)) return static_cast<int>(i);
    return -1;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)),
        stream_(std::move(sock)),
        reader_(RequestReader::Limits{.body = srv_->opts.bodyLimit}) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
      remoteIP_ = a.to_string();
    }
  }

  void start() {
    stream_.expires_after(srv_->opts.readTimeout);
    waitForRequest(false);
  }

  // Closes the connection when it waits for a request that has not begun.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->guarded([&] {
        if (self->idle_) self->close();
      });
    });
  }

 private:
  // Whatever a step throws ends this connection only.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      srv_->faultReports.note(describe(std::current_exception()));
      close();
    }
  }

  void waitForRequest(bool afterAnswer) {
    if (reader_.buffered() > 0) {  // a pipelined request is already here
      if (afterAnswer) stream_.expires_after(srv_->opts.readTimeout);
      step();
      return;
    }
    idle_ = true;
    if (srv_->isStopping()) {
      close();
      return;
    }
    reader_.shrink();  // an idle connection keeps no buffer
    readMore(afterAnswer);
  }

  void readMore(bool first) {
    auto space = reader_.space();
    stream_.async_read_some(
        net::buffer(space.data(), space.size()),
        [self = shared_from_this(), first](beast::error_code ec, std::size_t n) {
          self->guarded([&] {
            self->idle_ = false;
            if (ec) {  // the peer went away, or the deadline passed
              self->close();
              return;
            }
            self->reader_.commit(n);
            if (first) self->stream_.expires_after(self->srv_->opts.readTimeout);
            self->step();
          });
        });
  }

  void step() {
    switch (reader_.parse()) {
      case RequestReader::Event::NeedMore:
        readMore(false);
        return;
      case RequestReader::Event::Continue:
        net::async_write(stream_, net::buffer(kContinue),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->guarded([&] {
                             if (ec) {
                               self->close();
                               return;
                             }
                             self->step();
                           });
                         });
        return;
      case RequestReader::Event::Ready:
        dispatch(reader_.take());
        return;
    }
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  void dispatch(RequestReader::Result got) {
    if (!got.fault.empty())
      srv_->faultReports.note(got.fault);
    else if (!got.reason.empty())
      srv_->noteRefusal(got.request.refusal, got.reason);
    auto req = std::make_shared<Request>(std::move(got.request));
    req->remoteIP = remoteIP_;
    version_ = got.version;
    head_ = got.head;
    keepAlive_ = got.keepAlive;

    // The write deadline covers the handler and the writing of its answer.
    stream_.expires_after(srv_->opts.writeTimeout);
    if (req->refusal || (srv_->opts.runsInline && srv_->opts.runsInline(*req))) {
      Response res;
      run(*srv_, {}, *req, res);
      write(res);
      return;
    }
    const int lane = srv_->laneOf(*req);
    Admission admission;
    if (lane >= 0 && srv_->opts.lanes[static_cast<size_t>(lane)].admit)
      admission = srv_->opts.lanes[static_cast<size_t>(lane)].admit(*req);
    Handle handle = std::move(admission.handle);
    auto res = std::make_shared<Response>();
    auto done = net::bind_executor(
        net::prefer(stream_.get_executor(), net::execution::outstanding_work.tracked),
        [self = shared_from_this(), res] { self->guarded([&] { self->write(*res); }); });
    if (lane < 0 || admission.place == Admission::Place::Workers) {
      srv_->pool->submit([srv = srv_, req, res, done, handle]() mutable {
        try {
          run(*srv, handle, *req, *res);
          answered(*srv, *req);
          net::post(std::move(done));
        } catch (...) {
          // Nothing left to answer with; the connection's deadline closes it.
          srv->faultReports.note(describe(std::current_exception()));
        }
      });
      return;
    }
    auto& l = srv_->lanes[static_cast<size_t>(lane)];
    req->stop = l.stop.get_token();
    auto job = [srv = srv_, lane, req, res, done, handle,
                queued = srv_->opts.clock->steady()]() mutable {
      try {
        WorkerPool& pool = *srv->lanes[static_cast<size_t>(lane)].pool;
        const auto start = srv->opts.clock->steady();
        // Still waiting when the server began to shut down: not begun at all. Nor when the
        // answer's deadline has passed in the queue: nobody could read it, and a flood must not
        // make a lane work through requests whose clients are gone.
        if (req->stop.stop_requested())
          srv->refuse(lane, *req, *res, std::nullopt, pool.load());
        else if (start - queued >= srv->opts.writeTimeout)
          srv->refuse(lane, *req, *res, LaneRefusal::Overdue, pool.load());
        run(*srv, handle, *req, *res);
        // Only runs that did the lane's work predict the next ones: a cheap answer (a refused
        // credential, a malformed body) must not make a flood look fast.
        const auto end = srv->opts.clock->steady();
        pool.finished(!req->refusal && req->laneWork.value_or(true)
                          ? std::optional<std::chrono::nanoseconds>(end - start)
                          : std::nullopt,
                      end);
        answered(*srv, *req);
        net::post(std::move(done));
      } catch (...) {
        srv->faultReports.note(describe(std::current_exception()));
      }
    };
    LaneLoad load;
    const auto verdict = l.pool->trySubmit(std::move(job), srv_->maxWaitOf(lane), load);
    if (verdict == WorkerPool::Verdict::Queued) return;
    // A full or slow lane refuses at once rather than letting its queue grow with a flood.
    Response refused;
    srv_->refuse(lane, *req, refused,
                 verdict == WorkerPool::Verdict::Full ? LaneRefusal::Full : LaneRefusal::TooLong,
                 load);
    run(*srv_, handle, *req, refused);
    write(refused);
  }

  // After a worker or a lane answered req: a large body's parse is handed back (see Trimmer).
  static void answered(Server::Impl& srv, const Request& req) {
    if (req.body.size() >= kTrimBodyFrom) srv.trimmer->note();
  }

  // Runs h, or the server's handler when h is empty.
  static void run(Server::Impl& srv, const Handle& h, Request& req, Response& res) {
    try {
      (h ? h : srv.handle)(req, res);
    } catch (...) {
      srv.faultReports.note(describe(std::current_exception()));
      res = Response{};
      res.status = 500;
      res.set("Content-Type", "text/plain; charset=utf-8");
      res.setBody("Internal Server Error");
    }
  }

  void build(const Response& res) {
    out_.emplace();
    auto& out = *out_;
    out.version(version_);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    std::string_view body = res.bodyView();
    if (bodyless(res.status)) {
      body = {};
    } else {
      out.content_length(body.size());
      if (head_) body = {};
    }
    out.body() = http::span_body<const char>::value_type(body.data(), body.size());
  }

  void write(Response& res) {
    res_ = std::move(res);
    try {
      build(res_);
    } catch (...) {
      // A header the answer cannot carry: a plain 500 instead, and the connection ends.
      srv_->faultReports.note(describe(std::current_exception()));
      res_ = Response{};
      res_.status = 500;
      res_.set("Content-Type", "text/plain; charset=utf-8");
      res_.setBody("Internal Server Error");
      keepAlive_ = false;
      build(res_);
    }
    bool keep = keepAlive_ && !srv_->isStopping();
    out_->keep_alive(keep);
    http::async_write(stream_, *out_,
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                        self->guarded([&] {
                          self->out_.reset();
                          self->res_ = Response{};
                          if (ec) {
                            self->close();
                            return;
                          }
                          if (!keep) {
                            self->lingerAndClose();
                            return;
                          }
                          self->stream_.expires_after(self->srv_->opts.idleTimeout);
                          self->waitForRequest(true);
                        });
                      });
  }

  // Closing a socket with unread input resets the connection, and the peer may then lose the
  // answer it has not read yet (a refused body). So the sending side closes first and the rest
  // of the input is read and dropped, for a short while at most.
  void lingerAndClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drainBuf_ = std::make_unique<std::array<char, 16384>>();
    drain(0);
  }

  void drain(std::size_t total) {
    if (total > kMaxDrain) {
      close();
      return;
    }
    stream_.async_read_some(net::buffer(*drainBuf_), [self = shared_from_this(), total](
                                                         beast::error_code ec, std::size_t n) {
      self->guarded([&] {
        if (ec) {
          self->close();
          return;
        }
        self->drain(total + n);
      });
    });
  }

  static constexpr std::size_t kMaxDrain = 4 << 20;

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    srv_->remove(shared_from_this());
  }

  std::shared_ptr<Server::Impl> srv_;
  beast::tcp_stream stream_;
  RequestReader reader_;
  std::optional<http::response<http::span_body<const char>>> out_;
  Response res_;
  std::unique_ptr<std::array<char, 16384>> drainBuf_;  // while draining only
  std::string remoteIP_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  bool idle_ = false;
  bool closed_ = false;
};

orm::Result<Listener> Listener::Open(const std::string& given, uint16_t port) {
  std::string host = given;
  if (host.empty() || host == "::") host = "0.0.0.0";
  std::string where = fmt::format("{}:{}", given, port);
  net::io_context ioc(1);
  beast::error_code ec;
  net::ip::address_v4 addr;
  auto parsed = net::ip::make_address(host, ec);
  if (!ec) {
    if (!parsed.is_v4()) return orm::failf("listen tcp4 {}: keine IPv4-Adresse", where);
    addr = parsed.to_v4();
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(tcp::v4(), host, "", ec);
    if (ec || results.empty())
      return orm::failf("listen tcp4 {}: {}", where, ec ? ec.message() : "keine IPv4-Adresse");
    addr = results.begin()->endpoint().address().to_v4();
  }
  tcp::endpoint ep(addr, port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  Listener l;
  if (!ec) l.port_ = acceptor.local_endpoint(ec).port();
  if (!ec) l.fd_ = acceptor.release(ec);
  // The system's error code goes along, so the caller can tell a taken port from other causes.
  if (ec)
    return orm::fail(
        orm::Error::withDetail(fmt::format("listen tcp4 {}: {}", where, ec.message()),
                               ec.category() == boost::system::system_category()
                                   ? std::error_code(ec.value(), std::system_category())
                                   : std::error_code()));
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() { return std::exchange(fd_, -1); }

orm::Status Server::Impl::listen(Listener listener) {
  std::string where = fmt::format("{}:{}", opts.host, listener.port());
  beast::error_code ec;
  std::lock_guard lock(mu);
  std::vector<std::unique_ptr<Acceptor>> made;
  made.push_back(std::make_unique<Acceptor>(*iocs[0]));
  auto& first = made[0]->acceptor;
  const int fd = listener.release();
  first.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  // The other contexts accept on copies of the same socket.
  for (size_t i = 1; i < iocs.size() && !ec; ++i) {
    int copy = ::dup(first.native_handle());
    if (copy < 0) {
      ec.assign(errno, boost::system::system_category());
      break;
    }
    made.push_back(std::make_unique<Acceptor>(*iocs[i]));
    made.back()->acceptor.assign(tcp::v4(), copy, ec);
    if (ec) ::close(copy);
  }
  if (ec) return orm::failf("listen tcp4 {}: {}", where, ec.message());
  boundPort = listener.port();
  acceptors = std::move(made);
  return {};
}

void Server::Impl::accept(Acceptor& a) {
  a.acceptor.async_accept(
      a.ioc, [self = shared_from_this(), &a](beast::error_code ec, tcp::socket sock) {
        if (ec == net::error::operation_aborted || !a.acceptor.is_open()) return;
        if (ec) {
          self->acceptFailures.fetch_add(1, std::memory_order_relaxed);
          self->acceptReports.note(ec.message());
          // Out of descriptors, say: the connection stays in the backlog, and trying again at once
          // would only spin. Waits from 5 ms up to 1 s.
          a.delay = std::min<std::chrono::milliseconds>(
              std::max(2 * a.delay, std::chrono::milliseconds(5)), std::chrono::seconds(1));
          a.retry.expires_after(a.delay);
          a.retry.async_wait([self, &a](beast::error_code ec) {
            if (!ec && a.acceptor.is_open()) self->accept(a);
          });
          return;
        }
        a.delay = std::chrono::milliseconds(0);
        try {
          self->onAccepted(a, std::move(sock));
        } catch (...) {
          self->faultReports.note(describe(std::current_exception()));
        }
        if (!self->isStopping()) self->accept(a);
      });
}

void Server::Impl::onAccepted(Acceptor&, tcp::socket sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto s = std::make_shared<Session>(shared_from_this(), std::move(sock));
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    sessions.insert(s);
    peakSessions = std::max(peakSessions, sessions.size());
  }
  s->start();
}

// The allocator keeps what a wave of connections freed for itself; once most of such a wave
// has gone, its free pages go back to the system, off the I/O threads.
constexpr std::size_t kTrimAfterPeak = 256;

void Server::Impl::remove(const std::shared_ptr<Session>& s) {
  bool trim = false;
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (peakSessions >= kTrimAfterPeak && sessions.size() <= peakSessions / 4) {
      peakSessions = sessions.size();
      trim = pool != nullptr;
    }
  }
  if (trim) pool->submit([] { ::malloc_trim(0); });
}

void Server::Impl::closeIdle() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu);
    all.assign(sessions.begin(), sessions.end());
  }
  for (auto& s : all) s->closeIfIdle();
}

Server::Server(Options opts, Handle handle)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handle))) {}

// The owner joins the thread that runs Serve before destroying the server.
Server::~Server() { Shutdown(); }

orm::Status Server::Listen() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || !impl_->acceptors.empty()) return {};
  }
  auto listener = Listener::Open(impl_->opts.host, impl_->opts.port);
  if (!listener) return orm::fail(listener.error());
  return Listen(std::move(*listener));
}

orm::Status Server::Listen(Listener listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || !impl_->acceptors.empty()) return {};
  }
  return impl_->listen(std::move(listener));
}

uint16_t Server::port() const { return impl_->boundPort; }

uint64_t Server::acceptFailures() const {
  return impl_->acceptFailures.load(std::memory_order_relaxed);
}

namespace {
// Runs a context until it has no more work. What escapes a handler (none of ours lets anything
// escape, but Asio's and Beast's own steps may throw) is reported and the context runs on.
void runContext(net::io_context& c, Throttle& faults) {
  for (;;) {
    try {
      c.run();
      return;
    } catch (...) {
      faults.note(describe(std::current_exception()));
    }
  }
}
}  // namespace

orm::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
  }
  if (auto st = Listen(); !st) return st;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || impl_->acceptors.empty()) return {};
    impl_->serving = true;
  }
  fixAllocatorThresholds();
  impl_->trimmer = std::make_unique<Trimmer>(kTrimDelay);
  impl_->pool = std::make_unique<WorkerPool>(impl_->workerCount());
  for (size_t i = 0; i < impl_->lanes.size(); ++i)
    impl_->lanes[i].pool =
        std::make_unique<WorkerPool>(std::max(1, impl_->opts.lanes[i].workers),
                                     impl_->opts.lanes[i].niceness, impl_->opts.lanes[i].queue);
  for (auto& a : impl_->acceptors) impl_->accept(*a);
  {
    // Each context keeps running until shutdown, also while it has no connection.
    for (auto& c : impl_->iocs) impl_->guards.emplace_back(net::make_work_guard(*c));
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < impl_->iocs.size(); ++i)
      threads.emplace_back(
          [c = impl_->iocs[i].get(), impl = impl_.get()] { runContext(*c, impl->faultReports); });
    runContext(*impl_->iocs[0], impl_->faultReports);
  }  // joins the other I/O threads
  for (auto& l : impl_->lanes) l.pool.reset();
  impl_->pool.reset();
  impl_->trimmer.reset();
  return {};
}

void Server::Shutdown() {
  std::unique_lock lock(impl_->mu);
  if (impl_->stopping) return;
  impl_->stopping = true;
  if (!impl_->serving) {
    // Nothing runs the acceptors yet; Serve sees the flag and returns at once.
    for (auto& a : impl_->acceptors) {
      beast::error_code ignored;
      a->acceptor.close(ignored);
    }
    return;
  }
  lock.unlock();
  // Slow work in the lanes is cancelled; what waits there is refused.
  for (auto& l : impl_->lanes) l.stop.request_stop();
  for (auto& a : impl_->acceptors) {
    net::post(a->ioc, [impl = impl_, acc = a.get()] {
      beast::error_code ignored;
      acc->acceptor.close(ignored);
      acc->retry.cancel();
    });
  }
  net::post(*impl_->iocs[0], [impl = impl_] {
    impl->closeIdle();
    // Connections still busy keep their context running until they are done.
    for (auto& g : impl->guards) g.reset();
  });
}

}  // namespace server
