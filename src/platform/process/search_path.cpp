/*
 * Keeps one process-wide search path that a detached thread fills in and that callers block on
 * until the newest read has finished. A generation number ties each reader to the call that
 * started it. The lookup of a program is separate and shares none of that state.
 */
#include "platform/process/search_path.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tovalo::platform::process {

namespace {

struct Provided {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
    bool pending = false;
    std::optional<std::string> value;
};

// Leaked on purpose: a detached reader may finish during static destruction.
Provided& provided() {
    static auto* state = new Provided;
    return *state;
}

} // namespace

void provide_search_path(std::function<std::optional<std::string>()> read) {
    Provided& state = provided();
    std::uint64_t generation;
    {
        // Pending is set before the thread starts, so a search_path call made after this returns
        // waits instead of seeing the old value.
        std::lock_guard lock(state.mutex);
        generation = ++state.generation;
        state.pending = true;
    }
    std::thread([read = std::move(read), generation] {
        std::optional<std::string> value = read();
        Provided& state = provided();
        std::lock_guard lock(state.mutex);
        // With generation 2 current, the reader of generation 1 drops its value and leaves
        // `pending` set, so waiters go on waiting for reader 2.
        if (state.generation != generation) return;
        state.value = std::move(value);
        state.pending = false;
        state.changed.notify_all();
    }).detach();
}

std::optional<std::string> search_path() {
    Provided& state = provided();
    {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return !state.pending; });
        if (state.value) return state.value;
    }
    if (const char* own = std::getenv("PATH")) return std::string(own);
    return std::nullopt;
}

// `error` has a meaning only when nothing is returned: a hit may leave ENOENT or EACCES in it, and
// a program with a '/' leaves it untouched. For `x`, the path `/a::/b` tries `/a/x`, `x` and
// `/b/x`.
std::optional<std::string> find_on_path(const std::string& program, const std::string& path, int& error) {
    if (program.find('/') != std::string::npos) return program;
    error = ENOENT;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

} // namespace tovalo::platform::process
