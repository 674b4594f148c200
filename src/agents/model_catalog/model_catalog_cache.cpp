/*
 * Serves model lists from a map in memory and fills the gaps through detached read tasks that
 * several callers can share. A lookup takes the async lock, restores the saved row once, then
 * answers from the map or joins a read. The read's task stores its list, saves all lists in one
 * row and only then wakes its waiters. An invalidation raises a generation number, and a read
 * started under an older number leaves the maps and the row alone. This state sits in a shared
 * Inner, which each running read co-owns, so a read can outlive the cache object.
 */
#include "agents/model_catalog/model_catalog_cache.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tovalo::agents::model_catalog {

namespace {

namespace asio = boost::asio;
using platform::async::Task;
using Options = ModelCatalogCache::Options;
using MonoTime = platform::async::Clock::MonoTime;

constexpr std::string_view kModelCatalogCacheLogTarget = "agents::model_catalog";
constexpr std::string_view kReadStoppedText = "The model catalog read stopped: {}";

AppError read_stopped(std::string_view how) {
    return AppError::internal_error(fmt::format(fmt::runtime(kReadStoppedText), how));
}

// The shared handle of one running read: any number of waiters, each gets its
// own copy of the one result.
class SharedRead {
public:
    // The first outcome stands; a later call changes nothing. The waiters are swapped out under
    // the mutex and answered after its release, so no waiter is woken while this thread still
    // holds it. Reading outcome_ without the lock is sound there, because it is not changed once
    // set.
    void complete(Result<Options> outcome, bool ended_without_result) {
        std::vector<platform::async::OneshotSender<Result<Options>>> waiting;
        {
            std::lock_guard lock(mutex_);
            if (outcome_) return;
            outcome_ = std::move(outcome);
            stopped_ = ended_without_result;
            waiting.swap(waiting_);
        }
        for (auto& w : waiting) w.send(*outcome_);
    }

    // True once the read's task ended without a result.
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Static with the handle by value, so that the coroutine frame keeps the read alive while it
    // waits. The look at the outcome and the queueing of a sender share one hold of the mutex:
    // either the result is already there, or complete() finds this sender in the list.
    static Task<Result<Options>> wait(std::shared_ptr<SharedRead> read) {
        std::optional<platform::async::OneshotReceiver<Result<Options>>> receiver;
        {
            std::lock_guard lock(read->mutex_);
            if (read->outcome_) co_return *read->outcome_;
            auto [sender, rx] = platform::async::oneshot<Result<Options>>();
            read->waiting_.push_back(std::move(sender));
            receiver.emplace(std::move(rx));
        }
        // The mutex must be released by now: the coroutine can resume on another thread, and a
        // std::mutex has to be unlocked by the thread that locked it.
        auto received = co_await receiver->receive();
        if (!received) co_return Err(read_stopped("the read ended without an answer"));
        co_return std::move(*received);
    }

private:
    mutable std::mutex mutex_;
    std::optional<Result<Options>> outcome_;
    bool stopped_ = false;
    std::vector<platform::async::OneshotSender<Result<Options>>> waiting_;
};

// Answers the waiters of a read whose task frame goes away before it gave a
// result (the runtime dropped it), so that nobody waits for ever.
class ReadCompletion {
public:
    explicit ReadCompletion(std::shared_ptr<SharedRead> read) : read_(std::move(read)) {}
    ReadCompletion(const ReadCompletion&) = delete;
    ReadCompletion& operator=(const ReadCompletion&) = delete;
    // Acts only when finish() did not run, since finish() leaves read_ null.
    ~ReadCompletion() {
        if (read_) read_->complete(Err(read_stopped("the read task was cancelled before it ended")), true);
    }
    void finish(Result<Options> outcome, bool ended_without_result) {
        // Moving the handle out disarms the destructor. It also means that finish() can be called
        // only once.
        auto read = std::move(read_);
        read->complete(std::move(outcome), ended_without_result);
    }

private:
    std::shared_ptr<SharedRead> read_;
};

struct CatalogEntry {
    std::optional<MonoTime> fetched_at; // absent: restored from the saved row, never fresh
    Options options;
};

} // namespace

struct ModelCatalogCache::Inner {
    // This and the freshness are set in the cache's constructor and not changed afterwards, so
    // they are read without the lock.
    std::string settings_key;
    std::chrono::seconds freshness;

    // Guards every member below; held over database work, never over a loader.
    platform::async::AsyncMutex lock;
    std::map<std::string, CatalogEntry, std::less<>> entries;
    std::map<std::string, std::shared_ptr<SharedRead>, std::less<>> in_flight;
    // Null until a lookup brings a repository. The first one stays; those of later lookups are
    // ignored.
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // Raised by each invalidate(). A read carries the number it started under and compares it
    // before it touches the maps.
    std::uint64_t generation = 0;
    // Set when an invalidation comes before any repository: the row is then deleted, not restored,
    // as soon as a lookup brings one.
    bool delete_pending = false;

    void warn(std::string_view what, const AppError& error) const {
        LOG_WARN(kModelCatalogCacheLogTarget, "{}: {}: {}", settings_key, what, error.to_string());
    }

    // Lock held.
    Task<void> delete_saved() {
        auto repo = settings;
        std::string key = settings_key;
        auto deleted =
            co_await platform::async::spawn_blocking([repo, key] { return repo->delete_setting(key); });
        if (!deleted) warn("cannot delete the catalogs", deleted.error());
    }

    // Lock held; run by every lookup, acts once.
    Task<void> load_saved(std::shared_ptr<db_utils::SettingsRepository> repo) {
        // A set repository doubles as the mark that the restore was tried. It is set before the
        // row is read, so a failed read or parse is not repeated by later lookups. A null
        // repository leaves the mark unset, and a later lookup can still restore.
        if (settings || !repo) co_return;
        settings = std::move(repo);
        if (delete_pending) {
            delete_pending = false;
            co_await delete_saved();
            co_return;
        }
        auto reader = settings;
        std::string key = settings_key;
        auto row = co_await platform::async::spawn_blocking([reader, key] { return reader->get_setting(key); });
        if (!row) {
            warn("cannot load the catalogs", row.error());
            co_return;
        }
        // A successful read without a value means that no row exists yet, which deserves no
        // warning.
        if (!*row) co_return;
        auto saved = runtime::read_model_catalog_document(**row);
        if (!saved) {
            // The row stays; the next save replaces it.
            warn("cannot parse the catalogs", saved.error());
            co_return;
        }
        for (auto& [catalog_key, options] : *saved) {
            // Lookups without a repository may already have filled this key. Such a list was read
            // in this run and wins over the saved one.
            if (entries.contains(catalog_key)) continue;
            entries.emplace(catalog_key, CatalogEntry{std::nullopt, std::move(options)});
        }
    }

    // Lock held.
    Task<void> save() {
        // Without a repository the lists live in memory only. With one, the whole map is written
        // each time, because all lists share the row.
        if (!settings) co_return;
        runtime::ModelCatalogDocument document;
        for (const auto& [catalog_key, entry] : entries) document[catalog_key] = entry.options;
        Result<std::string> text = Err(AppError::internal_error("unreachable"));
        // An exception that escaped here would unwind run_read() before it calls finish(), and the
        // waiters would get the cancellation error in place of the list that was read.
        try {
            text = runtime::write_model_catalog_document(document);
        } catch (const std::exception& e) {
            text = Err(AppError::json_error(e.what()));
        }
        if (!text) {
            warn("cannot save the catalogs", text.error());
            co_return;
        }
        auto repo = settings;
        std::string key = settings_key;
        auto written = co_await platform::async::spawn_blocking(
            [repo, key, value = std::move(*text)] { return repo->set_setting(key, value); });
        if (!written) warn("cannot save the catalogs", written.error());
    }
};

namespace {

using Inner = ModelCatalogCache::Inner;

// In the read's task: stores and saves the result of a read of the current
// generation; an invalidation during the read leaves it unstored.
Task<void> finish_read(std::shared_ptr<Inner> inner, std::uint64_t generation, std::string key,
                       const Result<Options>& result) {
    auto clock = co_await platform::async::current_clock();
    auto guard = co_await inner->lock.lock();
    // After an invalidation the key may already belong to a newer read, so this one must not erase
    // the entry.
    if (generation != inner->generation) co_return;
    // Erased before the result is checked: after a failure the next lookup can start a new read,
    // and an older list of the key stays in use.
    inner->in_flight.erase(key);
    if (!result) {
        inner->warn("the catalog read failed", result.error());
        co_return;
    }
    // The age of a list counts from the end of its read, not from its start.
    inner->entries.insert_or_assign(key, CatalogEntry{clock->monotonic_now(), *result});
    // The lock stays held until the write ends, so an invalidation that comes now deletes the row
    // after this write and not before it.
    co_await inner->save();
}

// A read whose loader ended without a result: its running-read entry goes, so
// that the next lookup starts a new read instead of joining a dead one.
Task<void> forget_stopped_read(std::shared_ptr<Inner> inner, std::uint64_t generation, std::string key,
                               std::shared_ptr<SharedRead> read) {
    auto guard = co_await inner->lock.lock();
    if (generation != inner->generation) co_return;
    auto found = inner->in_flight.find(key);
    // The handles are compared so that only this read's own entry goes, not that of another read
    // under the same key.
    if (found != inner->in_flight.end() && found->second == read) inner->in_flight.erase(found);
}

// Parameters, not captures: the frame owns its copies.
Task<void> run_read(std::shared_ptr<Inner> inner, std::uint64_t generation, std::string key,
                    ModelCatalogCache::Loader loader, std::shared_ptr<SharedRead> read) {
    // In place before the loader runs: if the frame is destroyed at a later suspension, the
    // waiters still get an answer.
    ReadCompletion completion(read);
    std::optional<Result<Options>> result;
    std::string failure;
    try {
        result.emplace(co_await loader());
    } catch (const std::exception& e) {
        failure = fmt::format("the read task failed: {}", e.what());
    } catch (...) {
        failure = "the read task failed";
    }
    // The loader's captures may hold leases or hosts: let them go now.
    loader = nullptr;
    // Empty only when the loader threw. An error that the loader returned is a result and takes
    // the normal path below.
    if (!result) {
        co_await forget_stopped_read(inner, generation, key, read);
        completion.finish(Err(read_stopped(failure)), true);
        co_return;
    }
    // Storing comes before waking: a waiter that looks the key up again at once finds the new list
    // instead of joining this finished read.
    co_await finish_read(inner, generation, key, *result);
    completion.finish(std::move(*result), false);
}

// Lock held: joins the key's running read or starts one.
std::shared_ptr<SharedRead> start_read(const std::shared_ptr<Inner>& inner, const asio::any_io_executor& executor,
                                       const std::string& key, ModelCatalogCache::Loader loader) {
    if (auto found = inner->in_flight.find(key); found != inner->in_flight.end()) {
        // A read whose task was dropped without a result is not joined.
        if (!found->second->stopped()) return found->second;
    }
    auto read = std::make_shared<SharedRead>();
    // The entry can follow the spawn, even if the task starts at once on another thread: the task
    // touches in_flight only under the lock, which the caller still holds.
    asio::co_spawn(executor, run_read(inner, inner->generation, key, std::move(loader), read), asio::detached);
    // Assigns as well as inserts, because a stopped read may still occupy the key.
    inner->in_flight.insert_or_assign(key, read);
    return read;
}

} // namespace

ModelCatalogCache::ModelCatalogCache(std::string_view settings_key, std::chrono::seconds freshness)
    : inner_(std::make_shared<Inner>()) {
    inner_->settings_key = std::string(settings_key);
    inner_->freshness = freshness;
}

ModelCatalogCache::~ModelCatalogCache() = default;

std::string_view ModelCatalogCache::settings_key() const { return inner_->settings_key; }

std::chrono::seconds ModelCatalogCache::freshness() const { return inner_->freshness; }

Task<Result<Options>> ModelCatalogCache::lookup(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                std::string key, bool require_fresh, Loader loader) {
    // The frame holds its own reference, so the running lookup does not depend on the cache
    // object.
    auto inner = inner_;
    auto executor = co_await asio::this_coro::executor;
    auto clock = co_await platform::async::current_clock();
    auto guard = co_await inner->lock.lock();
    co_await inner->load_saved(std::move(settings));
    if (auto found = inner->entries.find(key); found != inner->entries.end()) {
        const auto& entry = found->second;
        // With a freshness of 60 seconds, a list fetched 59 seconds ago is fresh and one fetched
        // exactly 60 seconds ago is stale. A list without a fetch time is stale too.
        const bool fresh = entry.fetched_at && clock->monotonic_now() - *entry.fetched_at < inner->freshness;
        if (fresh || !require_fresh) {
            Options copy = entry.options;
            // The handle can be dropped, since the task keeps its own. Nobody waits here, so a
            // failed refresh shows only in the log.
            if (!fresh) (void)start_read(inner, executor, key, std::move(loader));
            co_return copy;
        }
    }
    auto read = start_read(inner, executor, key, std::move(loader));
    // The lock must go before the wait: the read's task needs it to store the result before it
    // answers, so waiting with the lock held would never end.
    guard.reset();
    co_return co_await SharedRead::wait(std::move(read));
}

Task<Result<Options>> ModelCatalogCache::models(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                std::string key, Loader loader) {
    return lookup(std::move(settings), std::move(key), false, std::move(loader));
}

Task<Result<Options>> ModelCatalogCache::fresh_models(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                      std::string key, Loader loader) {
    return lookup(std::move(settings), std::move(key), true, std::move(loader));
}

Task<void> ModelCatalogCache::invalidate() {
    auto inner = inner_;
    auto guard = co_await inner->lock.lock();
    // A read started at generation 0 that ends after this step finds 1 and returns without
    // storing.
    ++inner->generation;
    inner->entries.clear();
    // This drops only the entries. Each task holds its own handle and still answers its waiters,
    // while the next lookup of a key starts a new read.
    inner->in_flight.clear();
    if (inner->settings) {
        co_await inner->delete_saved();
    } else {
        inner->delete_pending = true;
    }
}

} // namespace tovalo::agents::model_catalog
