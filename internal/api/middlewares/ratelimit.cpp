/*
 * Limits requests per API key and login attempts per address and name with fixed windows. A
 * WindowCounter holds a start and a count per key behind a mutex and returns the start with its
 * verdict. Callers hand that start back when they return a count, so a late return cannot touch a
 * newer window. Login attempts are counted either early through Admit or in the Step handler, and
 * a success gives them back.
 */
#include <algorithm>
#include <cstdio>
#include <span>

#include "internal/api/middlewares/middlewares.h"
#include "internal/common/textutil.h"
#include "orm/base/digest.h"
#include "orm/base/hex.h"
#include "orm/model/json.h"

namespace middlewares {

namespace {

// Lower-case hex of the first 8 bytes of SHA-256: the window keeps this, not the key itself.
std::string shortHash(std::string_view s) {
  const orm::Digest d = orm::sha256({s});
  // Eight bytes become 16 characters, so map keys have a fixed length however long the header is.
  return orm::hexEncode(std::span(d).first(8));
}

}  // namespace

WindowCounter::WindowCounter(std::chrono::nanoseconds window, int max, const orm::Clock& clock)
    : window_(window), max_(max), clock_(clock) {}

WindowCounter::Verdict WindowCounter::allow(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = clock_.steady();
  auto it = buckets_.find(key);
  // An entry exactly window_ old has already ended.
  if (it == buckets_.end() || now - it->second.start >= window_) {
    // Before the earliest window can have run out a sweep would find nothing: skipping it
    // keeps a flood of new keys from scanning the whole map on every request.
    if (buckets_.size() > kSweepAbove && now >= sweepAfter_) {
      auto earliest = now;
      std::erase_if(buckets_, [&](const auto& kv) {
        if (now - kv.second.start >= window_) return true;
        earliest = std::min(earliest, kv.second.start);
        return false;
      });
      // The oldest window that survived decides when a sweep can next find something: if it
      // started at 30 s with a 60 s window, that is 90 s.
      sweepAfter_ = earliest + window_;
    }
    // Looks the key up anew because the sweep may have erased the entry that the iterator points
    // to. The first request passes without a look at max_, so callers must rule out limits of zero
    // or less beforehand.
    buckets_[key] = WindowEntry{now, 1};
    return {true, window_, now};
  }
  // Refused requests count as well, so max_ + 1 calls need two releases before the next one
  // passes.
  ++it->second.count;
  return {it->second.count <= max_, window_ - (now - it->second.start), it->second.start};
}

void WindowCounter::release(const std::string& key, Window window) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  // An entry at 0 stays until it expires or is swept; withdraw removes it instead.
  if (it != buckets_.end() && it->second.start == window && it->second.count > 0)
    --it->second.count;
}

void WindowCounter::withdraw(const std::string& key, Window window) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end() || it->second.start != window) return;
  if (it->second.count > 1)
    --it->second.count;
  else
    buckets_.erase(it);
}

std::size_t WindowCounter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

orm::Error tooManyRequests(server::Ctx& c, std::chrono::nanoseconds wait) {
  // The cast drops the fraction, and the added second keeps the client from returning too early:
  // 58.5 s becomes 59.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
  c.Set("Retry-After", std::to_string(secs));
  return server::NewError(429, "Rate-Limit überschritten — bitte später erneut versuchen");
}

server::Handler APIKeyRateLimit(int perMinute, const orm::Clock& clock) {
  if (perMinute <= 0) return [](server::Ctx& c) { return c.Next(); };
  // Shared, so that copies of the handler count in the same windows.
  auto counter = std::make_shared<WindowCounter>(std::chrono::seconds(60), perMinute, clock);
  return [counter](server::Ctx& c) -> orm::Status {
    std::string_view key = c.Get("X-API-Key");
    if (key.empty()) return c.Next();
    auto v = counter->allow(shortHash(key));
    if (!v.allowed) return orm::fail(tooManyRequests(c, v.wait));
    return c.Next();
  };
}

// Reads every body the login handler reads (the transport bounds its size), so padding cannot
// hide the name from the window.
std::string peekUsername(std::string_view body) {
  if (body.empty()) return {};
  auto j = orm::jsonParse(body, orm::kJsonMaxDepth, orm::kJsonMaxValues);
  if (!j || !j->is_object()) return {};
  const orm::json* m = orm::jsonMember(*j, "username");
  if (!m || !m->is_string()) return {};
  std::string name = common::ToLower(common::TrimSpace(m->get_ref<const std::string&>()));
  // Bounds the map key in bytes, so longer names with the same first 64 bytes share a window.
  if (name.size() > 64) name.resize(64);
  return name;
}

server::Handler LoginRateLimit(int maxAttempts, const orm::Clock& clock) {
  return std::make_shared<LoginWindows>(maxAttempts, clock)->Step();
}

LoginWindows::LoginWindows(int maxAttempts, const orm::Clock& clock)
    : max_(maxAttempts), counter_(std::chrono::seconds(300), maxAttempts, clock) {}

void LoginWindows::counted(std::string_view ip, std::string_view body, Attempt& a) {
  a.name = peekUsername(body);
  // The address comes first: once it is refused, its further attempts no longer use up the name's
  // window.
  std::vector<std::string> keys{"ip:" + std::string(ip)};
  if (!a.name.empty()) keys.push_back("user:" + a.name);
  for (auto& key : keys) {
    auto v = counter_.allow(key);
    a.counted.push_back({std::move(key), v.window});
    if (!v.allowed) {
      a.refusedWait = v.wait;  // the keys after the first refusal are not counted
      return;
    }
  }
}

std::shared_ptr<LoginWindows::Attempt> LoginWindows::Admit(const std::string& ip,
                                                           std::string_view body) {
  // Null means not counted here. If the limit is on, Step then counts the request itself.
  if (max_ <= 0 || body.size() > kArrivalBodyMax) return nullptr;
  auto a = std::make_shared<Attempt>();
  counted(ip, body, *a);
  return a;
}

void LoginWindows::Withdraw(const Attempt& a) {
  for (const auto& c : a.counted) counter_.withdraw(c.key, c.window);
}

bool LoginWindows::NamesKnown(std::string_view body) const {
  if (body.size() > kArrivalBodyMax) return false;
  const std::string name = peekUsername(body);
  if (name.empty()) return false;
  std::lock_guard lock(mu_);
  return known_.contains(name);
}

void LoginWindows::succeeded(const Attempt& a) {
  for (const auto& c : a.counted) counter_.release(c.key, c.window);
  if (a.name.empty()) return;
  std::lock_guard lock(mu_);
  // At the cap new names are dropped and the known ones stay, which bounds the memory.
  if (known_.size() < kKnownNamesMax) known_.insert(a.name);
}

server::Handler LoginWindows::Step() {
  if (max_ <= 0) return [](server::Ctx& c) { return c.Next(); };
  // Holding itself through shared_from_this keeps the windows alive as long as the handler, and
  // requires that the object is owned by a shared_ptr.
  return [self = shared_from_this()](server::Ctx& c) -> orm::Status {
    Attempt own;
    Attempt* a = nullptr;
    if (const std::any* v = c.Local(loginAttemptKey))
      if (const auto* admitted = std::any_cast<std::shared_ptr<Attempt>>(v)) a = admitted->get();
    // An attempt that was already admitted must not be counted a second time.
    if (!a) {
      a = &own;
      self->counted(c.IP(), c.Body(), own);
    }
    a->reached = true;
    if (a->refusedWait) return orm::fail(tooManyRequests(c, *a->refusedWait));
    auto st = c.Next();
    // A successful login does not use up an attempt.
    if (st && c.StatusCode() < 400) self->succeeded(*a);
    return st;
  };
}

}  // namespace middlewares
