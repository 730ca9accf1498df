#pragma once
// The service's storage: start-up of the database handle and first-start seeding.

#include "internal/storage/database.h"
#include "internal/storage/seed.h"
