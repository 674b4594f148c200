#include "utils/dates/formatting.hpp"

#include <chrono>

namespace tovalo::utils::dates {

std::int64_t get_timestamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

} // namespace tovalo::utils::dates
