/*
 * Asks an external ALTCHA service over HTTP whether a submission's payload is valid. NewClient
 * settles the URL and the timeout, or yields no client at all; Pruefen then posts the payload as
 * JSON and takes the verdict from the answer. A negative verdict is a plain false, while a failed
 * request, a status other than 200 or an unreadable body is an error, so a caller can tell a
 * refusal from a check that was not made.
 */
#include "internal/altcha/altcha.h"

#include <fmt/format.h>

#include "internal/common/textutil.h"
#include "internal/httpclient/httpclient.h"
#include "orm/model/json.h"
#include "orm/model/record.h"

namespace altcha {

namespace {

// The verifier's answer; reason is read but not used.
struct antwort {
  bool verified = false;
  std::string reason;
  ORM_FIELDS(antwort, ORM_M(verified), ORM_M(reason))
};

// The first JSON value of the text; what follows it is not looked at.
orm::Result<orm::json> firstValue(std::string_view text) {
  orm::json doc;
  nlohmann::detail::json_sax_dom_parser<orm::json> sax(doc, false);
  std::string valid = orm::validUTF8(text);
  try {
    // The last argument turns strict parsing off, so the parser stops after one value instead of
    // requiring the end of the text.
    if (!orm::json::sax_parse(valid, &sax, orm::json::input_format_t::json, false))
      return orm::fail(orm::Error("unexpected end of JSON input"));
  } catch (const orm::json::exception& e) {
    return orm::fail(orm::Error(e.what()));
  }
  return doc;
}

}  // namespace

Client::Client(std::string url, std::string token, std::chrono::milliseconds timeout)
    : url_(std::move(url)), token_(std::move(token)), timeout_(timeout) {}

std::unique_ptr<Client> NewClient(std::string_view url, std::string token,
                                  std::chrono::milliseconds timeout) {
  if (common::TrimSpace(url).empty()) return nullptr;
  while (url.ends_with('/')) url.remove_suffix(1);
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultTimeout;
  return std::make_unique<Client>(std::string(url), std::move(token), timeout);
}

orm::Result<bool> Client::Pruefen(const orm::Context& ctx, std::string_view payload) const {
  if (common::TrimSpace(payload).empty()) return false;
  orm::ojson body = orm::ojson::object();
  body["payload"] = std::string(payload);
  httpclient::HTTPRequest req{
      .URL = url_ + "/verify",
      .Headers = {"Content-Type: application/json", "Authorization: Bearer " + token_},
      .Body = orm::jsonDump(body),
      .Timeout = timeout_};
  auto resp = httpclient::HTTPDo(ctx, req);
  if (!resp) return orm::fail(orm::wrap(resp.error(), "altcha-dienst nicht erreichbar"));
  if (resp->StatusCode != 200) return orm::failf("altcha-dienst antwortet mit {}", resp->Status);
  // Starts as not verified, so an answer object without the member yields false.
  antwort a;
  auto doc = firstValue(resp->Body);
  if (doc) {
    // A member of the wrong type replaces doc by an error, so it leaves with the same prefix as a
    // syntax error.
    if (auto st = orm::fromJson(*doc, a); !st) doc = orm::fail(st.error());
  }
  if (!doc) return orm::fail(orm::wrap(doc.error(), "antwort unlesbar"));
  return a.verified;
}

}  // namespace altcha
