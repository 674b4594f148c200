/*
 * Answers a request for the newest history page from memory when it can, and from a transcript
 * host otherwise. A read takes the remembered file list, checks those files on disk, then compares
 * the result with the stored states under the lock. On a mismatch it asks the host and stores the
 * new answer with the states taken before that request. A new key therefore needs two host reads
 * before memory can answer: the first learns which files matter, the second has states to store
 * beside them.
 */
#include "agents/claude/history/latest.hpp"

#include "agents/claude/transcript_host.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <sys/stat.h>

namespace tovalo::agents::claude::history::latest {

using platform::async::Task;

namespace {

struct LatestMemo {
    std::mutex lock;
    Entries entries;
};

// A function-local static is built once, on first use, even when several threads arrive together.
LatestMemo& latest_memo() {
    static LatestMemo memo;
    return memo;
}

platform::async::Runtime& latest_runtime(platform::async::Runtime* runtime) {
    return platform::async::Runtime::or_global(runtime);
}

// Callers await this before they lock, since the lock must not be held across a suspension. The
// monotonic time only orders entries by last use.
Task<std::chrono::steady_clock::time_point> latest_now() {
    auto clock = co_await platform::async::current_clock();
    co_return clock->monotonic_now();
}

} // namespace

// The returned guard owns the lock, so its entries reference may be used only while the guard
// lives.
Guard latest() {
    auto& memo = latest_memo();
    return Guard{std::unique_lock(memo.lock), memo.entries};
}

// A failed stat gives the default state, so a file that is absent at both checks compares as
// unchanged, while one that appears or vanishes does not.
FileState state_of(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return FileState{};
    FileState state;
    state.present = true;
    state.length = static_cast<std::uint64_t>(info.st_size);
    state.modified = FileState::Modified{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                         static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    return state;
}

Task<std::vector<FileState>> file_states(std::vector<std::string> paths, platform::async::Runtime* runtime) {
    auto states = co_await platform::async::spawn_blocking(latest_runtime(runtime), [paths = std::move(paths)] {
        std::vector<FileState> out;
        out.reserve(paths.size());
        for (const auto& path : paths) out.push_back(state_of(path));
        return out;
    });
    co_return states;
}

// The list is copied inside the inner scope so that the lock is released before the file check
// suspends. The entry may be replaced or evicted meanwhile, which is why read looks it up again.
Task<std::optional<Captured>> kept(Key key, platform::async::Runtime* runtime) {
    std::vector<std::string> files;
    {
        auto guard = latest();
        const auto entry = guard.entries.find(key);
        if (entry == guard.entries.end()) co_return std::nullopt;
        files = entry->second.files;
    }
    auto states = co_await file_states(files, runtime);
    co_return Captured{std::move(files), std::move(states)};
}

Result<void> remember(const Key& key, std::optional<Captured> captured, SharedAnswer answer,
                      const subagents::SavedFleet& fleet, std::chrono::steady_clock::time_point now) {
    auto guard = latest();
    // A missing conversation is a success here: nothing is kept, and the caller still receives the
    // answer with its flag.
    if (answer_flag(*answer, "missing")) {
        guard.entries.erase(key);
        return {};
    }
    auto reader = TRY(platform::json::ObjectReader::open(*answer, "struct HistoryAnswer"));
    std::vector<std::string> files = TRY(reader.string_array("files"));
    // Sorting and removing duplicates makes the list comparable with the captured one, so a
    // different order from the host does not count as a change.
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());

    std::optional<std::vector<FileState>> states;
    // States are matched to files by position, so they are usable only for an identical list.
    // Otherwise the entry is stored without states and the next read goes to the host again.
    // Having been taken before the request, they make a write during it show up as a difference
    // later.
    if (captured && captured->first == files) states = std::move(captured->second);
    // Replacing an existing key does not grow the map, so with 16 entries only a seventeenth key
    // evicts one.
    if (guard.entries.size() >= kLatestMaxEntries && !guard.entries.contains(key)) {
        const auto oldest = std::ranges::min_element(
            guard.entries, [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        guard.entries.erase(oldest);
    }
    guard.entries.insert_or_assign(key, LatestRead{std::move(files), fleet, std::move(states), now, std::move(answer)});
    return {};
}

Task<Result<PageAndFleet>> read_both(AppPtr app, std::string cwd, std::string native_session_id,
                                     std::optional<std::string> agent_id, std::optional<std::string> before,
                                     std::uint64_t page_size, ClaudeHostOptions options) {
    auto host = co_await TranscriptHost::open(app, options);
    if (!host) co_return Err(std::move(host).error());
    auto page = co_await host->read(page_request(cwd, native_session_id, agent_id, before, page_size));
    // This error stands until the fleet is read, which happens only after a successful page. Both
    // outcomes are held until the host is closed, and a page error is reported first.
    Result<subagents::SavedFleet> fleet = Err(AppError::internal_error("The saved subagents were not read."));
    if (page) fleet = co_await subagents::saved(*host, cwd, native_session_id);
    co_await TranscriptHost::close(std::move(*host));
    if (!page) co_return Err(std::move(page).error());
    if (!fleet) co_return Err(std::move(fleet).error());
    co_return PageAndFleet{std::make_shared<const nlohmann::json>(std::move(*page)), std::move(*fleet)};
}

Task<Result<PageAndFleet>> read(AppPtr app, std::string cwd, std::string native_session_id,
                                std::optional<std::string> agent_id, std::uint64_t page_size,
                                ClaudeHostOptions options) {
    // The key copies its strings, as the originals are moved into the host request below. The page
    // size is part of it, so windows of 50 and 100 messages are separate entries.
    Key key{cwd, native_session_id, agent_id.value_or(std::string()), page_size};
    auto captured = co_await kept(key, options.runtime);
    if (captured) {
        const auto now = co_await latest_now();
        auto guard = latest();
        const auto entry = guard.entries.find(key);
        // The file list is compared too, because another read may have stored a different one
        // since the capture. An entry without states never matches.
        if (entry != guard.entries.end() && entry->second.files == captured->first && entry->second.states &&
            *entry->second.states == captured->second) {
            entry->second.used = now;
            co_return PageAndFleet{entry->second.answer, entry->second.fleet};
        }
    }
    auto page = co_await read_both(app, std::move(cwd), std::move(native_session_id), std::move(agent_id),
                                   std::nullopt, page_size, options);
    if (!page) co_return Err(std::move(page).error());
    const auto now = co_await latest_now();
    // If the answer's file list cannot be read, the whole read fails, even though the page itself
    // arrived.
    auto stored = remember(key, std::move(captured), page->first, page->second, now);
    if (!stored) co_return Err(std::move(stored).error());
    co_return std::move(*page);
}

#ifdef TOVALO_TEST_SEAMS
void reset_for_tests() {
    auto guard = latest();
    guard.entries.clear();
}
#endif

} // namespace tovalo::agents::claude::history::latest
