#pragma once
// The service's storage: start-up of the database handle.

#include "internal/storage/database.h"
