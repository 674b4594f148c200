// Moved to support/db_test.hpp; kept for tests written before the move.
#pragma once

#include "support/db_test.hpp"

namespace tovalo::db_utils::testing {
using tovalo::testing::DbTest;
}
