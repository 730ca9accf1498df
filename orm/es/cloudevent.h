#pragma once
// Stored events as read back from an events table, and the CloudEvent form in which they leave
// the store for readers outside the fold (history, reactors, watchers).

#include <cstdint>
#include <string>
#include <vector>

#include "orm/base/db_value.h"
#include "orm/base/error.h"
#include "orm/base/id.h"
#include "orm/base/time.h"
#include "orm/model/registry.h"

namespace orm {

class DB;

// One stored event.
struct EventRow {
  std::string aggregateID;
  int64_t aggSeq = 0;
  std::string geo;
  ID tenant;  // zero for a tenant-free model
  int64_t seq = 0;
  std::string eventID;
  Time occurred;
  int64_t typeID = 0;
  std::string data;  // the payload JSON as stored
};

// The quoted event columns in the order scanEventRow reads them (tenant_id last, when bound).
std::string esEventSelect(const Model& m);
// The events table, or with `withArchive` the union of live and archived events named "ev".
std::string esEventsFrom(const Model& m, bool withArchive);
// Fills out from a row selected with esEventSelect; the row's texts are moved out.
Status scanEventRow(const Model& m, std::vector<Value>& row, EventRow& out);

struct CloudEvent {
  std::string SpecVersion = "1.0";
  std::string ID;
  std::string Source;
  std::string Type;  // empty when the type_id is not in the dictionary
  std::string Subject;
  orm::Time Time;
  std::string DataContentType = "application/json";
  std::string Data;  // the payload JSON exactly as stored
  orm::ID Tenant;
  std::string Geo;
  int64_t Sequence = 0;
  int64_t AggregateSeq = 0;
};

CloudEvent cloudEvent(const DB& db, const Model& m, EventRow row);

}  // namespace orm
