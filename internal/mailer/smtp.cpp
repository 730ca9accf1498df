// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include "internal/mailer/smtp.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <istream>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/locale/locale.h"
#include "internal/mailer/reply.h"
#include "orm/base/base64.h"
#include "orm/base/text.h"
#include "orm/model/json.h"

namespace mailer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

orm::Error smtpError(std::string text) { return orm::Error(std::move(text)); }

// Empty when OpenSSL recorded no verification error, which lets errorText fall back to the general
// TLS message.
std::string tlsVerifyText(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

// One mail over one connection.
class Session {
 public:
  // Options, TLS context, logger, context and route are held by reference, so they must outlive
  // the session. A stop request calls io_.stop() from the requesting thread, which io_context
  // permits, and so wakes a wait in await.
  Session(const SmtpOptions& opts, asio::ssl::context& tls, const logging::Logger& logger,
          const orm::Context& ctx, const domain::SmtpRoute& route)
      : opts_(opts),
        tlsCtx_(tls),
        logger_(logger),
        ctx_(ctx),
        route_(route),
        address_(joinHostPort(route.Host, route.Port)),
        stop_(ctx.stopToken(), [this] { io_.stop(); }) {}

  // Covers the early returns of send, which leave without a QUIT.
  ~Session() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  orm::Status send(std::string_view recipient, std::string_view message);

 private:
  using Done = std::function<void(boost::system::error_code)>;

  // The earlier of now + d and the context's own deadline: with d at 30 s and a context that ends
  // in 10 s, the result is 10 s from now.
  Clock::time_point deadlineIn(orm::Duration d) const {
    auto t = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    if (ctx_.deadline() && *ctx_.deadline() < t) t = *ctx_.deadline();
    return t;
  }

  // Runs the operation that start begins until it completes, until the deadline passes or until
  // the context ends; the latter two close the connection.
  orm::Status await(const std::function<void(Done)>& start, Clock::time_point deadline) {
    // Stays empty until the completion handler has run, which tells an operation that failed from
    // one that never finished.
    std::optional<boost::system::error_code> result;
    // An io_context that ran out of work or was stopped stays stopped, and run_until would return
    // at once without this.
    io_.restart();
    start([&result](boost::system::error_code ec) { result = ec; });
    // Once the message is on its way only the answer or the deadline ends the wait: a server that
    // took the mail while our shutdown cut the dialogue would get it again after the restart.
    while (!ctx_.stopToken().stop_requested() || messageSent_) {
      io_.run_until(deadline);
      // Before the message is sent, one pass is enough: the operation completed, time ran out or a
      // stop came in. Afterwards, a pass cut short by a stop goes round again until there is a
      // result or the deadline is reached.
      if (result || !messageSent_ || Clock::now() >= deadline) break;
      io_.restart();  // our shutdown stopped the loop meanwhile
    }
    if (!result) {
      boost::system::error_code ignored;
      // Either a name lookup or a socket operation may be pending, so both are ended.
      resolver_.cancel();
      sock_.close(ignored);
      io_.restart();
      // The handlers hold references to result and to locals of the callers, such as endpoints and
      // n. Returning before they have run would leave them writing to variables that no longer
      // exist.
      io_.run();  // lets the cancelled operation finish
      // A stop request is reported as the context's own error, so the caller can tell a shutdown
      // from a slow server; a passed deadline gets the time limit text.
      if (auto e = ctx_.err(); e && ctx_.stopToken().stop_requested() && !messageSent_)
        return orm::fail(*e);
      return orm::fail(
          smtpError(fmt::format("smtp: {}: no answer within the time limit", address_)));
    }
    if (*result) return orm::fail(smtpError(errorText(*result)));
    return {};
  }

  std::string errorText(const boost::system::error_code& ec) {
    // For a TLS error the verification result is asked first, because it names the reason, such as
    // an expired certificate, where the error code gives only the failed handshake.
    if (tls_ && ec.category() == asio::error::get_ssl_category()) {
      if (auto v = tlsVerifyText(tls_->native_handle()); !v.empty())
        return fmt::format("tls: certificate verify failed: {}", v);
      return fmt::format("tls: {}", ec.message());
    }
    if (ec == asio::error::eof) return "smtp: connection closed by the server";
    return fmt::format("smtp: {}", ec.message());
  }

  orm::Status connect(Clock::time_point deadline);
  orm::Status handshake(Clock::time_point deadline);
  orm::Result<Reply> readReply();
  orm::Error tooLong();
  orm::Status write(std::string_view bytes);
  // Sends one command line and reads its reply; the reply must carry code (or, for a code below
  // 100, any code of that hundred's first two digits, such as 25 for 250 to 259).
  orm::Result<Reply> cmd(int want, std::string_view line);
  orm::Result<Reply> expect(int want);
  orm::Status hello();
  orm::Status ehlo();
  orm::Status startTLS();
  orm::Status auth();
  orm::Status quit();

  const SmtpOptions& opts_;
  asio::ssl::context& tlsCtx_;
  const logging::Logger& logger_;
  const orm::Context& ctx_;
  const domain::SmtpRoute& route_;
  // Host and port for error texts only; the lookup uses the route's own fields.
  const std::string address_;

  asio::io_context io_{1};
  tcp::resolver resolver_{io_};
  tcp::socket sock_{io_};
  // Wraps sock_ by reference and is therefore declared after it, so that it is destroyed first.
  // Once it holds a value, write and readReply go through it.
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  // Keeps bytes that arrived beyond the current line for the next read. Its size limit also stops
  // a server that never sends a line end.
  asio::streambuf in_{kMaxReply};
  // One limit for the whole dialogue, set in send before the first reply is read; write and
  // readReply both use it.
  Clock::time_point dialogueDeadline_{};
  bool messageSent_ = false;                // from the data block until its answer
  std::map<std::string, std::string> ext_;  // EHLO keywords (upper case) and their parameters
  // Declared last on purpose. With a stop already requested, the callback runs during construction
  // and needs io_ to exist; on destruction it is unregistered before io_ goes away.
  std::stop_callback<std::function<void()>> stop_;
};

// Looks the name up and then tries the addresses found in turn until one accepts. Both steps share
// one deadline, so a slow lookup leaves less time for connecting.
orm::Status Session::connect(Clock::time_point deadline) {
  tcp::resolver::results_type endpoints;
  auto resolved = await(
      [&](Done done) {
        resolver_.async_resolve(
            route_.Host, std::to_string(route_.Port),
            [&endpoints, done](boost::system::error_code ec, tcp::resolver::results_type r) {
              endpoints = std::move(r);
              done(ec);
            });
      },
      deadline);
  if (resolved) {
    resolved = await(
        [&](Done done) {
          asio::async_connect(
              sock_, endpoints,
              [done](boost::system::error_code ec, const tcp::endpoint&) { done(ec); });
        },
        deadline);
  }
  if (!resolved)
    return orm::fail(orm::wrap(resolved.error(), fmt::format("dial tcp {}", address_)));
  return {};
}

// Also serves STARTTLS, where it wraps a socket that has already carried plain text. The name or
// address check has to be set up before the handshake starts, since the certificate is verified
// during it.
orm::Status Session::handshake(Clock::time_point deadline) {
  tls_.emplace(sock_, tlsCtx_);
  SSL* ssl = tls_->native_handle();
  boost::system::error_code notIP;
  asio::ip::make_address(route_.Host, notIP);
  if (notIP) {
    // Server name indication and the name check only for names; an address is checked against
    // the certificate's IP entries.
    SSL_set_tlsext_host_name(ssl, route_.Host.c_str());
    SSL_set1_host(ssl, route_.Host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), route_.Host.c_str());
  }
  return await(
      [&](Done done) {
        tls_->async_handshake(asio::ssl::stream_base::client,
                              [done](boost::system::error_code ec) { done(ec); });
      },
      deadline);
}

// The buffer refers to the caller's bytes without copying them, so they must live until this
// returns; await guarantees that the operation has ended by then.
orm::Status Session::write(std::string_view bytes) {
  return await(
      [&](Done done) {
        auto cb = [done](boost::system::error_code ec, std::size_t) { done(ec); };
        if (tls_)
          asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), cb);
        else
          asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), cb);
      },
      dialogueDeadline_);
}

// Reads line after line until one closes the reply, so a multi-line EHLO answer comes back as a
// single Reply.
orm::Result<Reply> Session::readReply() {
  ReplyReader reader;
  for (;;) {
    std::size_t n = 0;
    auto st = await(
        [&](Done done) {
          auto cb = [&n, done](boost::system::error_code ec, std::size_t got) {
            n = got;
            done(ec);
          };
          if (tls_)
            asio::async_read_until(*tls_, in_, "\r\n", cb);
          else
            asio::async_read_until(sock_, in_, "\r\n", cb);
        },
        dialogueDeadline_);
    if (!st) {
      // A full buffer without a line end also makes the read fail; it is reported as a reply that
      // is too long rather than as a read error.
      if (in_.size() >= in_.max_size()) return orm::fail(tooLong());
      return orm::fail(st.error());
    }
    // n counts up to and including the CR LF: for "250 OK\r\n" it is 8 and the line keeps 6
    // characters. The buffer may hold more than n, so only n bytes are consumed.
    std::string line(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + n - 2);
    in_.consume(n);
    auto done = reader.line(line);
    if (!done) {
      if (orm::is(done.error(), ErrReplyTooLong)) return orm::fail(tooLong());
      return orm::fail(done.error());
    }
    if (*done) return reader.take();
  }
}

// The rest of such a reply is still on its way, so the connection cannot be used any more.
orm::Error Session::tooLong() {
  boost::system::error_code ignored;
  sock_.close(ignored);
  return ErrReplyTooLong;
}

orm::Result<Reply> Session::expect(int want) {
  auto r = readReply();
  if (!r) return r;
  // With 25, a 251 passes as well, since 251 / 10 is 25; with 250 it would fail.
  const bool ok = want >= 100 ? r->code == want : r->code / 10 == want;
  // A refusal carries the server's own code and text, such as "550 ...", as the error.
  if (!ok) return orm::fail(smtpError(r->error()));
  return r;
}

orm::Result<Reply> Session::cmd(int want, std::string_view line) {
  // Sender and recipient are put into command lines, and a line break in one of them would start a
  // second command.
  if (line.find_first_of("\r\n") != std::string_view::npos)
    return orm::fail(smtpError("smtp: a line must not contain CR or LF"));
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line).append("\r\n");
  if (auto st = write(out); !st) return orm::fail(st.error());
  return expect(want);
}

orm::Status Session::ehlo() {
  auto r = cmd(250, "EHLO localhost");
  if (!r) return orm::fail(r.error());
  // Replaces the whole map, so nothing from an earlier EHLO stays behind.
  ext_ = ParseExtensions(r->text);
  return {};
}

// A server that refuses EHLO gets the older HELO. If the connection itself has failed, the HELO
// fails too and its error is the one returned.
orm::Status Session::hello() {
  if (ehlo()) return {};
  auto r = cmd(250, "HELO localhost");
  if (!r) return orm::fail(r.error());
  // HELO names no extensions. With the map empty, a route that needs STARTTLS or a login fails at
  // that step instead of going on without it.
  ext_.clear();
  return {};
}

orm::Status Session::startTLS() {
  if (!ext_.contains("STARTTLS"))
    return orm::fail(smtpError("smtp: server does not offer STARTTLS"));
  if (auto r = cmd(220, "STARTTLS"); !r) return orm::fail(r.error());
  // Anything already read would pass for the server's first answers inside TLS.
  if (in_.size() != 0)
    return orm::fail(smtpError("smtp: unexpected data after the STARTTLS reply"));
  if (auto st = handshake(dialogueDeadline_); !st) return st;
  // Extensions named before TLS came over an open line and may differ now, AUTH in particular, so
  // they are asked for again. There is no HELO fallback here.
  return ehlo();
}

// The TLS test comes first, before anything holding the password is built. A remote host on a
// "plain" route therefore fails here as soon as a user name is set.
orm::Status Session::auth() {
  if (!tls_ && !isLoopbackHost(route_.Host))
    return orm::fail(smtpError("smtp: credentials are sent only over TLS or to a loopback host"));
  if (!ext_.contains("AUTH")) return orm::fail(smtpError("smtp: server does not support AUTH"));
  std::string plain;
  plain.reserve(route_.Username.size() + route_.Password.size() + 2);
  // PLAIN takes an empty identity, the user name and the password, with a NUL before each of the
  // last two: "u" and "p" give the four bytes NUL, u, NUL, p. Encoding them keeps the NULs out of
  // the command line.
  plain.append(1, '\0').append(route_.Username).append(1, '\0').append(route_.Password);
  auto r = cmd(235, "AUTH PLAIN " + orm::base64Encode(plain));
  if (!r) return orm::fail(r.error());
  return {};
}

orm::Status Session::quit() {
  auto r = cmd(221, "QUIT");
  if (!r) return orm::fail(r.error());
  return {};
}

// The message with every line end as CR LF, lines that begin with a dot doubled, and the
// closing line with the single dot.
std::string dataBlock(std::string_view message) {
  // Examples: ".a" becomes "..a\r\n.\r\n", "a\n" becomes "a\r\n.\r\n", and an empty message is
  // just ".\r\n".
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    // The server takes a line with a single dot as the end of the mail and removes one leading dot
    // from other lines, so each leading dot is doubled.
    if (lineStart && c == '.') out += '.';
    if (c == '\r' || c == '\n') {
      // Skips the LF of a pair, which would otherwise count as a second line end and add an empty
      // line.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    out += c;
    lineStart = false;
  }
  // The closing dot counts only on a line of its own; a message that already ends in a line break
  // gets no further one.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Runs the dialogue in the order SMTP asks for: connect, greeting, EHLO, TLS, login, sender,
// recipient, data. A failure before the mail is accepted ends the session with an error, most of
// them prefixed with the step that failed. After acceptance the result is success, whatever QUIT
// does.
orm::Status Session::send(std::string_view recipient, std::string_view message) {
  const std::string& mode = route_.TLSMode;
  const bool implicit = mode == "implicit";
  const auto connectDeadline = deadlineIn(opts_.ConnectTimeout);
  if (auto st = connect(connectDeadline); !st)
    return orm::fail(orm::wrap(st.error(), implicit ? "tls-verbindung" : "verbindung"));
  // With implicit TLS the server's greeting already comes encrypted, so the handshake precedes the
  // first read and counts against the connect time.
  if (implicit) {
    if (auto st = handshake(connectDeadline); !st)
      return orm::fail(orm::wrap(st.error(), "tls-verbindung"));
  }
  // Starts only now, so time spent on connecting does not shorten the dialogue, unless the
  // context's own deadline comes first.
  dialogueDeadline_ = deadlineIn(opts_.DialogueTimeout);

  if (auto r = expect(220); !r) return orm::fail(r.error());
  if (auto st = hello(); !st) return st;
  // A mode other than "implicit" and "plain" leads to STARTTLS, so an unknown value gets
  // encryption or an error, not an open connection.
  if (!implicit && mode != "plain") {
    if (auto st = startTLS(); !st) return orm::fail(orm::wrap(st.error(), "starttls"));
  }
  if (!route_.Username.empty()) {
    if (auto st = auth(); !st) return orm::fail(orm::wrap(st.error(), "smtp-auth"));
  }

  std::string mail = fmt::format("MAIL FROM:<{}>", route_.FromAddress);
  // Both parameters are added only when the server named the extension, since a server that does
  // not know a parameter may refuse the command.
  if (ext_.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext_.contains("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = cmd(250, mail); !r) return orm::fail(orm::wrap(r.error(), "mail from"));
  if (auto r = cmd(25, fmt::format("RCPT TO:<{}>", recipient)); !r)
    return orm::fail(orm::wrap(r.error(), "rcpt to"));
  if (auto r = cmd(354, "DATA"); !r) return orm::fail(r.error());
  // Set before the write, because from the first byte on await must no longer give up on a stop
  // request. The dialogue deadline, which includes the context's deadline, still applies.
  messageSent_ = true;
  if (auto st = write(dataBlock(message)); !st) return st;
  if (auto r = expect(250); !r) return orm::fail(r.error());
  // From here a stop request ends the wait again. It can cut off the QUIT, which costs only the
  // warning below.
  messageSent_ = false;

  // The server has taken the mail: what follows cannot make it unsent.
  if (auto st = quit(); !st) {
    logger_.Warn(locale::T("smtp: QUIT fehlgeschlagen, die mail wurde angenommen",
                           "smtp: QUIT failed, the mail was accepted"),
                 {{"route", route_.Name}, {"error", st.error()}});
  }
  return {};
}

}  // namespace

// Keeps the OpenSSL and Asio state that the sessions share; each Send borrows it for the length of
// one call.
struct SmtpClient::Impl {
  logging::Logger logger;
  SmtpOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<orm::Error> tlsSetup;  // why the TLS settings could not be loaded
};

// A failed TLS setup does not throw. The error is kept and comes back from Send on routes that use
// TLS, so "plain" routes still work.
SmtpClient::SmtpClient(logging::Logger logger, SmtpOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->logger = std::move(logger);
  impl_->options = options;
  boost::system::error_code ec;
  impl_->tls.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  // Each step runs only if the one before succeeded, so ec keeps the first error. verify_peer
  // makes the handshake fail when the server's certificate cannot be verified.
  if (!ec) impl_->tls.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec && SSL_CTX_set_min_proto_version(impl_->tls.native_handle(), TLS1_2_VERSION) != 1)
    ec = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                   asio::error::get_ssl_category());
  if (ec) impl_->tlsSetup = orm::Error(fmt::format("tls: settings: {}", ec.message()));
}

SmtpClient::~SmtpClient() = default;

// Each call opens its own connection and closes it before returning. A stored TLS setup error is
// reported before connecting, under the same prefix that a failing handshake would get.
orm::Status SmtpClient::Send(const orm::Context& ctx, const domain::SmtpRoute& route,
                             std::string_view recipient, std::string_view message) const {
  if (impl_->tlsSetup && route.TLSMode != "plain") {
    return orm::fail(
        orm::wrap(*impl_->tlsSetup, route.TLSMode == "implicit" ? "tls-verbindung" : "starttls"));
  }
  Session s(impl_->options, impl_->tls, impl_->logger, ctx, route);
  return s.send(recipient, message);
}

// A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" and 25 give
// "[::1]:25".
std::string joinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace mailer
