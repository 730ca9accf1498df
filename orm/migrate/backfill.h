#pragma once
// The work of the "backfill" phase: replace steps copied page by page, batch scripts run once,
// both resuming from their progress rows after an interruption.

#include <chrono>
#include <memory>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/worker/replace.h"

namespace orm {

// The compiled steps of one schema version, each list in registration order.
struct VersionSteps {
  int version = 0;
  std::vector<std::shared_ptr<const CompiledReplace>> replaces;
  std::vector<std::shared_ptr<const BatchScriptStep>> scripts;
};

Result<std::vector<VersionSteps>> compileSteps(DB& db, int from, int to);
// Makes the replaces of steps the ones the dual-write drain serves.
void setActiveReplaces(DB& db, const std::vector<VersionSteps>& steps);
Status createDualWriteTriggers(DB& db, const Context& ctx, const CompiledReplace& r);

// Copies the old table into the new one in pages of batchSize rows in primary-key order, one
// transaction per page together with its progress row, then marks the step done. Each page is
// read inside its transaction with its rows locked, so a change the drain carries over meanwhile
// is never overwritten by an older copy.
Status backfillReplace(DB& db, const Context& ctx, int version, const CompiledReplace& r,
                       int batchSize, int rowsPerSecond);
Status runBatchScript(DB& db, const Context& ctx, int version, const BatchScriptStep& s);

// How long to wait after a page of n rows that took `elapsed`, so the backfill keeps to rps rows
// per second; zero without a limit (rps below 1).
std::chrono::nanoseconds throttleDelay(int rps, std::size_t n, std::chrono::nanoseconds elapsed);
// Waits out throttleDelay after a page that began at start; false when ctx ended first.
bool throttleBatch(const Context& ctx, int rps, std::size_t n,
                   std::chrono::steady_clock::time_point start);

}  // namespace orm
