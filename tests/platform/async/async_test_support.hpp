// Moved to support/async_runtime.hpp; kept for tests written before the move.
#pragma once

#include "support/async_runtime.hpp"
