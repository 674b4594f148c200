/*
 * Anchors the interface's virtual table by defining its destructor out of line.
 */
#include "db_utils/task_history_operations.hpp"

namespace tovalo::db_utils {

TaskHistoryOperations::~TaskHistoryOperations() = default;

} // namespace tovalo::db_utils
