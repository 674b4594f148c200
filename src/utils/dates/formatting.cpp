#include "utils/dates/formatting.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovalo::utils::dates {

std::int64_t get_timestamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto nanos = floor<nanoseconds>(time);
    const auto day = floor<days>(nanos);
    const year_month_day date{day};
    const hh_mm_ss clock{nanos - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const auto fraction = clock.subseconds().count();
    if (fraction % 1'000'000 == 0 && fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
    else if (fraction % 1'000 == 0 && fraction != 0) text += fmt::format(".{:06}", fraction / 1'000);
    else if (fraction != 0) text += fmt::format(".{:09}", fraction);
    return text + "+00:00";
}

std::string rfc3339_utc_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

} // namespace tovalo::utils::dates
