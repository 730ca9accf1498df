/*
 * Counts costly runs in a thread-local tally, so threads need no locking.
 */
#include "internal/common/costly.h"

namespace common {

namespace {
thread_local uint64_t costlyRuns = 0;
}  // namespace

void NoteCostlyWork() { ++costlyRuns; }

uint64_t CostlyWorkCount() { return costlyRuns; }

}  // namespace common
