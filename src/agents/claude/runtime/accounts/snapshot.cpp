/*
 * Combines the sign-in status and the usage answer of each account into one record, reusing recent
 * results from a process-wide cache. `list` starts one `read_into` per home; each goes through
 * `reading`, fills its own slot and reports its index over a channel. Once the reports are in,
 * `account` turns the slots into records in home order. The cache is consulted before and written
 * after the waits of a reading, so its mutex is never held while the tool or the host works.
 */
#include "agents/claude/runtime/accounts/snapshot.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "usage_history/recording.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <unordered_map>

namespace tovalo::agents::claude::runtime::accounts::snapshot {

namespace asio = boost::asio;
namespace pj = platform::json;
using platform::async::Runtime;
using platform::async::Task;

namespace {

// READINGS: held for one lookup, insertion or removal, never across a wait.
struct Readings {
    std::mutex mutex;
    // Keyed by account id. An expired entry stays here until a new reading replaces it or `forget`
    // removes it.
    std::unordered_map<std::string, Reading> by_account;
};

Readings& readings() {
    static Readings cache;
    return cache;
}

// Returns a copy, made while the lock is still held, so callers never hold a reference into the
// map. The age is cut to whole seconds: 59.9 s counts as 59 and is served, 60.0 s is not.
std::optional<Reading> cached(const std::string& account_id, std::chrono::steady_clock::time_point now) {
    auto& cache = readings();
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_account.find(account_id);
    if (it == cache.by_account.end()) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at) >= kReadingLifetime) return std::nullopt;
    return it->second;
}

void store(const std::string& account_id, const Reading& reading) {
    auto& cache = readings();
    std::lock_guard lock(cache.mutex);
    cache.by_account.insert_or_assign(account_id, reading);
}

// Asks the host for usage in a one-shot exchange and parses the answer. Both kinds of failure
// become display text, because that is the form a `Reading` keeps and the record shows.
Task<std::expected<std::vector<ClaudeUsageWindow>, std::string>> read_usage(paths::ClaudePaths paths,
                                                                            ClaudeHome home,
                                                                            process::ClaudeHostOptions options) {
    nlohmann::json request = nlohmann::json::object();
    request["method"] = "usage";
    auto answer = co_await process::ClaudeHost::one_shot(std::move(paths), std::move(home), std::move(request), options);
    if (!answer) co_return std::unexpected(answer.error().to_string());
    auto windows = usage::parse(*answer);
    if (!windows) co_return std::unexpected(windows.error().to_string());
    co_return std::move(*windows);
}

// Reads one home into its slot and reports the slot's index.
Task<void> read_into(paths::ClaudePaths paths, ClaudeHome home, SnapshotOptions options,
                     std::shared_ptr<std::vector<std::optional<Reading>>> slots, std::size_t index,
                     platform::async::Sender<std::size_t> done) {
    // The slot is filled before the index is sent, so a received report means that its slot can be
    // read. No two readers share an index.
    auto read = co_await reading(std::move(paths), std::move(home), options);
    (*slots)[index].emplace(std::move(read));
    (void)co_await done.send(index);
}

} // namespace

nlohmann::ordered_json to_ordered_json(const ClaudeAccount& account) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accountId"] = account.account_id;
    out["isDefault"] = account.is_default;
    out["isActive"] = account.is_active;
    out["signedIn"] = account.signed_in;
    out["email"] = pj::nullable<nlohmann::ordered_json>(account.email);
    out["organization"] = pj::nullable<nlohmann::ordered_json>(account.organization);
    out["planType"] = pj::nullable<nlohmann::ordered_json>(account.plan_type);
    out["usageWindows"] = nlohmann::ordered_json::array();
    for (const auto& window : account.usage_windows) out["usageWindows"].push_back(accounts::to_ordered_json(window));
    out["errorMessage"] = pj::nullable<nlohmann::ordered_json>(account.error_message);
    return out;
}

std::string to_json_text(const ClaudeAccount& account) { return pj::dump(to_ordered_json(account)); }

Task<Result<std::vector<ClaudeAccount>>> list(std::shared_ptr<platform::shell::AppHandle> app,
                                              paths::ClaudePaths paths, SnapshotOptions options) {
    auto active_home = co_await accounts::active(app, options.runtime);
    if (!active_home) co_return Err(std::move(active_home).error());
    auto homes = accounts::all(*app);
    if (!homes) co_return Err(std::move(homes).error());

    // Shared with the detached readers, so the slots outlive `list` if it ends first. The vector
    // has its full size from the start: growing it later would move slots under running readers.
    auto slots = std::make_shared<std::vector<std::optional<Reading>>>(homes->size());
    // One more than the number of readers, which leaves room for every report and keeps the
    // capacity above zero when there are no homes.
    auto channel = platform::async::channel<std::size_t>(homes->size() + 1);
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < homes->size(); ++i) {
        asio::co_spawn(executor, read_into(paths, (*homes)[i], options, slots, i, channel.first), asio::detached);
    }
    {
        // The receiver alone keeps the channel open: it closes once every reader has reported.
        auto sender = std::move(channel.first);
    }
    // Reports arrive in order of completion, so only their number matters here; the results are
    // picked up by position below. A closed channel ends the wait early.
    for (std::size_t reported = 0; reported < homes->size(); ++reported) {
        auto index = co_await channel.second.recv();
        if (!index) break;
    }

    std::vector<ClaudeAccount> accounts;
    accounts.reserve(homes->size());
    for (std::size_t i = 0; i < homes->size(); ++i) {
        const ClaudeHome& home = (*homes)[i];
        auto& slot = (*slots)[i];
        // Every reader reports; an empty slot only follows a runtime that stopped under it.
        if (!slot) slot.emplace(Reading{std::unexpected(AppError::internal_error("The Claude account reading ended early.").to_string()),
                                        std::vector<ClaudeUsageWindow>{}, {}});
        accounts.push_back(account(home, home == *active_home, std::move(*slot)));
    }
    co_return accounts;
}

// Two calls that both miss the cache each do their own read, and the later `store` wins. Failed
// readings are stored too, so a failure is repeated from the cache until it expires.
Task<Reading> reading(paths::ClaudePaths paths, ClaudeHome home, SnapshotOptions options) {
    Runtime& rt = Runtime::or_global(options.runtime);
    const std::string account_id = home.account_id();
    if (auto hit = cached(account_id, rt.clock().monotonic_now())) co_return std::move(*hit);

    // Usage starts as an empty list, not an error: an account that is signed out or whose status
    // failed never reaches `read_usage` and must not gain a usage error.
    Reading read{std::unexpected(std::string()), std::vector<ClaudeUsageWindow>{}, {}};
    auto status = co_await sign_in::status(paths, home, options.tool);
    if (status) {
        read.status = std::move(*status);
    } else {
        read.status = std::unexpected(status.error().to_string());
    }
    if (read.status && read.status->logged_in) {
        read.usage = co_await read_usage(std::move(paths), home, options.host);
    }
    if (read.usage) usage_history::record_claude_windows(account_id, *read.usage, options.runtime);
    // Stamped after the waits, so a slow read does not use up its own lifetime: begun at 0 s and
    // finished at 12 s, it is served until 72 s.
    read.at = rt.clock().monotonic_now();
    store(account_id, read);
    co_return read;
}

// A status error takes precedence, and a usage error is shown only without one. A signed-in
// account whose usage failed therefore keeps its email and plan beside the message.
ClaudeAccount account(const ClaudeHome& home, bool is_active, Reading reading) {
    ClaudeAccount out;
    out.account_id = home.account_id();
    out.is_default = home.is_default();
    out.is_active = is_active;
    if (reading.status) {
        out.signed_in = reading.status->logged_in;
        out.email = std::move(reading.status->email);
        out.organization = std::move(reading.status->org_name);
        out.plan_type = std::move(reading.status->subscription_type);
    } else {
        out.error_message = std::move(reading.status.error());
    }
    if (reading.usage) {
        out.usage_windows = std::move(*reading.usage);
    } else if (!out.error_message) {
        out.error_message = std::move(reading.usage.error());
    }
    return out;
}

void forget(std::string_view account_id) {
    // Declared before the lock, so it is destroyed after the lock is released and the old reading
    // is freed outside the mutex.
    std::optional<Reading> dropped;
    auto& cache = readings();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.by_account.find(std::string(account_id)); it != cache.by_account.end()) {
        dropped.emplace(std::move(it->second));
        cache.by_account.erase(it);
    }
}

#ifdef TOVALO_TEST_SEAMS
void reset_readings_for_tests() {
    auto& cache = readings();
    std::lock_guard lock(cache.mutex);
    cache.by_account.clear();
}
#endif

} // namespace tovalo::agents::claude::runtime::accounts::snapshot
