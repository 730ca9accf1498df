#pragma once
// A count, per thread, of the runs of costly work that the request lanes ration (a password
// hash, an SMTP dialogue): a lane's handler compares it before and after a request to tell a run
// that did such work from one that was answered without it.

#include <cstdint>

namespace common {

// Called by the costly work itself, on the thread that asked for it.
void NoteCostlyWork();
// The costly runs asked for on the calling thread so far.
uint64_t CostlyWorkCount();

}  // namespace common
