/*
 * Runs a small SMTP server whose connections are coroutines on one io_context, driven by a single
 * thread. StartSink opens the listener, queues the accept loop and starts the thread; the loop
 * spawns one handle per connection, which reads through a LineReader and passes each complete
 * message to store. The result of store picks the reply to the client. Since all connections share
 * the thread, the blocking file work in store holds up the others meanwhile. The coroutines keep a
 * raw pointer to the Sink, so the thread must be joined before the Sink goes away, which the
 * destructor does through Stop.
 */
#include "internal/demo/sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>  // before Asio, which uses std::exchange without including it

#include "internal/common/fsutil.h"
#include "internal/common/textutil.h"
#include "internal/locale/locale.h"

namespace demo {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using locale::T;

namespace {

constexpr auto kConnectionDeadline = std::chrono::seconds(120);

std::string_view trimSpace(std::string_view s) { return common::TrimChars(s, " \t\r\n\v\f"); }

std::string_view trimAddress(std::string_view s) { return common::TrimChars(s, " \t<>\r\n"); }

// Changes ASCII letters only and keeps the length, so an offset matched in the result also fits
// the original text.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Reads LF-terminated lines from a socket. A line longer than the bound is consumed to its end
// and reported as overlong instead of being buffered.
class LineReader {
 public:
  explicit LineReader(tcp::socket& s) : sock_(s) {}

  struct Line {
    std::string text;  // with its line end
    bool overlong = false;
  };

  // The next line, or nothing when the connection failed or ended first.
  asio::awaitable<std::optional<Line>> next() {
    Line line;
    for (;;) {
      auto lf = buf_.find('\n', scanned_);
      // Takes everything up to and including the LF, or the whole buffer when there is none. From
      // "AB\r\nCD" the call returns "AB\r\n" and leaves "CD" for the next one, so commands sent in
      // one packet are not lost. A read follows only once the buffer is empty, so it never holds
      // more than one chunk of 8192 bytes.
      std::size_t take = lf == std::string::npos ? buf_.size() : lf + 1;
      if (!line.overlong) {
        if (line.text.size() + take > kMaxLineBytes) {
          line.overlong = true;
          line.text.clear();
        } else {
          line.text.append(buf_, 0, take);
        }
      }
      buf_.erase(0, take);
      scanned_ = 0;
      if (lf != std::string::npos) co_return line;
      char chunk[8192];
      error_code ec;
      std::size_t n = co_await sock_.async_read_some(asio::buffer(chunk),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
      buf_.append(chunk, n);
    }
  }

 private:
  tcp::socket& sock_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

}  // namespace

struct Sink::Impl {
  // Declared before the acceptor, which is built on it and therefore has to be destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  std::thread thread;

  asio::awaitable<void> accept(Sink* sink);
  asio::awaitable<void> handle(Sink* sink, tcp::socket sock);
};

Sink::Sink(std::string dir, logging::Logger logger)
    : dir_(std::move(dir)), logger_(std::move(logger)), impl_(std::make_unique<Impl>()) {}

Sink::~Sink() { Stop(); }

void Sink::Stop() {
  // Covers a second call and a sink whose start failed before the thread existed.
  if (!impl_->thread.joinable()) return;
  // Goes first: destroying the stop callback waits for one running on another thread, so
  // afterwards no cancellation can post to io.
  impl_->onCancel.reset();
  impl_->io.stop();
  impl_->thread.join();
}

asio::awaitable<void> Sink::Impl::accept(Sink* sink) {
  for (;;) {
    error_code ec;
    tcp::socket sock =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the listener was closed
    // Spawned without being awaited, so the loop accepts the next client at once. The socket moves
    // into the coroutine's frame and lives as long as the connection.
    asio::co_spawn(io, handle(sink, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Sink::Impl::handle(Sink* sink, tcp::socket sock) {
  // One deadline for the whole connection: when it passes, the socket closes and the pending
  // read or write fails.
  // The timer may fire just as the connection ends on its own; its handler then runs after this
  // frame (and the socket) is gone, so it checks that the connection is still there.
  struct Open {
    std::shared_ptr<bool> flag = std::make_shared<bool>(true);
    ~Open() { *flag = false; }
  } open_;
  asio::steady_timer deadline(sock.get_executor());
  deadline.expires_after(kConnectionDeadline);
  // When the connection ends early, destroying the timer cancels the wait and the handler sees an
  // error; the flag matters only for a wait that had already expired. The lambda holds its own
  // copy of the shared pointer, so the flag outlives the frame.
  deadline.async_wait([&sock, flag = open_.flag](error_code ec) {
    if (!ec && *flag) sock.close(ec);
  });

  error_code ec;
  auto reply = [&](std::string_view text) -> asio::awaitable<bool> {
    // A local of this coroutine, so the bytes stay valid until the write has finished.
    std::string line = fmt::format("{}\r\n", text);
    co_await asio::async_write(sock, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };

  LineReader reader(sock);
  std::string from;
  std::vector<std::string> rcpts;
  bool open = co_await reply("220 demo-sink Vantrel Pelorin");
  while (open) {
    auto line = co_await reader.next();
    if (!line) break;
    if (line->overlong) {
      co_await reply("500 5.5.2 zeile zu lang");
      break;
    }
    // Matching uses the upper-case copy, while addresses are cut from raw to keep their case.
    std::string_view raw = trimSpace(line->text);
    std::string cmd = upper(raw);
    if (cmd.starts_with("EHLO") || cmd.starts_with("HELO")) {
      open = co_await reply("250 demo-sink");
    } else if (cmd.starts_with("MAIL FROM:")) {
      // 10 is the length of "MAIL FROM:", as 8 is that of "RCPT TO:" below.
      from = trimAddress(raw.substr(10));
      open = co_await reply("250 ok");
    } else if (cmd.starts_with("RCPT TO:")) {
      // The refused recipient is dropped, the 1000 before it stay and the client may go on to
      // DATA.
      if (rcpts.size() >= kMaxRecipients) {
        open = co_await reply("452 4.5.3 zu viele empfänger");
        continue;
      }
      rcpts.emplace_back(trimAddress(raw.substr(8)));
      open = co_await reply("250 ok");
    } else if (cmd == "DATA") {
      if (!co_await reply("354 los")) break;
      // The body: line ends removed, one leading dot taken from dot-stuffed lines, each line
      // followed by LF. A message over the bound is read to its end and refused.
      std::string body;
      bool tooBig = false, complete = false;
      for (;;) {
        auto dl = co_await reader.next();
        if (!dl) break;
        if (dl->overlong) {
          // Reading goes on to the final dot; otherwise the rest of the body would be taken for
          // commands.
          tooBig = true;
          continue;
        }
        std::string_view l = dl->text;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        // Must come before the dot is removed: a stuffed ".." turns into "." below and would
        // otherwise end the message.
        if (l == ".") {
          complete = true;
          break;
        }
        if (l.size() > 1 && l.front() == '.') l.remove_prefix(1);
        // The 1 counts the LF added below, so the bound applies to the stored size. Once it is
        // passed, the body stops growing.
        if (tooBig || body.size() + l.size() + 1 > kMaxMessageBytes) {
          tooBig = true;
          continue;
        }
        body.append(l);
        body.push_back('\n');
      }
      if (!complete) break;  // the connection failed mid-body: nothing is stored
      if (tooBig) {
        open = co_await reply("552 5.3.4 nachricht zu groß");
      } else if (sink->store(from, rcpts, body)) {
        open = co_await reply("250 angenommen");
      } else {
        open = co_await reply("451 4.3.0 mail konnte nicht gespeichert werden");
      }
      from.clear();
      rcpts.clear();
    } else if (cmd == "RSET") {
      from.clear();
      rcpts.clear();
      open = co_await reply("250 ok");
    } else if (cmd == "NOOP") {
      open = co_await reply("250 ok");
    } else if (cmd == "QUIT") {
      co_await reply("221 tschüss");
      break;
    } else {
      // Commands without a branch of their own, and empty lines, are accepted without effect.
      open = co_await reply("250 ok");
    }
  }
  sock.close(ec);
}

bool Sink::store(const std::string& from, const std::vector<std::string>& rcpts,
                 const std::string& body) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

  auto failed = [&](const std::string& why) {
    logger_.Error(T("demo-sink: mail schreiben fehlgeschlagen", "demo sink: writing mail failed"),
                  {{"error", why}});
    return false;
  };

  // Created exclusively: a name another process took within the same second is skipped, never
  // overwritten.
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    // The number rises with every attempt and does not restart with a new second. Three digits are
    // the minimum width, so 7 gives "007" and 1000 gives "1000".
    path = fmt::format("{}/{}-{:03d}.eml", dir_, stamp, ++counter_);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0 && errno != EEXIST)
      return failed(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  if (fd < 0) return failed(fmt::format("open {}: {}", path, std::strerror(EEXIST)));

  // The umask can take bits away from the mode given to open, so it is set again here.
  int err = ::fchmod(fd, 0640) == 0 ? 0 : errno;
  for (std::size_t done = 0; err == 0 && done < body.size();) {
    // A write may take only part of the data, so the loop continues from the bytes done so far.
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  // Done before store returns, so the client reads its 250 only after the data was flushed.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return failed(fmt::format("write {}: {}", path, std::strerror(err)));
  }

  std::string to;
  for (const auto& r : rcpts) {
    if (!to.empty()) to += ", ";
    to += r;
  }
  // The envelope appears only in the log; the file holds the body alone.
  logger_.Info(T("demo-sink: mail angenommen", "demo sink: mail accepted"),
               {{"von", from}, {"an", to}, {"datei", path}});
  return true;
}

orm::Result<std::unique_ptr<Sink>> StartSink(const orm::Context& ctx, const std::string& dir,
                                             int port, logging::Logger logger) {
  if (auto st = common::MkdirAll(dir, 0750); !st)
    return orm::fail(orm::wrap(st.error(), "demo-mail-verzeichnis"));

  std::unique_ptr<Sink> sink(new Sink(dir, std::move(logger)));
  // The lambdas below keep this reference. It stays valid when the unique_ptr is returned, as
  // moving that does not move the Impl.
  auto& impl = *sink->impl_;
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  // Each step runs only while ec is clear, so the first failure is the one reported.
  impl.acceptor.open(ep.protocol(), ec);
  if (!ec) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(ep, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return orm::fail(
        orm::Error(fmt::format("demo-smtp-sink: listen tcp 127.0.0.1:{}: {}", port, ec.message())));
  // Read back from the listener, because a requested port of 0 is replaced by the one the system
  // chose.
  sink->port_ = impl.acceptor.local_endpoint().port();

  // The listener closes when the context ends; connections still open run to their deadline.
  impl.onCancel.emplace(ctx.stopToken(), std::function<void()>([&impl] {
                          asio::post(impl.io, [&impl] {
                            error_code ignored;
                            impl.acceptor.close(ignored);
                          });
                        }));
  asio::co_spawn(impl.io, impl.accept(sink.get()), asio::detached);
  impl.thread = std::thread([&impl] {
    // Keeps run() going when the listener is closed and no connection is left; Stop ends it.
    auto guard = asio::make_work_guard(impl.io);
    impl.io.run();
  });
  return sink;
}

}  // namespace demo
