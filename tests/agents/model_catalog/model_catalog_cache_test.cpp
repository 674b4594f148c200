// The model catalog cache on a hand-moved clock, with scripted loaders and a
// real settings table: one shared read per key, stale lists served at once,
// the saved row restored, replaced and deleted, invalidations during reads,
// and reads whose task ends without a result.
#include "agents/model_catalog/model_catalog_cache.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace tovalo::agents::model_catalog {
namespace {

using namespace std::chrono_literals;
using platform::async::Task;
using runtime::ChatModelOption;
using Options = ModelCatalogCache::Options;

// The settings row the cache saves to. The same text opens its log warnings and is repeated inside
// the SQL triggers below, so a change here must be made there too.
constexpr std::string_view kKey = "test_model_catalogs";

// The reasoning efforts are the same for every option, so two lists are equal exactly when they
// hold the same model ids in the same order.
Options list_of(std::initializer_list<std::string> ids) {
    Options options;
    for (const auto& id : ids) {
        ChatModelOption option;
        option.model = id;
        option.supported_reasoning_efforts = {"low", "high"};
        option.default_reasoning_effort = "high";
        options.push_back(std::move(option));
    }
    return options;
}

// Loaders whose reads wait until the test answers them, in the order they
// started; `runs` counts the loader runs.
class GatedLoads {
public:
    // The loader keeps a bare pointer to this object, so the object must outlive every read
    // started through it.
    ModelCatalogCache::Loader loader() {
        return [this] { return load(this); };
    }
    int runs() const { return runs_.load(); }
    // Answers the oldest read still waiting; false when none waits.
    bool answer(Result<Options> result) {
        // The sender is moved out under the lock but used after it is released, so nothing that
        // the send wakes can run into the held mutex.
        std::optional<platform::async::OneshotSender<Result<Options>>> gate;
        {
            std::lock_guard lock(mutex_);
            if (gates_.empty()) return false;
            gate.emplace(std::move(gates_.front()));
            gates_.pop_front();
        }
        gate->send(std::move(result));
        return true;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return gates_.size();
    }

private:
    // A static coroutine taking the pointer as a parameter: the pointer is copied into the
    // coroutine's frame, so the read does not depend on the lambda that started it.
    static Task<Result<Options>> load(GatedLoads* self) {
        auto [gate, wait] = platform::async::oneshot<Result<Options>>();
        {
            std::lock_guard lock(self->mutex_);
            self->gates_.push_back(std::move(gate));
        }
        // Counted after the gate is queued. A test that sees runs() reach 1 can therefore call
        // answer() at once and be sure to find the read waiting.
        ++self->runs_;
        auto answered = co_await wait.receive();
        // An empty result means the sender was destroyed without an answer; the read then ends
        // with an error instead of hanging.
        if (!answered) co_return Err(AppError::internal_error("the test dropped the read"));
        co_return std::move(*answered);
    }

    mutable std::mutex mutex_;
    std::deque<platform::async::OneshotSender<Result<Options>>> gates_;
    std::atomic<int> runs_{0};
};

// A loader that answers at once, counting its runs.
struct CountedLoader {
    // Shared, so loaders made from one CountedLoader add to the same total, whatever lists they
    // return.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    ModelCatalogCache::Loader operator()(Result<Options> result) const {
        // The counter and the result are captured by value, so the loader may run later, or more
        // than once, without this object.
        return [runs = runs, result] { return answer(runs, result); };
    }
    static Task<Result<Options>> answer(std::shared_ptr<std::atomic<int>> runs, Result<Options> result) {
        ++*runs;
        co_return result;
    }
};

// The co_return makes this a coroutine, so the exception is raised inside the task and reaches
// whoever awaits it. In a plain function it would leave the loader call itself.
Task<Result<Options>> throwing_load(bool fail) {
    if (fail) throw std::runtime_error("boom");
    co_return Options{};
}

class ModelCatalogCacheTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        // Reads still parked at a gate are answered with an error first, so none is left waiting
        // when the runtime shuts down. The loop ends when answer() finds no gate.
        while (gated.answer(Err(AppError::internal_error("the test ended")))) {
        }
        rt->shutdown();
        (void)platform::log::capture_take();
    }

    template <class T>
    T run(Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }
    // The lookup that accepts a stale list: it waits for the loader only when there is no list for
    // the key.
    Result<Options> models(std::string key, ModelCatalogCache::Loader loader) {
        return run(cache->models(settings, std::move(key), std::move(loader)));
    }
    // The lookup that insists on a fresh list: with a stale or restored one it waits for a read
    // and returns that read's result, errors included.
    Result<Options> fresh(std::string key, ModelCatalogCache::Loader loader) {
        return run(cache->fresh_models(settings, std::move(key), std::move(loader)));
    }
    // Needed for gated loaders: fresh() would block the test thread, which is the one that has to
    // open the gate.
    tovalo::testing::Started<Result<Options>> start_fresh(std::string key, ModelCatalogCache::Loader loader) {
        return tovalo::testing::start(*rt, cache->fresh_models(settings, std::move(key), std::move(loader)));
    }
    std::optional<std::string> saved_row() const { return MUST(settings->get_setting(kKey)); }
    runtime::ModelCatalogDocument saved_document() const {
        auto row = saved_row();
        // A missing row fails the test here, and the early return keeps the empty optional from
        // being dereferenced.
        EXPECT_TRUE(row);
        if (!row) return {};
        return MUST(runtime::read_model_catalog_document(*row));
    }
    void save_row(const runtime::ModelCatalogDocument& document) {
        ASSERT_TRUE(settings->set_setting(kKey, runtime::write_model_catalog_document(document)));
    }
    // Waits (bounded) for the background read to store its list.
    bool saved_with(const std::string& key, const Options& list) {
        // A refresh behind a stale answer is not awaited by the lookup that started it, so its
        // effect can only be polled for. A missing row, an unreadable document or an older list
        // counts as not yet.
        return tovalo::testing::eventually([&] {
            auto row = MUST(settings->get_setting(kKey));
            if (!row) return false;
            auto document = runtime::read_model_catalog_document(*row);
            return document && document->contains(key) && document->at(key) == list;
        });
    }

    // Declared before the runtime, which is built on it. List ages change only when a test
    // advances this clock.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime(clock);
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // Lists stay fresh for 300 seconds; the 299, 300 and 301 second steps in the tests are chosen
    // around this value.
    std::shared_ptr<ModelCatalogCache> cache = std::make_shared<ModelCatalogCache>(kKey, 300s);
    GatedLoads gated;
    CountedLoader counted;
};

TEST_F(ModelCatalogCacheTest, TwoLookupsWithoutAListShareOneRead) {
    auto first = start_fresh("k", gated.loader());
    ASSERT_TRUE(tovalo::testing::eventually([&] { return gated.runs() == 1; }));
    // The order of this lookup and the answer below is left open. It either joins the running read
    // or finds the list just stored; in both cases the loader count stays at 1.
    auto second = tovalo::testing::start(*rt, cache->models(settings, "k", gated.loader()));
    ASSERT_TRUE(gated.answer(list_of({"a", "b"})));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.take(), list_of({"a", "b"}));
    EXPECT_EQ(second.take(), list_of({"a", "b"}));
    EXPECT_EQ(gated.runs(), 1);
    EXPECT_EQ(saved_document(), (runtime::ModelCatalogDocument{{"k", list_of({"a", "b"})}}));
}

TEST_F(ModelCatalogCacheTest, AStaleListIsAnsweredAtOnceWithOneRefreshBehindIt) {
    ASSERT_TRUE(models("k", counted(list_of({"old"}))));
    // The age is now exactly 300 seconds, which already counts as stale.
    clock->advance(300s);

    // Answered at once, while the refresh waits for its loader.
    EXPECT_EQ(models("k", gated.loader()), list_of({"old"}));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return gated.runs() == 1; }));
    // A separate gate for the second stale lookup. If that lookup began a read of its own, it
    // would show up here instead of being lost in the first gate's count.
    GatedLoads second;
    EXPECT_EQ(models("k", second.loader()), list_of({"old"}));
    EXPECT_EQ(second.runs(), 0);

    ASSERT_TRUE(gated.answer(list_of({"new"})));
    ASSERT_TRUE(saved_with("k", list_of({"new"})));
    // The refreshed list is fresh: no further read.
    EXPECT_EQ(fresh("k", counted(list_of({"unused"}))), list_of({"new"}));
    // The one run is the read that filled the cache; "unused" was never loaded.
    EXPECT_EQ(counted.runs->load(), 1);
}

TEST_F(ModelCatalogCacheTest, AListExactlyAsOldAsTheFreshnessIsStale) {
    ASSERT_TRUE(models("k", counted(list_of({"one"}))));
    // At 299 seconds the list is still fresh and "two" is not read. One second later the age
    // equals the limit, and the same call reads again.
    clock->advance(299s);
    EXPECT_EQ(fresh("k", counted(list_of({"two"}))), list_of({"one"}));
    EXPECT_EQ(counted.runs->load(), 1);
    clock->advance(1s);
    EXPECT_EQ(fresh("k", counted(list_of({"two"}))), list_of({"two"}));
    EXPECT_EQ(counted.runs->load(), 2);
}

TEST_F(ModelCatalogCacheTest, AFreshLookupWaitsAndGetsTheReadsErrorDespiteAStaleList) {
    ASSERT_TRUE(models("k", counted(list_of({"old"}))));
    clock->advance(301s);
    auto waiting = start_fresh("k", gated.loader());
    ASSERT_TRUE(tovalo::testing::eventually([&] { return gated.waiting() == 1; }));
    // The stale "old" is in memory, yet the caller is still waiting: a fresh lookup does not
    // settle for it.
    EXPECT_FALSE(waiting.done());
    ASSERT_TRUE(gated.answer(Err(AppError::external_service_error("catalog down"))));
    ASSERT_TRUE(waiting.wait());
    auto failed = waiting.take();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "External service error: catalog down");
    EXPECT_NE(platform::log::capture_peek().find(
                  "test_model_catalogs: the catalog read failed: External service error: catalog down"),
              std::string::npos)
        << platform::log::capture_peek();

    // The older list stays and is served as stale, each time with a new read.
    EXPECT_EQ(models("k", counted(list_of({"newer"}))), list_of({"old"}));
    ASSERT_TRUE(saved_with("k", list_of({"newer"})));
    // Two counted runs: the first fill and the refresh to "newer". The failed read went through
    // the gate and is not counted.
    EXPECT_EQ(counted.runs->load(), 2);
}

TEST_F(ModelCatalogCacheTest, RestoredListsAreNeverFreshAndNeverReplaceAListInMemory) {
    // A lookup without the repository reads into memory only.
    ASSERT_EQ(run(cache->models(nullptr, "a", counted(list_of({"memory"})))), list_of({"memory"}));
    EXPECT_FALSE(saved_row());
    // Written straight to the table, behind the cache's back. "a" differs from the list in memory,
    // so the next lookup shows which of the two wins.
    save_row({{"a", list_of({"saved-a"})}, {"b", list_of({"saved-b"})}, {"c", list_of({"saved-c"})}});

    // The first lookup with the repository restores "b" and "c" but keeps "a".
    EXPECT_EQ(fresh("a", counted(list_of({"unused"}))), list_of({"memory"}));
    EXPECT_EQ(counted.runs->load(), 1);
    // A restored list is answered at once by a non-fresh lookup, with a read behind it ...
    EXPECT_EQ(models("b", gated.loader()), list_of({"saved-b"}));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return gated.runs() == 1; }));
    ASSERT_TRUE(gated.answer(list_of({"read-b"})));
    ASSERT_TRUE(saved_with("b", list_of({"read-b"})));
    // ... and never by a fresh one, even before any time passed.
    EXPECT_EQ(fresh("c", counted(list_of({"read-c"}))), list_of({"read-c"}));
    // Counted runs are "memory" and "read-c"; "read-b" came through the gate.
    EXPECT_EQ(counted.runs->load(), 2);
    // The saved row holds every key.
    EXPECT_EQ(saved_document(), (runtime::ModelCatalogDocument{{"a", list_of({"memory"})},
                                                               {"b", list_of({"read-b"})},
                                                               {"c", list_of({"read-c"})}}));
}

TEST_F(ModelCatalogCacheTest, AnInvalidationDuringAReadAnswersItsWaitersButStoresNothing) {
    // Another key is filled first, so there is a saved row for the invalidation to delete and a
    // second list that must be forgotten.
    ASSERT_TRUE(models("other", counted(list_of({"x"}))));
    ASSERT_TRUE(saved_row());
    auto waiting = start_fresh("k", gated.loader());
    ASSERT_TRUE(tovalo::testing::eventually([&] { return gated.waiting() == 1; }));
    // The read for "k" is parked at its gate, so the invalidation falls between its start and its
    // result.
    run(cache->invalidate());
    EXPECT_FALSE(saved_row());

    ASSERT_TRUE(gated.answer(list_of({"during"})));
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.take(), list_of({"during"}));
    // Saving the late result would bring back what was just invalidated, so the row must stay
    // deleted even though the waiter got its list.
    EXPECT_FALSE(saved_row());
    // Not stored: the next lookup reads again, for either key.
    EXPECT_EQ(models("k", counted(list_of({"after"}))), list_of({"after"}));
    EXPECT_EQ(models("other", counted(list_of({"y"}))), list_of({"y"}));
    // The three runs are "x", "after" and "y". The last two show that neither the late result nor
    // the older list was kept in memory.
    EXPECT_EQ(counted.runs->load(), 3);
    EXPECT_EQ(saved_document(), (runtime::ModelCatalogDocument{{"k", list_of({"after"})}, {"other", list_of({"y"})}}));
}

TEST_F(ModelCatalogCacheTest, AnInvalidationBeforeTheFirstLookupDeletesTheSavedRowThen) {
    // "gone" is never looked up again. Had the row been restored, it would turn up in the document
    // saved at the end.
    save_row({{"k", list_of({"saved"})}, {"gone", list_of({"saved"})}});
    run(cache->invalidate());
    // Nothing knew the repository yet: the row is still there ...
    EXPECT_TRUE(saved_row());
    // ... until the first lookup, which deletes it instead of restoring it.
    EXPECT_EQ(models("k", counted(list_of({"read"}))), list_of({"read"}));
    EXPECT_EQ(saved_document(), (runtime::ModelCatalogDocument{{"k", list_of({"read"})}}));
}

TEST_F(ModelCatalogCacheTest, ACallerThatStopsWaitingDoesNotStopTheRead) {
    // Everything the coroutine needs is passed as a parameter. The lambda is a temporary that dies
    // at the end of this statement, so captures would dangle once the task resumes.
    auto caller = platform::async::spawn_with_handle(*rt, [](std::shared_ptr<ModelCatalogCache> cache,
                                                             std::shared_ptr<db_utils::SettingsRepository> settings,
                                                             ModelCatalogCache::Loader loader) -> Task<void> {
        (void)co_await cache->fresh_models(std::move(settings), "k", std::move(loader));
    }(cache, settings, gated.loader()));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return gated.waiting() == 1; }));
    caller.abort();
    // The caller must be finished before the gate opens; otherwise it might still receive the
    // list, and the test would not show that the read goes on alone.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return caller.is_finished(); }));

    ASSERT_TRUE(gated.answer(list_of({"kept"})));
    ASSERT_TRUE(saved_with("k", list_of({"kept"})));
    EXPECT_EQ(fresh("k", counted(list_of({"unused"}))), list_of({"kept"}));
    // Zero, because the one read that ran was gated. Its list was stored and is fresh with nobody
    // left waiting for it.
    EXPECT_EQ(counted.runs->load(), 0);
}

TEST_F(ModelCatalogCacheTest, ALoaderThatThrowsFailsItsWaitersAndTheNextLookupReadsAgain) {
    ModelCatalogCache::Loader throwing = [] { return throwing_load(true); };
    auto failed = models("k", throwing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "INTERNAL_ERROR");
    EXPECT_EQ(failed.error().to_string(), "Internal error: The model catalog read stopped: the read task failed: boom");
    // The failed read must not stay registered as the running one, or this lookup would join it
    // and never call its own loader.
    EXPECT_EQ(models("k", counted(list_of({"read"}))), list_of({"read"}));
    EXPECT_EQ(counted.runs->load(), 1);
    EXPECT_FALSE(saved_document().empty());
}

TEST_F(ModelCatalogCacheTest, EachWarningNamesTheSettingsKeyFirst) {
    // An unparsable row leaves an empty cache and is replaced by the next save.
    ASSERT_TRUE(settings->set_setting(kKey, "not json"));
    EXPECT_EQ(models("k", counted(list_of({"read"}))), list_of({"read"}));
    EXPECT_EQ(counted.runs->load(), 1);
    EXPECT_NE(platform::log::capture_peek().find("test_model_catalogs: cannot parse the catalogs: JSON error: "),
              std::string::npos)
        << platform::log::capture_peek();
    EXPECT_EQ(saved_document(), (runtime::ModelCatalogDocument{{"k", list_of({"read"})}}));

    // A failed save keeps the lists in memory.
    exec("CREATE TRIGGER refuse_catalog_writes BEFORE UPDATE ON app_settings WHEN NEW.key = 'test_model_catalogs' "
         "BEGIN SELECT RAISE(ABORT, 'writes refused'); END");
    // Inserts are refused along with updates, so the save fails whichever way the row is written.
    exec("CREATE TRIGGER refuse_catalog_inserts BEFORE INSERT ON app_settings WHEN NEW.key = 'test_model_catalogs' "
         "BEGIN SELECT RAISE(ABORT, 'writes refused'); END");
    EXPECT_EQ(models("j", counted(list_of({"j"}))), list_of({"j"}));
    EXPECT_NE(platform::log::capture_peek().find("test_model_catalogs: cannot save the catalogs: "), std::string::npos)
        << platform::log::capture_peek();
    // A fresh lookup answers "j" without a read, so the list was kept in memory although its save
    // failed.
    EXPECT_EQ(fresh("j", counted(list_of({"unused"}))), list_of({"j"}));

    // A failed delete leaves the memory cleared.
    exec("CREATE TRIGGER refuse_catalog_deletes BEFORE DELETE ON app_settings WHEN OLD.key = 'test_model_catalogs' "
         "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
    // The row cannot be deleted, but the call still completes. The lookup below then gets "j2"
    // instead of "j", so neither memory nor the leftover row supplied the answer.
    run(cache->invalidate());
    EXPECT_NE(platform::log::capture_peek().find("test_model_catalogs: cannot delete the catalogs: "),
              std::string::npos)
        << platform::log::capture_peek();
    EXPECT_EQ(models("j", counted(list_of({"j2"}))), list_of({"j2"}));
}

TEST_F(ModelCatalogCacheTest, AnUnreadableRowStartsAnEmptyCache) {
    // With the table renamed, both the load and the later save fail. The lookup must still return
    // what the loader read, and the fresh lookup at the end finds that list in memory.
    exec("ALTER TABLE app_settings RENAME TO app_settings_elsewhere");
    EXPECT_EQ(models("k", counted(list_of({"read"}))), list_of({"read"}));
    const std::string logged = platform::log::capture_peek();
    EXPECT_NE(logged.find("test_model_catalogs: cannot load the catalogs: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("test_model_catalogs: cannot save the catalogs: "), std::string::npos) << logged;
    EXPECT_EQ(fresh("k", counted(list_of({"unused"}))), list_of({"read"}));
}

} // namespace
} // namespace tovalo::agents::model_catalog
