/*
 * Finds migration files, reads them as UTF-8 text and turns the rules file into MigrationRule
 * values. load_migration_rules chains the steps: resolve the path, read the file, parse the JSON,
 * and report a failure of any of them as a configuration error. The parser accepts a structure
 * either as an object with named members or as an array with members by position, and both forms
 * end in the same conversion code. Path lookup and file reading are also used on their own for the
 * migration scripts.
 */
#include "db_utils/migration_system/resources.hpp"
#include "platform/fs/errno_text.hpp"

#include "db_utils/migration_system.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace tovalo::db_utils::migration_system {

namespace json = platform::json;
using json::Json;

namespace {

constexpr std::string_view kResourcesLogTarget = "app::db_utils::migration_system::planning";

// Where an element or member sits, for fault texts that would otherwise not
// say which rule is wrong.
AppError located(AppError e, std::string_view where) {
    // Rebuilds the error from its detail text, so a fault reads like "... at migrations[2]".
    return AppError::json_error(fmt::format("{} at {}", e.detail(), where));
}

AppError invalid_length(std::size_t got, std::string_view expected) {
    return AppError::json_error(fmt::format("invalid length {}, expected {}", got, expected));
}

// A member that takes `fallback` when missing; null is a type error.
Result<std::string> string_or(const Json* member, std::string_view fallback) {
    if (!member) return std::string(fallback);
    return json::read_string(*member);
}

// As with string_or, only a missing member takes the fallback; an explicit null is an error,
// unlike in the optional_ functions.
Result<bool> bool_or(const Json* member, bool fallback) {
    if (!member) return fallback;
    return json::read_bool(*member);
}

Result<std::int32_t> priority_or(const Json* member) {
    if (!member) return 0;
    // Read in 64 bits first, so that 2147483648 is reported as out of range instead of being cut
    // down to a wrong priority.
    const std::int64_t value = TRY(json::read_i64(*member));
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return Err(AppError::json_error(fmt::format("invalid value: {}, expected i32", json::describe(*member))));
    }
    return static_cast<std::int32_t>(value);
}

// Missing and null mean the same here, which lets the array form write null to pass over a
// position.
Result<std::optional<std::string>> optional_string(const Json* member) {
    if (!member || member->is_null()) return std::nullopt;
    return TRY(json::read_string(*member));
}

// Accepts ["t", "c"] and {"table": "t", "column": "c"} with the same result. The type name serves
// only the error texts.
Result<ColumnCondition> read_column(const Json& value, std::string_view type_name) {
    if (value.is_array()) {
        if (value.size() != 2) {
            return Err(invalid_length(value.size(), fmt::format("struct {} with 2 elements", type_name)));
        }
        ColumnCondition c;
        c.table = TRY(json::read_string(value[0]));
        c.column = TRY(json::read_string(value[1]));
        return c;
    }
    auto reader = TRY(json::ObjectReader::open(value, fmt::format("struct {}", type_name)));
    ColumnCondition c;
    c.table = TRY(reader.string("table"));
    c.column = TRY(reader.string("column"));
    return c;
}

// No condition results from a missing or null member; a malformed one is an error, so a rule
// cannot lose its condition unnoticed.
Result<std::optional<ColumnCondition>> optional_column(const Json* member, std::string_view type_name) {
    if (!member || member->is_null()) return std::nullopt;
    return TRY(read_column(*member, type_name));
}

// The members of a rule in declared order, whether written as an object or
// as an array (missing trailing members of an array take their defaults).
constexpr std::string_view kRuleFields[] = {"id",       "migration_file", "from_version",
                                            "to_version", "description",   "required",
                                            "priority", "run_if_absent_column", "run_if_present_column"};
// An array must reach at least the description, which may be null. Example: ["a", "a.sql", "*",
// "*", null] gives a rule that is not required, has priority 0 and no column conditions.
constexpr std::size_t kRuleMinArrayLength = 5;

Result<MigrationRule> read_rule(const Json& value) {
    // A null entry stands for a missing member. The pointers refer into the JSON value, and their
    // positions follow kRuleFields, so reordering those names means changing the indexes used
    // below.
    std::array<const Json*, std::size(kRuleFields)> members{};
    if (value.is_array()) {
        if (value.size() < kRuleMinArrayLength || value.size() > members.size()) {
            return Err(invalid_length(value.size(), "struct MigrationRule with 5 to 9 elements"));
        }
        for (std::size_t k = 0; k < value.size(); ++k) members[k] = &value[k];
    } else {
        auto reader = TRY(json::ObjectReader::open(value, "struct MigrationRule"));
        for (std::size_t k = 0; k < members.size(); ++k) members[k] = reader.find(kRuleFields[k]);
        // Only the object form needs these two tests, as the minimum array length already fills
        // both positions. Without them the reads below would dereference null.
        if (!members[0]) return Err(json::missing_field("id"));
        if (!members[1]) return Err(json::missing_field("migration_file"));
    }
    MigrationRule rule;
    rule.id = TRY(json::read_string(*members[0]));
    rule.migration_file = TRY(json::read_string(*members[1]));
    rule.from_version = TRY(string_or(members[2], default_version()));
    rule.to_version = TRY(string_or(members[3], default_version()));
    rule.description = TRY(optional_string(members[4]));
    rule.required = TRY(bool_or(members[5], false));
    rule.priority = TRY(priority_or(members[6]));
    rule.run_if_absent_column = TRY(optional_column(members[7], "RunIfAbsentColumn"));
    rule.run_if_present_column = TRY(optional_column(members[8], "RunIfPresentColumn"));
    return rule;
}

// The array form wraps the list once more: its single element is the list of rules. Two rules
// placed directly in the outer array therefore fail with length 2.
Result<MigrationRulesConfig> read_config(const Json& value) {
    const Json* list = nullptr;
    if (value.is_array()) {
        if (value.size() != 1) return Err(invalid_length(value.size(), "struct MigrationRulesConfig with 1 element"));
        list = &value[0];
    } else {
        auto reader = TRY(json::ObjectReader::open(value, "struct MigrationRulesConfig"));
        list = TRY(reader.required("migrations"));
    }
    if (!list->is_array()) return Err(located(json::invalid_type(*list, "a sequence"), "migrations"));
    MigrationRulesConfig config;
    config.migrations.reserve(list->size());
    for (std::size_t k = 0; k < list->size(); ++k) {
        auto rule = read_rule((*list)[k]);
        // One bad rule rejects the whole file, so no migration is dropped unnoticed. The index
        // counts from 0: the third rule is migrations[2].
        if (!rule) return Err(located(std::move(rule).error(), fmt::format("migrations[{}]", k)));
        config.migrations.push_back(std::move(*rule));
    }
    return config;
}

} // namespace

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::fs::errno_text(errno));
    std::string text;
    char buffer[64 * 1024];
    while (true) {
        // A read may return less than the buffer holds, so only a result of 0 ends the file.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // Interrupted by a signal before data arrived: not a failure, so it is tried again.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(platform::fs::errno_text(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, not per block, since a multi-byte character may be split between
    // two reads.
    if (!utils::text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

std::string_view default_version() { return "*"; }

Result<MigrationRulesConfig> parse_migration_rules(std::string_view text) {
    return json::read_text(text, read_config);
}

// Returns the fault as plain text, so the callers can wrap it in the error kind that suits them.
std::expected<std::filesystem::path, std::string> resolve_migration_resource(const platform::shell::AppHandle& app,
                                                                             std::string_view relative) {
    const auto& resources = app.directories().resources;
    // Existence is not tested here: a missing file shows up when it is read. The fallback below
    // applies only if the shell names no directory, not when the file is absent from it.
    if (!resources.empty()) return resources / relative;

    // The shell could not name its resource directory: the file may still lie
    // beside the program, as in a development build.
    const std::string_view unavailable = "the desktop shell names no resource directory";
    std::error_code ec;
    // On Linux this link leads to the running program, whatever the working directory is.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("{}; failed to resolve current executable: {}", unavailable, ec.message()));
    if (!exe.has_parent_path()) {
        return std::unexpected(fmt::format("{}; current executable has no parent directory", unavailable));
    }
    auto candidate = exe.parent_path() / relative;
    // A failed test counts like an absent file, so a path is returned from here only if the file
    // was seen.
    if (!std::filesystem::exists(candidate, ec) || ec) {
        return std::unexpected(fmt::format("{}; not found beside executable at {}", unavailable, candidate.string()));
    }
    LOG_INFO(kResourcesLogTarget, "Resolved migration resource from executable directory: {}", candidate.string());
    return candidate;
}

Result<std::vector<MigrationRule>> load_migration_rules(const platform::shell::AppHandle& app) {
    auto path = resolve_migration_resource(app, kMigrationRulesPath);
    if (!path) return Err(AppError::config_error(fmt::format("Failed to resolve migration rules path: {}", path.error())));
    auto text = read_utf8_file(*path);
    if (!text) {
        return Err(AppError::config_error(
            fmt::format("Failed to read migration rules at {}: {}", path->string(), text.error())));
    }
    // The parse error is reduced to its detail text and joined with the path, so the message names
    // both the file and the faulty rule.
    auto config = parse_migration_rules(*text);
    if (!config) {
        return Err(AppError::config_error(
            fmt::format("Failed to parse migration rules at {}: {}", path->string(), config.error().detail())));
    }
    LOG_INFO(kResourcesLogTarget, "Loaded migration rules from {}", path->string());
    // The list is a member of a local object, so without the explicit move it would be copied.
    return std::move(config->migrations);
}

} // namespace tovalo::db_utils::migration_system
