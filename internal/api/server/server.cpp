#include "internal/api/server/server.h"

// Asio in Boost 1.74 needs <utility> first with g++ 12.
#include <fmt/format.h>

#include <algorithm>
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
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A fixed set of threads running queued jobs; the queue is bounded by the connections, since a
// connection has at most one request in a handler at a time.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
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
    bool wake;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      queued_.fetch_add(1, std::memory_order_release);
      wake = sleepers_ > 0;
    }
    // A worker that is still looking for work takes the job without a wake-up call.
    if (wake) cv_.notify_one();
  }

 private:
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
      }
      job();
    }
  }

  static constexpr int kSpins = 64;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  int sleepers_ = 0;                        // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::atomic<std::size_t> queued_{0};      // jobs_.size(), readable without mu_
  std::vector<std::jthread> threads_;
};

bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options opts;
  Handle handle;
  // One context per I/O thread: a connection lives on one of them, so its handlers need no
  // strand and no other thread is woken for its work.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<std::optional<net::executor_work_guard<net::io_context::executor_type>>> guards;
  std::size_t nextIoc = 0;  // used by the accepting context only
  std::optional<tcp::acceptor> acceptor;
  // Waits before the next accept after one failed (out of descriptors); on the accepting context.
  std::optional<net::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  std::atomic<uint64_t> acceptFailures{0};
  uint16_t boundPort = 0;
  std::unique_ptr<WorkerPool> pool;

  std::mutex mu;
  bool stopping = false;                                  // guarded by mu
  bool serving = false;                                   // guarded by mu
  std::unordered_set<std::shared_ptr<Session>> sessions;  // guarded by mu

  Impl(Options o, Handle h) : opts(std::move(o)), handle(std::move(h)) {
    int n = threadCount();
    for (int i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
  }

  int threadCount() const {
    if (opts.ioThreads > 0) return opts.ioThreads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  int workerCount() const {
    if (opts.workers > 0) return opts.workers;
    return static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  }

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  orm::Status listen();
  void accept();
  void remove(const std::shared_ptr<Session>& s);
  void closeIdle();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)), stream_(std::move(sock)) {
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
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->stream_.expires_after(self->srv_->opts.readTimeout);
      self->waitForRequest(false);
    });
  }

  // Closes the connection when it waits for a request that has not begun.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

 private:
  void waitForRequest(bool afterAnswer) {
    if (buffer_.size() > 0) {  // a pipelined request is already here
      if (afterAnswer) stream_.expires_after(srv_->opts.readTimeout);
      readRequest();
      return;
    }
    idle_ = true;
    if (srv_->isStopping()) {
      close();
      return;
    }
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), afterAnswer](
                                                       beast::error_code ec, std::size_t n) {
      self->idle_ = false;
      if (ec) {
        self->close();
        return;
      }
      self->buffer_.commit(n);
      if (afterAnswer) self->stream_.expires_after(self->srv_->opts.readTimeout);
      self->readRequest();
    });
  }

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(srv_->opts.bodyLimit);
    parser_->header_limit(64 * 1024);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      onRead(ec);
      return;
    }
    const auto& msg = parser_->get();
    // A request whose last transfer coding is not chunked has a body of unknown length: the
    // parser would read none and take the body for the next request (request smuggling).
    if (msg.find(http::field::transfer_encoding) != msg.end() && !parser_->chunked()) {
      onRead(http::error::bad_transfer_encoding);
      return;
    }
    // A client that waits for leave to send its body gets it at once, as the body is read
    // right away anyway.
    if (msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue") &&
        !parser_->is_done()) {
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  void onRead(beast::error_code ec) {
    auto req = std::make_shared<Request>();
    bool keepAlive = false;
    if (ec == http::error::body_limit) {
      // A too-long Content-Length is refused as soon as it is read, so the header fields after
      // it may be missing. The rest of the body is never read, so the connection cannot be
      // reused.
      req->refusal = 413;
    } else if (ec == http::error::header_limit) {
      req->refusal = 431;
    } else if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      req->refusal = 400;  // a malformed request
    } else if (ec) {
      close();
      return;
    } else {
      keepAlive = parser_->get().keep_alive();
    }
    auto& msg = parser_->get();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg)
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!req->refusal) req->body = std::move(msg.body());
    req->remoteIP = remoteIP_;
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    keepAlive_ = keepAlive;
    parser_.reset();

    // The write deadline covers the handler and the writing of its answer.
    stream_.expires_after(srv_->opts.writeTimeout);
    if (srv_->opts.runsInline && srv_->opts.runsInline(*req)) {
      Response res;
      run(*srv_, *req, res);
      write(res);
      return;
    }
    auto res = std::make_shared<Response>();
    auto done = net::bind_executor(
        net::prefer(stream_.get_executor(), net::execution::outstanding_work.tracked),
        [self = shared_from_this(), res] { self->write(*res); });
    srv_->pool->submit([srv = srv_, req, res, done]() mutable {
      run(*srv, *req, *res);
      net::post(std::move(done));
    });
  }

  static void run(Server::Impl& srv, Request& req, Response& res) {
    try {
      srv.handle(req, res);
    } catch (...) {
      res = Response{};
      res.status = 500;
      res.set("Content-Type", "text/plain; charset=utf-8");
      res.setBody("Internal Server Error");
    }
  }

  void write(Response& res) {
    res_ = std::move(res);
    out_.emplace();
    auto& out = *out_;
    out.version(version_);
    out.result(static_cast<unsigned>(res_.status));
    for (const auto& [k, v] : res_.headers) out.insert(k, v);
    std::string_view body = res_.bodyView();
    if (bodyless(res_.status)) {
      body = {};
    } else {
      out.content_length(body.size());
      if (head_) body = {};
    }
    out.body() = http::span_body<const char>::value_type(body.data(), body.size());
    bool keep = keepAlive_ && !srv_->isStopping();
    out.keep_alive(keep);
    http::async_write(stream_, out,
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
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
  }

  // Closing a socket with unread input resets the connection, and the peer may then lose the
  // answer it has not read yet (a refused body). So the sending side closes first and the rest
  // of the input is read and dropped, for a short while at most.
  void lingerAndClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain(0);
  }

  void drain(std::size_t total) {
    buffer_.consume(buffer_.size());
    if (total > kMaxDrain) {
      close();
      return;
    }
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this(), total](
                                                        beast::error_code ec, std::size_t n) {
      if (ec) {
        self->close();
        return;
      }
      self->drain(total + n);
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
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::span_body<const char>>> out_;
  Response res_;
  std::string remoteIP_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  bool idle_ = false;
  bool closed_ = false;
};

orm::Status Server::Impl::listen() {
  std::string host = opts.host;
  if (host.empty() || host == "::") host = "0.0.0.0";
  std::string where = fmt::format("{}:{}", opts.host, opts.port);
  beast::error_code ec;
  net::ip::address_v4 addr;
  auto parsed = net::ip::make_address(host, ec);
  if (!ec) {
    if (!parsed.is_v4()) return orm::failf("listen tcp4 {}: keine IPv4-Adresse", where);
    addr = parsed.to_v4();
  } else {
    tcp::resolver resolver(*iocs[0]);
    auto results = resolver.resolve(tcp::v4(), host, "", ec);
    if (ec || results.empty())
      return orm::failf("listen tcp4 {}: {}", where, ec ? ec.message() : "keine IPv4-Adresse");
    addr = results.begin()->endpoint().address().to_v4();
  }
  tcp::endpoint ep(addr, opts.port);
  std::lock_guard lock(mu);
  acceptor.emplace(*iocs[0]);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.reset();
    return orm::failf("listen tcp4 {}: {}", where, ec.message());
  }
  boundPort = acceptor->local_endpoint(ec).port();
  return {};
}

void Server::Impl::accept() {
  auto& target = *iocs[nextIoc++ % iocs.size()];
  acceptor->async_accept(target, [self = shared_from_this()](beast::error_code ec,
                                                             tcp::socket sock) {
    if (ec == net::error::operation_aborted || !self->acceptor->is_open()) return;
    if (ec) {
      self->acceptFailures.fetch_add(1, std::memory_order_relaxed);
      // Out of descriptors, say: the connection stays in the backlog, and trying again at once
      // would only spin. Waits from 5 ms up to 1 s.
      self->acceptDelay = std::min<std::chrono::milliseconds>(
          std::max(2 * self->acceptDelay, std::chrono::milliseconds(5)), std::chrono::seconds(1));
      self->acceptRetry->expires_after(self->acceptDelay);
      self->acceptRetry->async_wait([self](beast::error_code ec) {
        if (!ec && self->acceptor->is_open()) self->accept();
      });
      return;
    }
    self->acceptDelay = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<Session>(self, std::move(sock));
    bool stopping;
    {
      std::lock_guard lock(self->mu);
      stopping = self->stopping;
      if (!stopping) self->sessions.insert(s);
    }
    if (stopping) return;
    s->start();
    self->accept();
  });
}

void Server::Impl::remove(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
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
    if (impl_->stopping || impl_->acceptor) return {};
  }
  return impl_->listen();
}

uint16_t Server::port() const { return impl_->boundPort; }

uint64_t Server::acceptFailures() const {
  return impl_->acceptFailures.load(std::memory_order_relaxed);
}

orm::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
  }
  if (auto st = Listen(); !st) return st;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || !impl_->acceptor) return {};
    impl_->serving = true;
  }
  impl_->pool = std::make_unique<WorkerPool>(impl_->workerCount());
  impl_->acceptRetry.emplace(*impl_->iocs[0]);
  impl_->accept();
  {
    // Each context keeps running until shutdown, also while it has no connection.
    for (auto& c : impl_->iocs) impl_->guards.emplace_back(net::make_work_guard(*c));
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < impl_->iocs.size(); ++i)
      threads.emplace_back([c = impl_->iocs[i].get()] { c->run(); });
    impl_->iocs[0]->run();
  }  // joins the other I/O threads
  impl_->pool.reset();
  return {};
}

void Server::Shutdown() {
  std::unique_lock lock(impl_->mu);
  if (impl_->stopping) return;
  impl_->stopping = true;
  if (!impl_->serving) {
    // Nothing runs the acceptor yet; Serve sees the flag and returns at once.
    if (impl_->acceptor) {
      beast::error_code ignored;
      impl_->acceptor->close(ignored);
    }
    return;
  }
  lock.unlock();
  net::post(impl_->acceptor->get_executor(), [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor->close(ignored);
    impl->acceptRetry->cancel();
    impl->closeIdle();
    // Connections still busy keep their context running until they are done.
    for (auto& g : impl->guards) g.reset();
  });
}

}  // namespace server
