#pragma once

#include "orm/base/time.h"

namespace repositories {

// 00:00:00 of now's calendar day in the server's local time zone, so the daily quota restarts at
// local midnight.
orm::Time startOfLocalDay(const orm::Time& now);

}  // namespace repositories
