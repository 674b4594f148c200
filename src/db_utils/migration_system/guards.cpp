/*
 * Decides whether a stored migration guard still blocks a run, and reads and writes its JSON form.
 * migration_guard_is_active trims the stored text, takes it as a bare integer or else as a JSON
 * object, and then weighs the age of the timestamp and, if a process id is given, whether that
 * process exists. The caller supplies the current time, so only the process check depends on
 * outside state.
 */
#include "db_utils/migration_system/guards.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <limits>
#include <sys/types.h>

namespace tovalo::db_utils::migration_system::guards {

namespace json = platform::json;

namespace {

// Digits with at most one leading sign, within the signed 64-bit range.
std::optional<std::int64_t> parse_bare_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Covers empty text and a sign with no digits after it.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Example for "-12": the value goes 0, -1, then -10 - 2 = -12.
        const int d = c - '0';
        // Accumulate towards the sign so that INT64_MIN itself fits.
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        if (negative ? __builtin_sub_overflow(value, d, &value) : __builtin_add_overflow(value, d, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// The difference can only overflow upwards when b is negative and downwards otherwise. So
// INT64_MAX minus -1 stays at INT64_MAX, and INT64_MIN minus 1 at INT64_MIN.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// At now = 1000, a timestamp of 881 has age 119 and is recent, while 880 has age 120 and is not.
// Saturation keeps an extremely old timestamp from wrapping to a negative age and passing as
// recent.
bool is_recent(std::int64_t timestamp, std::int64_t now) {
    // A timestamp in the future gives a negative age and counts as recent.
    return saturating_sub(now, timestamp) < kStaleAfterSecs;
}

} // namespace

std::string to_json_text(const MigrationGuardValue& value) {
    json::OrderedJson out;
    out["timestamp"] = value.timestamp;
    if (value.pid) out["pid"] = *value.pid;
    return json::dump(out);
}

Result<MigrationGuardValue> read_guard_value(std::string_view text) {
    return json::read_text(text, [](const json::Json& v) -> Result<MigrationGuardValue> {
        auto reader = TRY(json::ObjectReader::open(v, "struct MigrationGuardValue"));
        MigrationGuardValue value;
        value.timestamp = TRY(reader.i64("timestamp"));
        value.pid = TRY(reader.optional_u32("pid"));
        return value;
    });
}

Result<std::int64_t> current_unix_timestamp_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the conversion, which rounds towards zero and would turn half a second before
    // 1970 into 0.
    if (since_epoch.count() < 0) {
        const auto before = std::chrono::duration_cast<std::chrono::duration<double>>(-since_epoch);
        return Err(AppError::internal_error(fmt::format(
            "System clock before UNIX epoch: the clock reads {}s before 1970-01-01T00:00:00Z", before.count())));
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

bool process_is_alive(std::uint32_t pid) {
    // The upper bound also makes the cast to the signed pid_t below keep its value. Signal 0
    // delivers nothing and only asks whether the process could be signalled.
    if (pid < 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // Only a successful check counts: EPERM (another user's process) and
    // ESRCH alike mean this guard's holder cannot be shown to be alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool migration_guard_is_active(std::string_view stored, std::int64_t now) {
    const std::string_view value = utils::text::trim(stored);
    if (value.empty()) return false;
    if (auto timestamp = parse_bare_integer(value)) return is_recent(*timestamp, now);
    auto guard = read_guard_value(value);
    if (!guard) return false;
    // Age comes first, so an old guard stops blocking even if a process with its id exists, which
    // may be a different one by then.
    if (!is_recent(guard->timestamp, now)) return false;
    // Without a process id the age alone decides.
    if (!guard->pid) return true;
    return process_is_alive(*guard->pid);
}

} // namespace tovalo::db_utils::migration_system::guards
