// Logging with a target on every record: the module path of the code that logs
// ("app::setup_handlers::shutdown"). A filter such as "warn,app=info,tovalo=info"
// gives a default level and a level per target prefix; the longest matching
// prefix wins. spdlog does the writing; only log.cpp includes it.
#pragma once

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view kDefaultFilter = "warn,app=info,tovalo=info";

// Parses and installs a filter; unknown directives are ignored with a warning.
void set_filter(std::string_view spec);
// The filter from `env_var` when set and not blank, else kDefaultFilter.
void init_from_env(std::string_view env_var);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// For tests: every record written after this call, as "LEVEL target: message".
void capture_start();
std::string capture_take();
// What was captured so far, capture still running (for waits on a background record).
std::string capture_peek();
// What was captured so far, capture going on from nothing: unlike a take and a
// new start, a record written in between is not lost.
std::string capture_drain();

std::optional<Level> parse_level(std::string_view word);

} // namespace tovalo::platform::log

#define TOVALO_LOG(level, target, ...)                                                         \
    do {                                                                                       \
        if (::tovalo::platform::log::enabled(level, target))                                   \
            ::tovalo::platform::log::write(level, target, ::fmt::format(__VA_ARGS__));         \
    } while (0)

#define LOG_TRACE(target, ...) TOVALO_LOG(::tovalo::platform::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TOVALO_LOG(::tovalo::platform::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TOVALO_LOG(::tovalo::platform::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TOVALO_LOG(::tovalo::platform::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) TOVALO_LOG(::tovalo::platform::log::Level::Error, target, __VA_ARGS__)
