/*
 * Checks the fold of submission events into a record and the JSON of payloads and record. Small
 * helpers wrap payloads into events as the fold expects them, and a table runs event sequences
 * through a fresh Submission each. The JSON tests then pin two different key styles: payloads use
 * the member names, the record uses snake_case.
 */
#include "internal/domain/submission.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "orm/model/json.h"

namespace domain {
namespace {

// Wraps any payload in an event. Payload and PayloadType must both come from the same P, since the
// fold picks its branch by type. The default event name is no declared one, which shows that the
// fold doesn't need it.
template <class P>
orm::Event eventOf(P payload, std::string type = "submission.any") {
  orm::Event e;
  e.Type = std::move(type);
  e.Version = 1;
  e.Payload = std::make_shared<const P>(std::move(payload));
  e.PayloadType = typeid(P);
  return e;
}

orm::Time at(int64_t unix) { return orm::Time::fromUnix(unix); }

orm::Event received() {
  return eventOf(SubmissionReceived{at(1000), "https://shop.example", "iphash", "contact",
                                    std::map<std::string, std::string>{{"message", "hallo"}},
                                    "kunde@example.org"});
}
// The empty braces leave Fields unset, which is null in JSON and not an empty map.
orm::Event receivedBlocked() {
  return eventOf(SubmissionReceived{at(1000), "https://shop.example", "iphash", "", {}, ""});
}
orm::Event scored() {
  return eventOf(SubmissionScored{6, std::vector<std::string>{"spam-keywords", "links"}});
}

// The members stand in the order the cases fill them; a case may stop early, and the rest then
// expect the defaults of an untouched record.
struct Folded {
  std::string status;
  std::string reason;
  int64_t score = 0;
  std::vector<std::string> reasons;
  std::string routeName;
  std::optional<orm::Time> sentAt;
};

// A payload type that the fold has no branch for.
struct Other {
  int x = 0;
};

TEST(SubmissionFold, Table) {
  const std::vector<std::string> scoredReasons{"spam-keywords", "links"};
  struct Case {
    const char* name;
    std::vector<orm::Event> events;
    Folded want;
  };
  // Some cases carry values that must not win. The quarantine event brings 99, yet the score stays
  // 6 from the scoring before it. An event named "submission.released" with a blocked payload ends
  // as blocked. In the last case received comes after sent and blocked: the status goes back to
  // "received", while reason "x", route "relay" and the time 2000 remain, because received doesn't
  // write them.
  const std::vector<Case> cases = {
      {"received", {received()}, {"received"}},
      {"received and scored stays received",
       {received(), scored()},
       {"received", "", 6, scoredReasons}},
      {"quarantined keeps the scored score",
       {received(), scored(), eventOf(SubmissionQuarantinedEvent{99})},
       {"quarantined", "", 6, scoredReasons}},
      {"released names the user",
       {received(), scored(), eventOf(SubmissionQuarantinedEvent{6}),
        eventOf(SubmissionReleased{"anna"})},
       {"released", "freigegeben von anna", 6, scoredReasons}},
      {"discarded by nobody keeps the trailing blank",
       {received(), eventOf(SubmissionQuarantinedEvent{6}), eventOf(SubmissionDiscardedEvent{""})},
       {"discarded", "verworfen von "}},
      {"send failure replaces the release reason",
       {received(), eventOf(SubmissionReleased{"anna"}),
        eventOf(SubmissionSendFailed{"smtp: 550 rejected", 5})},
       {"failed", "smtp: 550 rejected"}},
      {"blocked",
       {receivedBlocked(), eventOf(SubmissionBlocked{"honeypot"})},
       {"blocked", "honeypot"}},
      {"sent keeps the reason and copies route and time",
       {received(), eventOf(SubmissionReleased{"anna"}),
        eventOf(SubmissionSent{"relay", at(2000)})},
       {"sent", "freigegeben von anna", 0, {}, "relay", at(2000)}},
      {"scored without reasons",
       {received(), eventOf(SubmissionScored{0, std::nullopt})},
       {"received", "", 0, {}}},
      {"payload type decides, not the event name",
       {received(), eventOf(SubmissionBlocked{"asn"}, "submission.released")},
       {"blocked", "asn"}},
      {"unknown payloads are ignored",
       {received(), eventOf(Other{1}, "submission.blocked"), eventOf(42)},
       {"received"}},
      {"a later received overwrites only its own fields",
       {eventOf(SubmissionSent{"relay", at(2000)}), eventOf(SubmissionBlocked{"x"}), received()},
       {"received", "x", 0, {}, "relay", at(2000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Submission s;
    // Each step must report success, including those with ignored payloads such as Other or a
    // plain int.
    for (const auto& e : c.events) ASSERT_TRUE(s.Apply(e));
    EXPECT_EQ(s.Status, c.want.status);
    EXPECT_EQ(s.Reason, c.want.reason);
    EXPECT_EQ(s.Score, c.want.score);
    EXPECT_EQ(s.ScoreReasons, c.want.reasons);
    EXPECT_EQ(s.RouteName, c.want.routeName);
    EXPECT_EQ(s.SentAt, c.want.sentAt);
  }
}

TEST(SubmissionFold, ReceivedCopiesTheSubmission) {
  Submission s;
  ASSERT_TRUE(s.Apply(received()));
  EXPECT_EQ(s.ReceivedAt, at(1000));
  EXPECT_EQ(s.Origin, "https://shop.example");
  EXPECT_EQ(s.IPHash, "iphash");
  EXPECT_EQ(s.FormID, "contact");
  EXPECT_EQ(s.Fields, (std::map<std::string, std::string>{{"message", "hallo"}}));
  EXPECT_EQ(s.ReplyTo, "kunde@example.org");
}

TEST(SubmissionPayloads, JsonUsesMemberNamesAndKeepsNull) {
  // A list that is unset must be written as null, so that it stays distinct from an empty one.
  EXPECT_EQ(orm::marshal(SubmissionScored{6, std::vector<std::string>{"spam-keywords"}}),
            R"({"Score":6,"Reasons":["spam-keywords"]})");
  EXPECT_EQ(orm::marshal(SubmissionScored{0, std::nullopt}), R"({"Score":0,"Reasons":null})");
  // 1000 seconds after the epoch are 16 minutes and 40 seconds, hence 00:16:40.
  EXPECT_EQ(orm::marshal(SubmissionReceived{at(1000), "https://a.example", "h", "", {}, ""}),
            R"({"At":"1970-01-01T00:16:40Z","Origin":"https://a.example","IPHash":"h",)"
            R"("FormID":"","Fields":null,"ReplyTo":""})");

  SubmissionReceived back;
  ASSERT_TRUE(orm::unmarshal(
      R"({"At":"1970-01-01T00:16:40Z","Fields":{"b":"2","a":"<1>"},"ReplyTo":"x@y.example"})",
      back));
  EXPECT_EQ(back.At, at(1000));
  EXPECT_EQ(back.Fields, (std::map<std::string, std::string>{{"a", "<1>"}, {"b", "2"}}));
  EXPECT_EQ(orm::marshal(back),
            R"({"At":"1970-01-01T00:16:40Z","Origin":"","IPHash":"","FormID":"",)"
            R"("Fields":{"a":"\u003c1\u003e","b":"2"},"ReplyTo":"x@y.example"})");
}

TEST(SubmissionRecord, JsonStateHasSnakeCaseKeysAndNoID) {
  Submission s;
  ASSERT_TRUE(s.Apply(received()));
  ASSERT_TRUE(s.Apply(scored()));
  // Nothing has been sent yet, so sent_at is null while the unset texts are empty strings.
  EXPECT_EQ(orm::marshal(s),
            R"({"received_at":"1970-01-01T00:16:40Z","origin":"https://shop.example",)"
            R"("ip_hash":"iphash","form_id":"contact","fields":{"message":"hallo"},)"
            R"("reply_to":"kunde@example.org","score":6,"score_reasons":["spam-keywords","links"],)"
            R"("status":"received","reason":"","route_name":"","sent_at":null})");

  // Compares the text before and after a round trip, so a key that is written but not read back
  // would show here.
  Submission back;
  ASSERT_TRUE(orm::unmarshal(orm::marshal(s), back));
  EXPECT_EQ(orm::marshal(back), orm::marshal(s));
}

}  // namespace
}  // namespace domain
