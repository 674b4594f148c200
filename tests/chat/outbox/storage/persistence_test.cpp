// Outbox storage on a real database: the row, the cache, the change event and
// the queue follow-up of every write, held entries written back unchanged,
// failures that leave everything as it was, and the per-session lock.
#include "chat/outbox/storage/outbox_storage_fixture.hpp"

#include "chat/outbox/model/persisted.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tovalo::chat::outbox::storage::persistence {
namespace {

using namespace std::chrono_literals;
using model::persisted::kUnverifiedEntryError;
using model::records::WorkspaceChatOutboxStatus;
using Json = nlohmann::json;
using testing::OutboxStorageTest;

// Keeps order and duplicates, so comparing the result checks the sequence as well as the
// membership.
std::vector<std::string> queue_ids(const Entries& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.queue_id);
    return ids;
}

// The stored element of one entry, as the writer makes it.
std::string element_of(const Entry& entry) {
    // Serializes a list of one and cuts off the outer brackets: "[{...}]" of length n becomes the
    // n - 2 characters between them. There is no earlier row to copy from, so this suits ordinary
    // entries and not held ones.
    const auto text = MUST(serialized_entries_for_persistence({entry}, std::nullopt, entry.session_id));
    return text.substr(1, text.size() - 2);
}

// A plain function: a lambda written in a coroutine's body would lose its
// captures under g++ 12.
EntriesChange appending(Entry added) {
    return [added = std::move(added)](Entries entries) {
        entries.push_back(added);
        return entries;
    };
}

// One entry fills the optional members and the other uses the steer mode, so a member lost on the
// way shows up. The same list must come back from the write itself, from the cache and from the
// decoded row.
TEST_F(OutboxStorageTest, WrittenListReadsBackAsItselfAndIsCached) {
    auto full = entry("q-1", base);
    full.attachments = {{"/tmp/a.png", "a.png", "image", "image/png", 42}, {"/tmp/b.txt", "b.txt", "file", {}, {}}};
    full.thread_id = "th-1";
    full.session_message = testing::sample_origin();
    full.hold_reason = "Approve it first.";
    auto steer = entry("q-2", base);
    steer.send_mode = model::records::WorkspaceChatOutboxSendMode::SteerRunning;
    steer.expected_active_run_id = "run-1";
    steer.status = WorkspaceChatOutboxStatus::Sending;
    const Entries list{full, steer};

    const auto written = write(base, list);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(*written, list);
    EXPECT_EQ(cached_entries(base), list);
    EXPECT_EQ(MUST(decode_stored_entries(*row(base), base)), list);

    // The stored element: the members the loader reads always present, the
    // fingerprint, and the origin in place of the shown message.
    const auto stored = Json::parse(*row(base));
    ASSERT_EQ(stored.size(), 2u);
    const auto& second = stored[1];
    for (const char* key : {"threadId", "selectionSnapshot", "accessMode", "error", "speedMode", "rollbackBeforeSend",
                            "sendMode", "source", "messagePreview", "expectedActiveRunId"}) {
        EXPECT_TRUE(second.contains(key)) << key;
    }
    EXPECT_TRUE(second["threadId"].is_null());
    EXPECT_TRUE(second["accessMode"].is_null());
    EXPECT_TRUE(second["error"].is_null());
    EXPECT_EQ(second["speedMode"], "standard");
    EXPECT_EQ(second["rollbackBeforeSend"], false);
    EXPECT_EQ(second["payloadFingerprint"], model::persisted::persisted_entry_fingerprint(steer));
    EXPECT_FALSE(stored[0].contains("message"));
    EXPECT_EQ(stored[0]["sessionMessage"], session_messages::to_json_value(testing::sample_origin()));
    // An absent value is written as an explicit null. The first entry has no run id, unlike the
    // second, whose keys the loop above checked.
    EXPECT_TRUE(stored[0]["expectedActiveRunId"].is_null());
}

// The loader trims, so the fingerprint must fit the trimmed values: " /tmp/voice.ogg " loads as
// "/tmp/voice.ogg", and a media type of only blanks loads as absent. A fingerprint over the
// untrimmed text would no longer match, and the entry would come back held with an error.
TEST_F(OutboxStorageTest, ValuesTheLoaderTrimsAreWrittenSoTheEntryStillVerifies) {
    auto e = entry("q-1", base);
    e.session_id = " " + base + " ";
    e.attachments = {{" /tmp/voice.ogg ", " voice.ogg\n", "audio", "  ", 7}, {"/tmp/x", "x", "file", " text/plain ", {}}};
    ASSERT_TRUE(write(base, {e}));

    const auto loaded = MUST(decode_stored_entries(*row(base), base));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].error, std::nullopt);
    EXPECT_EQ(loaded[0].session_id, base);
    EXPECT_EQ(loaded[0].attachments,
              (std::vector<model::records::WorkspaceChatOutboxAttachment>{{"/tmp/voice.ogg", "voice.ogg", "audio", {}, 7},
                                                                          {"/tmp/x", "x", "file", "text/plain", {}}}));
}

// Writing an empty list means deleting. Neither the row nor the cache ever represents "no entries"
// as an empty list; both simply lack the session.
TEST_F(OutboxStorageTest, EmptyWriteDeletesTheRowWithoutReadingItAndDropsTheKey) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    ASSERT_TRUE(cached_entries(base));
    // A row no non-empty write could get past: the delete never reads it.
    put_row(base, "{\"not\":\"an array\"}");

    const auto written = write(base, {});
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_TRUE(written->empty());
    EXPECT_FALSE(row(base));
    EXPECT_FALSE(cached_entries(base));

    // A missing row is a successful load of nothing, and it leaves no cache key behind.
    const auto loaded = await(ensure_session_loaded(app, base));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(cached_entries(base));
}

// There is no shortcut for an unchanged list: a change that returns its input goes through the
// same steps as any other.
TEST_F(OutboxStorageTest, ChangeThatChangesNothingStillWritesEmitsAndFollows) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    // The time is set back to 1 because both writes could fall on the same clock reading, and an
    // equal value would not show that the row was written again.
    exec("UPDATE workspace_chat_outbox SET updated_at = 1 WHERE session_id = $1", {base});
    // The first write also emitted and followed, so differences are compared rather than totals.
    const auto events_before = outbox_events().size();
    const auto calls_before = follower->calls().size();

    ASSERT_TRUE(change(base, [](Entries entries) { return entries; }));
    EXPECT_GT(count("SELECT updated_at FROM workspace_chat_outbox WHERE session_id = $1", {base}), 1);
    EXPECT_EQ(outbox_events().size(), events_before + 1);
    EXPECT_EQ(follower->calls().size(), calls_before + 1);
}

// The hook runs in the middle of the second write, so what it sees proves the order: the event is
// already out, and both cache and row already hold q-1 and q-2.
TEST_F(OutboxStorageTest, EventComesAfterTheRowAndTheCacheAndBeforeTheFollowUp) {
    auto message = entry("q-1", base);
    message.session_message = testing::sample_origin();
    message.hold_reason = "Approve it first.";
    ASSERT_TRUE(write(base, {message}));
    // Drops the first write's event, so the hook and the final check see only the second one. The
    // follower's records are not cleared, which is why calls.back() is used below.
    app->clear();

    // If the hook never ran, its expectations would pass unnoticed; this flag turns that into a
    // failure.
    bool checked = false;
    follower->on_call = [&] {
        checked = true;
        EXPECT_EQ(outbox_events(), std::vector<std::string>{base});
        // The fallback list makes a missing cache entry fail the comparison instead of
        // dereferencing an empty optional inside the write.
        EXPECT_EQ(queue_ids(cached_entries(base).value_or(Entries{})), (std::vector<std::string>{"q-1", "q-2"}));
        EXPECT_EQ(MUST(decode_stored_entries(row(base).value_or("[]"), base)).size(), 2u);
    };
    ASSERT_TRUE(change(base, [&](Entries entries) {
                    entries.push_back(entry("q-2", base));
                    return entries;
                }, false));
    EXPECT_TRUE(checked);

    const auto calls = follower->calls();
    ASSERT_FALSE(calls.empty());
    const auto& last = calls.back();
    // The states describe the list before the change: q-2 is missing here but present in
    // entries_after.
    EXPECT_EQ(last.states_before, (std::vector<testing::QueuedSessionMessageState>{{"op-q-1", true, true}}));
    EXPECT_EQ(queue_ids(last.entries_after), (std::vector<std::string>{"q-1", "q-2"}));
    // The write passed false where the helper's default is true, so this shows that the caller's
    // choice reaches the follower.
    EXPECT_FALSE(last.decline_removed_messages);

    // Exactly this value, under "device-link-event" only.
    const auto emitted = app->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "device-link-event");
    // Parsed values are compared, so the order of keys does not matter, but an extra or missing
    // member fails.
    EXPECT_EQ(Json::parse(emitted[0].payload_json),
              Json::parse(R"({"type":"chat:outbox-updated","payload":{"appSessionId":")" + base +
                          R"("},"relayOrigin":"local"})"));
}

TEST_F(OutboxStorageTest, EventOfAChildSessionCarriesItsOwnId) {
    ASSERT_TRUE(write(child, {entry("q-1", child)}));
    EXPECT_EQ(outbox_events(), std::vector<std::string>{child});
}

// By the time the event is sent, the row is already stored. A failed emit therefore becomes a
// warning rather than an error, and the follow-up still gets its one call.
TEST_F(OutboxStorageTest, AFailedEmitIsLoggedAndTheWriteStillSucceeds) {
    app->fail_event("device-link-event", "window closed");
    platform::log::capture_start();
    const auto written = write(base, {entry("q-1", base)});
    const auto logged = platform::log::capture_take();
    ASSERT_TRUE(written);
    EXPECT_TRUE(row(base));
    EXPECT_NE(logged.find("WARN app::chat::outbox::storage::persistence: Failed to emit workspace chat outbox update "
                          "for session '" + base + "': "),
              std::string::npos)
        << logged;
    EXPECT_EQ(follower->calls().size(), 1u);
}

TEST_F(OutboxStorageTest, FailedWritesLeaveRowCacheAndEventsAsTheyWere) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    const auto stored = row(base);
    // Together the three triggers refuse inserts, updates and deletes, so a write fails whichever
    // statement it uses, while reads keep working.
    exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON workspace_chat_outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
    exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON workspace_chat_outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON workspace_chat_outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
    app->clear();
    const auto calls_before = follower->calls().size();

    const auto upsert = write(base, {entry("q-1", base), entry("q-2", base)});
    ASSERT_FALSE(upsert);
    // The two paths fail with different kinds: saving a list gives DatabaseError with a prefix,
    // deleting the row gives SqlError. Code that tells errors apart by kind must expect both.
    EXPECT_EQ(upsert.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(upsert.error().detail().starts_with("Failed to save workspace chat outbox: ")) << upsert.error().detail();

    const auto removal = write(base, {});
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().kind(), ErrorKind::SqlError);

    // The cache still lists q-1 alone: neither the refused two-entry list nor the refused deletion
    // reached it.
    EXPECT_EQ(queue_ids(cached_entries(base).value_or(Entries{})), std::vector<std::string>{"q-1"});
    EXPECT_EQ(row(base), stored);

    // A session that was not cached stays uncached.
    const auto first = write(child, {entry("q-9", child)});
    ASSERT_FALSE(first);
    EXPECT_FALSE(cached_entries(child));
    EXPECT_FALSE(row(child));

    EXPECT_TRUE(app->emitted().empty());
    EXPECT_EQ(follower->calls().size(), calls_before);

    // Every failure released the session's lock.
    exec("DROP TRIGGER refuse_update");
    exec("DROP TRIGGER refuse_insert");
    // Had a failure kept the lock, this write would wait until the hang guard made await throw.
    // The delete trigger may stay, since this write saves a list.
    EXPECT_TRUE(write(base, {entry("q-3", base)}));
}

// The texts cover an object, a string that merely contains an array, a number, null, a cut-off
// array and plain text. None is treated as an empty list, since the next write would then replace
// data nobody could read.
TEST_F(OutboxStorageTest, RowThatIsNotAJsonArrayFailsEveryLoad) {
    for (const std::string text : {"{\"queueId\":\"q\"}", "\"[]\"", "42", "null", "[1,", "not json"}) {
        put_row(base, text);
        const auto read = await(read_entries_for_key(settings, base));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().kind(), ErrorKind::JsonError) << text;
        // The second attempt shows that the first failure was not remembered as an empty session.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto loaded = await(ensure_session_loaded(app, base));
            ASSERT_FALSE(loaded) << text;
            EXPECT_EQ(loaded.error().kind(), ErrorKind::JsonError) << text;
        }
        EXPECT_FALSE(cached_entries(base)) << text;
        // A non-empty write has to read the current row first, so it fails as well and the
        // unreadable text stays in place.
        const auto changed = write(base, {entry("q-1", base)});
        ASSERT_FALSE(changed) << text;
        EXPECT_EQ(row(base), text);
    }
}

// Bad elements keep their place and get made-up ids from their zero-based position. The 5 at index
// 1 becomes corrupt-outbox-entry-1. The third element has a queueId, which is trimmed to "q-bad",
// but no operation id, so it gets corrupt-operation-2.
TEST_F(OutboxStorageTest, ElementsThatDoNotLoadAreHeldAndTheListKeepsItsLength) {
    const auto good = element_of(entry("q-1", base));
    put_row(base, "[" + good + ", 5 ,{\"queueId\":\" q-bad \",\"userText\":\"keep me\"}]");
    platform::log::capture_start();
    const auto loaded = await(read_entries_for_key(settings, base));
    const auto logged = platform::log::capture_take();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(queue_ids(*loaded), (std::vector<std::string>{"q-1", "corrupt-outbox-entry-1", "q-bad"}));
    EXPECT_EQ((*loaded)[0].error, std::nullopt);
    EXPECT_EQ((*loaded)[1].operation_id, "corrupt-operation-1");
    EXPECT_EQ((*loaded)[2].operation_id, "corrupt-operation-2");
    EXPECT_EQ((*loaded)[2].user_text, "keep me");
    // Starts at 1 because the element at 0 loads normally. A held entry carries the error and has
    // auto_drain off.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ((*loaded)[i].error, std::string(kUnverifiedEntryError));
        EXPECT_FALSE((*loaded)[i].auto_drain);
        EXPECT_EQ((*loaded)[i].session_id, base);
    }
    EXPECT_NE(logged.find("Blocked corrupted workspace chat outbox entry 1 for session '" + base + "'"),
              std::string::npos);
    EXPECT_NE(logged.find("Blocked corrupted workspace chat outbox entry 2 for session '" + base + "'"),
              std::string::npos);
}

// The hold for a missing selection exists only in memory. It is put on while loading, must not
// leak into the row on a later write, and is put on again by the next load.
TEST_F(OutboxStorageTest, MissingSelectionHoldIsWrittenBackUnchangedAndHeldAgainAfterAReload) {
    auto bare = entry("q-1", base);
    bare.selection_snapshot.reset();
    const auto bare_element = element_of(bare);
    auto failed = entry("q-2", base);
    failed.selection_snapshot.reset();
    // An entry that already has an error keeps it: the hold text fills in only where there is
    // none.
    failed.error = "The agent refused it.";
    put_row(base, "[" + bare_element + "," + element_of(failed) + "]");

    const auto loaded = await(ensure_session_loaded(app, base));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].error, std::string(kMissingSelectionHold));
    EXPECT_EQ((*loaded)[1].error, "The agent refused it.");
    for (const auto& e : *loaded) {
        EXPECT_FALSE(e.auto_drain);
        EXPECT_EQ(e.status, WorkspaceChatOutboxStatus::Queued);
    }

    ASSERT_TRUE(change(base, [&](Entries entries) {
        entries.push_back(entry("q-3", base));
        return entries;
    }));
    const auto stored = Json::parse(*row(base));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].dump(), Json::parse(bare_element).dump());
    // The dumps above could hide differences in spacing or number format, so the raw text is
    // compared too, starting at 1 to step over the opening bracket.
    EXPECT_EQ(row(base)->substr(1, bare_element.size()), bare_element);

    // Empties the cache so that the next load has to build the entries from the row again.
    clear_cached_entries_for_deleted_base_session(base);
    const auto reloaded = await(ensure_session_loaded(app, base));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)[0].error, std::string(kMissingSelectionHold));
    EXPECT_FALSE((*reloaded)[0].auto_drain);
}

// Only entries without a selection are touched: they go back to Queued with auto_drain off, even
// from Sending, and an earlier error stays. An entry with a selection passes through equal in all
// members, and the order is kept.
TEST_F(OutboxStorageTest, BlockingMissingSelectionsKeepsAnExistingError) {
    auto bare = entry("q-1", base);
    bare.selection_snapshot.reset();
    bare.status = WorkspaceChatOutboxStatus::Sending;
    auto failed = bare;
    failed.queue_id = "q-2";
    failed.error = "Earlier failure";
    const auto kept = entry("q-3", base);

    const auto blocked = block_entries_missing_selection({bare, failed, kept});
    ASSERT_EQ(queue_ids(blocked), (std::vector<std::string>{"q-1", "q-2", "q-3"}));
    EXPECT_EQ(blocked[0].error, std::string(kMissingSelectionHold));
    EXPECT_EQ(blocked[1].error, "Earlier failure");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(blocked[i].status, WorkspaceChatOutboxStatus::Queued);
        EXPECT_FALSE(blocked[i].auto_drain);
    }
    EXPECT_EQ(blocked[2], kept);
}

TEST_F(OutboxStorageTest, AnUnverifiableElementWithoutIdsSurvivesLaterChangesByteForByte) {
    // No ids, numbers a parser would rewrite, blanks inside: none of it may change.
    const std::string held = R"({ "userText": "draft", "size": 1e3, "huge": 1180591620717411303424 })";
    // The held element sits at index 2, so it is loaded as corrupt-outbox-entry-2.
    put_row(base, "[" + element_of(entry("q-a", base)) + "," + element_of(entry("q-b", base)) + "," + held + "]");

    ASSERT_TRUE(change(base, [](Entries entries) {
        std::erase_if(entries, [](const Entry& e) { return e.queue_id == "q-a"; });
        return entries;
    }));
    ASSERT_TRUE(change(base, [&](Entries entries) {
        return model::runtime::upsert_entry(std::move(entries), entry("q-n", base), true);
    }));
    // The made-up id stays with the entry in memory: after q-a is erased the entry has moved, yet
    // it is still addressed by its old number 2. The reorder then puts it first.
    const std::vector<std::string> order{"corrupt-outbox-entry-2", "q-n", "q-b"};
    const auto reordered = change(base, [&](Entries entries) {
        return model::runtime::reorder_entries_by_order(entries, order);
    });
    ASSERT_TRUE(reordered) << reordered.error().to_string();
    EXPECT_EQ(queue_ids(*reordered), order);

    const auto text = *row(base);
    // The comma is part of the check: the held text must end exactly there, with another element
    // after it.
    EXPECT_TRUE(text.starts_with("[" + held + ",")) << text;
    // The held entry loads the same way from the rewritten row.
    clear_cached_entries_for_deleted_base_session(base);
    const auto reloaded = await(ensure_session_loaded(app, base));
    ASSERT_TRUE(reloaded);
    // The id is made anew from the position at each load, so the same element is now number 0
    // instead of 2. Such ids must not be relied on across a reload.
    EXPECT_EQ(queue_ids(*reloaded), (std::vector<std::string>{"corrupt-outbox-entry-0", "q-n", "q-b"}));
    EXPECT_EQ((*reloaded)[0].user_text, "draft");
}

// These entries are built by hand and so carry no stored text. The writer has to find their bytes
// by matching them with the records of the current row, and each record can serve one entry only.
TEST_F(OutboxStorageTest, HeldEntriesBuiltInMemoryTakeTheirStoredRecordOnce) {
    const std::string element = R"({"queueId":"q-x","operationId":"op-x","userText":"old","createdAt":1.5})";
    auto held = entry("q-x", base);
    held.operation_id = "op-x";
    held.error = std::string(kUnverifiedEntryError);
    held.auto_drain = false;

    // One held entry matches the one stored record.
    auto records = MUST(stored_records("[" + element + "]"));
    // What comes back is the record's own text, with its "old" and 1.5, and not a new
    // serialization of the entry.
    EXPECT_EQ(MUST(take_original_blocked_record(records, held, base)), element);
    EXPECT_TRUE(records[0].taken);

    // Two held entries matching one record: the whole write fails.
    put_row(base, "[" + element + "]");
    const auto stored = row(base);
    // The first copy takes the only record and the second finds none left. Writing just one would
    // lose a message silently, so nothing is written.
    const auto twice = write(base, {held, held});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), ErrorKind::StorageError);
    EXPECT_EQ(twice.error().detail(),
              "Could not preserve blocked workspace chat message 'q-x' without changing its stored data.");
    EXPECT_EQ(row(base), stored);

    // A held entry whose record is gone cannot be written either.
    auto stranger = held;
    // The operation id still equals op-x, so that alone is not enough to claim the record.
    stranger.queue_id = "q-y";
    EXPECT_FALSE(write(base, {stranger}));
    EXPECT_EQ(row(base), stored);

    // Entries loaded from the row carry their own element instead.
    const auto loaded = await(read_entries_for_key(settings, base));
    ASSERT_TRUE(loaded);
    // The same duplicate that failed above now succeeds: each loaded copy brings its own text, so
    // no record has to be matched and the element is written twice.
    ASSERT_TRUE(write(base, {(*loaded)[0], (*loaded)[0]}));
    EXPECT_EQ(row(base), "[" + element + "," + element + "]");
}

// Derived sessions are recognised by the base id followed by "::", at any depth. The lookalike
// also begins with the base id, but an "x" comes before its "::", so a plain prefix test would
// wrongly drop it.
TEST_F(OutboxStorageTest, ClearingADeletedSessionDropsItAndItsDerivedSessionsOnly) {
    const std::string other = "s-other-" + utils::ids::new_v4_uuid();
    const std::string lookalike = base + "x::skills-agent";
    for (const auto& id : {base, child, child + "::run-2", other, other + "::skills-agent", lookalike}) {
        store_session_entries(id, {entry("q-1", id)});
    }
    clear_cached_entries_for_deleted_base_session(base);
    EXPECT_FALSE(cached_entries(base));
    EXPECT_FALSE(cached_entries(child));
    EXPECT_FALSE(cached_entries(child + "::run-2"));
    EXPECT_TRUE(cached_entries(other));
    EXPECT_TRUE(cached_entries(other + "::skills-agent"));
    EXPECT_TRUE(cached_entries(lookalike));
}

// A caller may change the list it stored or the one it read without affecting the cache. Storing
// an empty list removes the key, so a cached list has at least one entry.
TEST_F(OutboxStorageTest, CacheStoresCopiesAndNeverAnEmptyList) {
    auto list = Entries{entry("q-1", base)};
    store_session_entries(base, list);
    list[0].user_text = "changed after storing";
    auto copy = cached_entries(base);
    ASSERT_TRUE(copy);
    EXPECT_EQ((*copy)[0].user_text, "Hello");
    (*copy)[0].user_text = "changed after reading";
    EXPECT_EQ((*cached_entries(base))[0].user_text, "Hello");
    store_session_entries(base, {});
    EXPECT_FALSE(cached_entries(base));
}

TEST_F(OutboxStorageTest, LoadCurrentEntriesPrefersTheCacheAndCachesNothing) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    // The cache now disagrees with the row on purpose, so the returned id tells which of the two
    // was read.
    store_session_entries(base, {entry("q-cached", base)});
    EXPECT_EQ(queue_ids(MUST(await(load_current_entries(app, base)))), std::vector<std::string>{"q-cached"});

    put_row(child, "[" + element_of(entry("q-row", child)) + "]");
    EXPECT_EQ(queue_ids(MUST(await(load_current_entries(app, child)))), std::vector<std::string>{"q-row"});
    EXPECT_FALSE(cached_entries(child));
}

// Each change reads the list, adds one entry and writes the list back. Without the session lock
// two tasks could start from the same list and the later write would erase the other's entry. With
// 24 distinct ids, the cache and the row must both end with 24 entries, in whatever order.
TEST_F(OutboxStorageTest, ManyTasksChangingOneSessionLoseNoChange) {
    constexpr int kTasks = 24;
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    for (int i = 0; i < kTasks; ++i) {
        // The lambda captures nothing and gets all it needs as parameters, which are copied into
        // the coroutine frame. The lambda object is gone after this statement, so captures would
        // dangle once the task resumed.
        platform::async::spawn(rt, [](OutboxStorageTest* test, int i, std::atomic<int>* finished,
                                      std::atomic<int>* failed) -> platform::async::Task<void> {
            auto r = co_await mutate_session_entries_by(test->app, test->base, true,
                                                        appending(test->entry("q-" + std::to_string(i), test->base)));
            if (!r) ++*failed;
            // Counted last, so once finished reaches kTasks every failure has been counted too.
            ++*finished;
        }(this, i, &finished, &failed));
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (finished.load() < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(finished.load(), kTasks);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(cached_entries(base)->size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(MUST(decode_stored_entries(*row(base), base)).size(), static_cast<std::size_t>(kTasks));
    EXPECT_EQ(outbox_events().size(), static_cast<std::size_t>(kTasks));
}

TEST_F(OutboxStorageTest, OneLockPerExactSessionLivingAsLongAsItsHolders) {
    auto& locks = workspace_chat_outbox_persist_locks();
    // Sized in advance: each thread assigns its own slot and the vector never reallocates under
    // them.
    std::vector<std::shared_ptr<platform::async::AsyncMutex>> shared(8);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < shared.size(); ++i) {
            threads.emplace_back([&, i] { shared[i] = persist_lock_for_session(base); });
        }
        for (auto& thread : threads) thread.join();
    }
    for (const auto& lock : shared) EXPECT_EQ(lock, shared[0]);

    // A session and its base session: separate locks.
    const auto child_lock = persist_lock_for_session(child);
    EXPECT_NE(child_lock, shared[0]);
    // With the base lock held, a successful try_lock on the child's lock shows that a write to one
    // session does not block the other.
    auto held = shared[0]->try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(child_lock->try_lock());

    // Released: the entry stays until the next request for any session.
    held.reset();
    // Drops the last owners of the base lock. The guard was released first, while the mutex it
    // unlocks still existed.
    shared.clear();
    EXPECT_TRUE(locks.contains(base));
    // Any request sweeps out locks without owners, so this one removes the base entry. The child's
    // entry stays because child_lock still owns its mutex.
    persist_lock_for_session("s-unrelated-" + utils::ids::new_v4_uuid());
    EXPECT_FALSE(locks.contains(base));
    EXPECT_TRUE(locks.contains(child));
}

// load_current_entries must not take the session lock itself. If it did, this coroutine would wait
// for a lock it already holds, and await would throw after the hang guard.
TEST_F(OutboxStorageTest, TheLockHolderReadsThroughLoadCurrentEntriesWithoutDeadlock) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    // An empty cache forces the longer path through the row, so the test does not pass merely
    // because the cached list was at hand.
    clear_cached_entries_for_deleted_base_session(base);
    const auto read = await([](OutboxStorageTest* test) -> platform::async::Task<Result<Entries>> {
        const auto lock = persist_lock_for_session(test->base);
        auto guard = co_await lock->lock();
        auto entries = co_await load_current_entries(test->app, test->base);
        co_return entries;
    }(this));
    ASSERT_TRUE(read);
    EXPECT_EQ(queue_ids(*read), std::vector<std::string>{"q-1"});
}

// The samples hold brackets, braces and escaped quotes inside strings, so an element's end cannot
// be found by counting brackets alone. Values such as -0.0 and the very long number would change
// if they were parsed and printed again.
TEST(OutboxHeldElements, EveryHeldElementGoesBackWithItsOwnBytes) {
    const std::vector<std::string> held{
        R"({"queueId":"q-1","userText":"a \"quoted\" ], { text","n":-0.0})",
        R"("a plain string with \\ and \u00e9")",
        R"([1, [2, {"x": []}], "]"])",
        "true",
        "null",
        R"({ "queueId" : "q-2" , "nested" : { "deep" : [ { } ] } , "big" : 12345678901234567890123456789E-3 })",
    };
    std::string row = "[\n  ";
    // The blanks, line breaks and tabs lie between the elements and belong to the row, so none of
    // them may end up in an element's stored text.
    for (std::size_t i = 0; i < held.size(); ++i) row += (i ? " ,\n\t" : "") + held[i];
    row += "\n]";

    const auto entries = MUST(decode_stored_entries(row, "s-1"));
    ASSERT_EQ(entries.size(), held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(entries[i].stored_element.text, held[i]) << i;
        EXPECT_EQ(entries[i].error, std::string(kUnverifiedEntryError)) << i;
    }
    // Spacing between elements is not preserved: the rewritten row joins them with bare commas,
    // while the bytes inside each element stay the same.
    std::string expected = "[";
    for (std::size_t i = 0; i < held.size(); ++i) expected += (i ? "," : "") + held[i];
    expected += "]";
    EXPECT_EQ(MUST(serialized_entries_for_persistence(entries, row, "s-1")), expected);
}

// The answer is true only if a value was recorded and no entry has exactly that operation id.
// Without a recorded value it is false even for an empty list. Ids are compared untrimmed: " op-1"
// does not match "op-1", so that case gives true.
TEST(OutboxOperationRecord, NoCurrentEntryNeedsARecordedValue) {
    const Entries list{testing::queued_entry("q-1", "op-1")};
    struct Case {
        std::optional<std::string> recorded;
        Entries entries;
        std::string operation_id;
        bool expected;
    } cases[] = {
        {std::nullopt, {}, "op-1", false},
        {std::nullopt, list, "op-2", false},
        {"fp", {}, "op-1", true},
        {"fp", list, "op-1", false},
        {"fp", list, "op-2", true},
        {"fp", list, " op-1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recorded_operation_has_no_current_entry(c.recorded, c.entries, c.operation_id), c.expected)
            << c.operation_id;
    }
}

} // namespace
} // namespace tovalo::chat::outbox::storage::persistence
