#include "platform/log/log.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

namespace tovalo::platform::log {

namespace {

struct Directive {
    std::string prefix; // empty: the default level
    Level level;
};

struct Filter {
    Level default_level = Level::Warn;
    std::vector<Directive> directives; // longest prefix first
};

struct LogState {
    std::shared_mutex filter_mutex;
    Filter filter = [] {
        Filter f;
        f.directives = {{"tovalo", Level::Info}, {"app", Level::Info}};
        return f;
    }();
    std::mutex logger_mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<std::ostringstream> capture;
};

// Never destroyed: detached threads (a recording's join helper, a child's
// reader) may still log while the program's statics are being destroyed.
LogState& log_state() {
    static auto* state = new LogState();
    return *state;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

std::string_view level_word(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
    }
    return "INFO";
}

// "app" governs "app" and "app::x", not "apple".
bool prefix_matches(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

spdlog::logger& logger() {
    auto& state = log_state();
    std::lock_guard lock(state.logger_mutex);
    if (!state.logger) {
        state.logger = std::make_shared<spdlog::logger>("tovalo", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        state.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
        state.logger->set_level(spdlog::level::trace);
        state.logger->flush_on(spdlog::level::warn);
    }
    return *state.logger;
}

} // namespace

std::optional<Level> parse_level(std::string_view word) {
    std::string lower;
    for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

void set_filter(std::string_view spec) {
    Filter filter;
    std::vector<std::string> rejected;
    std::size_t start = 0;
    while (start <= spec.size()) {
        const std::size_t comma = spec.find(',', start);
        const std::string_view part = trim(spec.substr(start, comma == std::string_view::npos ? spec.npos : comma - start));
        start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is either a level (the default) or a target shown at every level.
            if (auto level = parse_level(part)) {
                filter.default_level = *level;
            } else {
                filter.directives.push_back({std::string(part), Level::Trace});
            }
            continue;
        }
        const auto target = trim(part.substr(0, eq));
        const auto level = parse_level(trim(part.substr(eq + 1)));
        if (target.empty() || !level) {
            rejected.emplace_back(part);
            continue;
        }
        filter.directives.push_back({std::string(target), *level});
    }
    std::stable_sort(filter.directives.begin(), filter.directives.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
    {
        std::unique_lock lock(log_state().filter_mutex);
        log_state().filter = std::move(filter);
    }
    for (const auto& bad : rejected) {
        LOG_WARN("tovalo::platform::log", "Ignoring invalid log filter directive '{}'", bad);
    }
}

void init_from_env(std::string_view env_var) {
    const char* value = std::getenv(std::string(env_var).c_str());
    if (value && !trim(value).empty()) {
        set_filter(value);
    } else {
        set_filter(kDefaultFilter);
    }
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::Off) return false;
    std::shared_lock lock(log_state().filter_mutex);
    for (const auto& d : log_state().filter.directives) {
        if (prefix_matches(d.prefix, target)) return level >= d.level && d.level != Level::Off;
    }
    return level >= log_state().filter.default_level && log_state().filter.default_level != Level::Off;
}

void write(Level level, std::string_view target, std::string_view message) {
    logger().log(to_spdlog(level), "{}: {}", target, message);
    std::lock_guard lock(log_state().logger_mutex);
    if (log_state().capture) *log_state().capture << level_word(level) << ' ' << target << ": " << message << '\n';
}

void capture_start() {
    std::lock_guard lock(log_state().logger_mutex);
    log_state().capture = std::make_shared<std::ostringstream>();
}

std::string capture_take() {
    std::lock_guard lock(log_state().logger_mutex);
    if (!log_state().capture) return {};
    std::string out = log_state().capture->str();
    log_state().capture.reset();
    return out;
}

std::string capture_peek() {
    std::lock_guard lock(log_state().logger_mutex);
    return log_state().capture ? log_state().capture->str() : std::string{};
}

std::string capture_drain() {
    std::lock_guard lock(log_state().logger_mutex);
    std::string out = log_state().capture ? log_state().capture->str() : std::string{};
    log_state().capture = std::make_shared<std::ostringstream>();
    return out;
}

} // namespace tovalo::platform::log
