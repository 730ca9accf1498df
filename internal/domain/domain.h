#pragma once
// The gateway's records, the submission aggregate and the role table.

#include "internal/domain/records.h"
#include "internal/domain/roles.h"
#include "internal/domain/submission.h"
