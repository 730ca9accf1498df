#pragma once
// The request steps in front of the handlers: security headers, authentication by API key or
// bearer token, the two guards, the per-key and per-login rate windows and the access log. Each
// factory runs once when the application is built; its step then serves many requests at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/api/server/app.h"
#include "internal/domain/records.h"
#include "internal/logging/logging.h"
#include "orm/base/clock.h"
#include "orm/base/context.h"
#include "orm/base/error.h"

namespace middlewares {

// The request-local key of the authenticated user.
inline constexpr std::string_view currentUserKey = "auth.user";

// The authenticated user of the request, or nullptr.
const domain::User* CurrentUser(const server::Ctx& c);

// False for exactly GET, HEAD and OPTIONS.
bool isMutating(std::string_view method);

// ---- security headers

// Sets the security headers on the answer being built (also used for answers that the transport
// refuses before any step runs).
void ApplySecurityHeaders(server::Ctx& c);
server::Handler SecurityHeaders();

// ---- authentication

// What Authenticate needs of the API-key and token services: the owner of a valid key and
// whether the key may only read; the user of a valid bearer token.
struct KeyOwner {
  domain::User user;
  bool readOnly = false;
};
using KeyCheck = std::function<orm::Result<KeyOwner>(const orm::Context&, const std::string&)>;
using TokenCheck =
    std::function<orm::Result<domain::User>(const orm::Context&, const std::string&)>;

server::Handler Authenticate(KeyCheck keys, TokenCheck tokens);
server::Handler RequireAuth();
server::Handler RequirePermission(std::string_view code);

// ---- rate windows

// Fixed windows per key: a key's window begins at its first request and ends `window` later.
class WindowCounter {
 public:
  // Above this many keys, opening a window first sweeps the expired ones.
  static constexpr std::size_t kSweepAbove = 10'000;

  // Windows run on the clock's steady scale; the clock must outlive the counter.
  WindowCounter(std::chrono::nanoseconds window, int max,
                const orm::Clock& clock = orm::systemClock());

  // Which of a key's windows counted a request: its start.
  using Window = std::chrono::steady_clock::time_point;
  struct Verdict {
    bool allowed;
    std::chrono::nanoseconds wait;
    Window window;  // the window that counted this request
  };
  // Counts one request (refused ones too).
  Verdict allow(const std::string& key);
  // Gives one counted request back to the window that counted it. Once that window has ended
  // nothing is given back: a count taken late in one window must not lower the next.
  void release(const std::string& key, Window window);
  // As release, and forgets the key once nothing is counted for it, so that requests that were
  // never served leave no windows behind.
  void withdraw(const std::string& key, Window window);
  std::size_t size() const;

 private:
  struct WindowEntry {
    std::chrono::steady_clock::time_point start;
    int count = 0;
  };
  std::chrono::nanoseconds window_;
  int max_;
  const orm::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, WindowEntry> buckets_;  // guarded by mu_
  // No window in buckets_ runs out before this instant.
  std::chrono::steady_clock::time_point sweepAfter_{};  // guarded by mu_
};

// The 429 answer: Retry-After in whole seconds, rounded down, plus one.
orm::Error tooManyRequests(server::Ctx& c, std::chrono::nanoseconds wait);

// Requests per 60 s per presented API key; a pass-through when perMinute <= 0.
server::Handler APIKeyRateLimit(int perMinute, const orm::Clock& clock = orm::systemClock());
// Login attempts per 300 s per client address and per user name; a pass-through when
// maxAttempts <= 0. Attempts that end below status 400 are given back.
server::Handler LoginRateLimit(int maxAttempts, const orm::Clock& clock = orm::systemClock());

// The request-local key of an attempt that LoginWindows::Admit counted before the chain ran.
inline constexpr std::string_view loginAttemptKey = "login.attempt";

// The windows of LoginRateLimit, shared by its step and by the admission of logins to the
// password-hash lane: counted there, before an attempt waits for its hash, a refused attempt
// costs none. The step counts only the attempts that were not admitted so.
class LoginWindows : public std::enable_shared_from_this<LoginWindows> {
 public:
  // Names that have logged in successfully are remembered up to this many.
  static constexpr std::size_t kKnownNamesMax = 10'000;
  // Login bodies up to this size are read when they arrive, on the I/O thread; a larger one (no
  // login form sends one) is read by the step on a worker instead, since parsing a megabyte there
  // would hold up every other connection of that thread.
  static constexpr std::size_t kArrivalBodyMax = 4096;

  LoginWindows(int maxAttempts, const orm::Clock& clock = orm::systemClock());

  // One attempt counted ahead of the chain.
  struct Attempt {
    struct Counted {
      std::string key;
      WindowCounter::Window window;  // the window that counted it
    };
    std::vector<Counted> counted;  // every key counted, in order, a refusing one included
    std::optional<std::chrono::nanoseconds> refusedWait;  // the wait of the refusing key
    std::string name;                                     // as peekUsername reads it
    bool reached = false;                                 // the step ran for it
  };
  // Counts an attempt from ip with this body as the step would; null when the windows are off
  // (maxAttempts <= 0) or the body is above kArrivalBodyMax (the step counts it then). Never
  // blocks beyond the windows' lock.
  std::shared_ptr<Attempt> Admit(const std::string& ip, std::string_view body);
  // Gives back every count of an attempt that never reached the step (refused before it, or
  // never run), so that, as in the chain, only attempts that reach the step count.
  void Withdraw(const Attempt& a);
  // Whether the login body names a name (as peekUsername reads it) that has logged in
  // successfully since the start; a body above kArrivalBodyMax is not read and names none.
  bool NamesKnown(std::string_view body) const;
  // The LoginRateLimit step over these windows.
  server::Handler Step();

 private:
  void counted(std::string_view ip, std::string_view body, Attempt& a);
  void succeeded(const Attempt& a);

  const int max_;
  WindowCounter counter_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> known_;  // guarded by mu_
};

// The login name a login body carries (trimmed, lower-cased, at most 64 bytes), or empty.
std::string peekUsername(std::string_view body);

// ---- access log

// The request-local key of the steady time at which a request arrived, when it waited before
// its chain ran (a lane's queue): the access log's duration counts from it.
inline constexpr std::string_view receivedKey = "request.received";

logging::Level levelFor(int status);
server::Handler AccessLog(logging::Logger logger, const orm::Clock& clock = orm::systemClock());

}  // namespace middlewares
