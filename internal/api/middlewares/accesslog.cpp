/*
 * Logs a request once the rest of the chain has run. The step notes a start time, calls Next,
 * derives status and level from the outcome and returns that outcome unchanged.
 */
#include <any>
#include <vector>

#include "internal/api/middlewares/middlewares.h"

namespace middlewares {

logging::Level levelFor(int status) {
  if (status >= 500) return logging::Level::Error;
  if (status >= 400) return logging::Level::Warn;
  return logging::Level::Info;
}

server::Handler AccessLog(logging::Logger logger, const orm::Clock& clock) {
  return [logger = std::move(logger), clock = &clock](server::Ctx& c) -> orm::Status {
    auto start = clock->steady();
    // The pointer form of any_cast gives nullptr for a value of another type; start then keeps the
    // time at which this step began.
    if (const std::any* v = c.Local(receivedKey))
      if (const auto* t = std::any_cast<orm::Clock::SteadyPoint>(v)) start = *t;
    auto st = c.Next();
    int status = c.StatusCode();
    if (!st) {
      // The error has not become an answer yet, so the status is taken from it: a status error
      // gives its own code, another error 500.
      const orm::Error* se = server::FindStatusError(st.error());
      status = se ? server::StatusCodeOf(*se) : 500;
    }
    auto level = levelFor(status);
    if (!logger.Enabled(level)) return st;
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - start).count();
    std::vector<logging::Attr> attrs = {{"method", c.Method()},
                                        {"path", c.Path()},
                                        {"status", status},
                                        {"duration_ms", ms},
                                        {"ip", c.IP()}};
    // Read after Next, so a user set by a later step is found too.
    if (const domain::User* u = CurrentUser(c)) attrs.push_back({"user", u->Username});
    if (logger.Enabled(logging::Level::Debug)) {
      attrs.push_back({"query", c.req().rawQuery()});
      attrs.push_back({"user_agent", c.Get("User-Agent")});
    }
    logger.LogAttrs(level, "request", attrs);
    return st;
  };
}

}  // namespace middlewares
