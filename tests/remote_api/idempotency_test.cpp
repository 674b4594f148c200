/*
 * Sends mutating remote calls that carry an idempotency key and checks when a repeat replays the
 * stored answer, waits, is refused or runs again. Two layers are at work: an in-memory registry
 * and a durable ledger table. Many tests go through call() or start(), let script_ play the
 * mutation and count its runs, and then read the ledger with row_state(); others claim keys on
 * registry_ directly. restart() puts an empty registry over the same database, so an answer
 * replayed after it came from the table. Registry and ledger share clock_, which moves only when a
 * test advances it.
 */
#include "remote_api_fixture.hpp"
#include "support/async_runtime.hpp"

#include "platform/json/json.hpp"
#include "remote_api/idempotency_store/terminal_outcome.hpp"
#include "remote_api/router/idempotency/idempotency.hpp"

#include "utils/text/unicode.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tovalo::remote_api::testing {
namespace {

using nlohmann::json;
using namespace router::idempotency;

// Compared word for word: the answer when a mutation may have run but its result cannot be
// replayed.
constexpr std::string_view kAmbiguous = "The prior mutation outcome is ambiguous; it will not be executed again";

class Idempotency : public RemoteApiTest {
protected:
    // Uses the fixture's user_, so the key equals the ledger's scope_key for requests sent with
    // call() or start().
    std::string scope(std::string_view method, std::string_view key) { return scope_key(user_, method, key); }
    // The idempotency key is fixed to "key-1". Two calls with default arguments are therefore the
    // same mutation under new correlation ids, and changing only the params makes a conflict.
    RpcRequest mutation(std::string correlation = "c1", json params = json{{"style", "ste"}},
                        std::string method = "system.updateReplyStyle") {
        return request(std::move(method), std::move(params), "key-1", std::move(correlation));
    }
};

TEST_F(Idempotency, ScopeKeysAndFingerprints) {
    // Each part is written as its length, a colon and its text, with a line feed between parts:
    // "user-1" becomes "6:user-1". White space around the idempotency key is dropped before it is
    // measured, which gives "2:k1".
    EXPECT_EQ(scope("session.create", "  k1 "), "6:user-1\n8:device-1\n14:session.create\n2:k1");
    EXPECT_EQ(scope("session.create", "k1"), scope("session.create", "\tk1\n"));
    EXPECT_NE(scope_key(UserContext{"user-1", "device-2", {}}, "session.create", "k1"), scope("session.create", "k1"));
    // Member order must not matter, at the top level or in the nested object; otherwise a client
    // that writes its members in another order would get a conflict on retry.
    EXPECT_EQ(request_payload_fingerprint(MUST(platform::json::parse(R"({"b":1, "a":{"y":2,"x":1}})"))),
              request_payload_fingerprint(MUST(platform::json::parse(R"({"a":{"x":1,"y":2},"b":1})"))));
    EXPECT_EQ(request_payload_fingerprint(json::object()).size(), 64u);
}

// Parts that hold the separators, lengths and colons: every choice of four
// gives its own key, and the key reads back as the same four.
TEST(ScopeKeys, EveryChoiceOfPartsHasItsOwnKeyAndReadsBack) {
    // Pieces that imitate the encoding itself, such as "1:" and "a\n1:". Eight pieces in four
    // places make 4096 combinations.
    const std::vector<std::string> pieces = {"", "1", ":", "\n", "1:", "a\n1:", "k2", "2:k2\n"};
    std::set<std::string> keys;
    std::size_t made = 0;
    for (const auto& user : pieces) {
        for (const auto& device : pieces) {
            for (const auto& method : pieces) {
                for (const auto& key : pieces) {
                    // The key is trimmed: white space at its ends is not part of it.
                    const std::string trimmed(utils::text::trim(key));
                    const std::string scope = scope_key(UserContext{user, device, {}}, method, key);
                    ++made;
                    // The set drops repeats. Trimming turns "\n" into "", so 7 distinct keys
                    // remain of the 8 pieces: 8 * 8 * 8 * 7 = 3584 scopes, which is 4096 less 512.
                    keys.insert(scope);
                    EXPECT_EQ(read_scope_key(scope), (ScopeKeyParts{user, device, method, trimmed})) << scope;
                }
            }
        }
    }
    // Keys that differ only in white space around the idempotency key coincide.
    EXPECT_EQ(keys.size(), made - pieces.size() * pieces.size() * pieces.size());
    // Texts the reader must refuse: empty, without lengths, a last part shorter than its length,
    // one longer than its length, a length with a leading zero, and a missing line feed between
    // the first two parts.
    for (const std::string_view foreign : {"", "user-1\ndevice-1\nsession.create\nk1", "1:a\n1:b\n1:c\n1:",
                                           "1:a\n1:b\n1:c\n1:dd", "01:a\n1:b\n1:c\n1:d", "1:a1:b\n1:c\n1:d\n"}) {
        EXPECT_EQ(read_scope_key(foreign), std::nullopt) << foreign;
    }
}

// Joined bare, these two shared one scope and the second got the first one's
// stored answer without running.
TEST_F(Idempotency, PartsHoldingLineFeedsDoNotShareAScope) {
    // The user name ends in what looks like a device, a method and the start of a key. Joined with
    // bare line feeds, these parts and the plain user's longer key would give the same text.
    const UserContext crafted{"user-1\ndevice-1\nsystem.updateReplyStyle\nK", "device-1", {"rpc"}};
    const UserContext plain{"user-1", "device-1", {"rpc"}};
    EXPECT_NE(scope_key(crafted, "system.updateReplyStyle", "k2"),
              scope_key(plain, "system.updateReplyStyle", "K\ndevice-1\nsystem.updateReplyStyle\nk2"));
    // Both requests have the same params. With a shared scope the second would count as a repeat
    // and replay, so the run count below is what tells the two apart.
    const auto first = call_as(request("system.updateReplyStyle", json{{"style", "ste"}}, "k2", "c1"), crafted);
    const auto second = call_as(
        request("system.updateReplyStyle", json{{"style", "ste"}}, "K\ndevice-1\nsystem.updateReplyStyle\nk2", "c2"),
        plain);
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(script_->calls.load(), 2) << "each request ran its own mutation";
}

TEST_F(Idempotency, ConcurrentIdenticalRequestsRunOnceAndLaterOnesReplay) {
    // Holds the first mutation inside the script, so that it is still running when the second
    // request comes in.
    script_->gate_open = false;
    auto first = start(mutation("c1"));
    // Waiting for the script to be entered makes sure c1 owns the key before c2 starts; otherwise
    // either could become the owner.
    ASSERT_TRUE(eventually([&] { return script_->entered.load() == 1; }));
    // Taken before c2 starts, so that c2's own wait counts as new against this number.
    const auto parked_before = tovalo::testing::parked_on_channels_now();
    auto second = start(mutation("c2"));
    // Both requests share one running entry; the second does not add its own.
    ASSERT_TRUE(eventually([&] { return registry_->running_entries() == 1; }));
    // The second request waits for the first one's answer.
    ASSERT_TRUE(tovalo::testing::parked_on_channels(parked_before));
    script_->gate_open = true;
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(script_->calls.load(), 1);
    // The result is shared, but each caller gets its own correlation id back.
    EXPECT_EQ(a.correlation_id, "c1");
    EXPECT_EQ(b.correlation_id, "c2");
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(row_state(scope("system.updateReplyStyle", "key-1")), "completed");

    // Nothing is running any more, so this repeat is answered from the kept result.
    const auto replay = call(mutation("c3"));
    EXPECT_EQ(replay.correlation_id, "c3");
    EXPECT_EQ(replay.result, a.result);
    EXPECT_EQ(script_->calls.load(), 1);

    // The same key with other params is refused instead of being given the result of a different
    // request.
    const auto conflict = call(mutation("c4", json{{"style", "default"}}));
    ASSERT_TRUE(conflict.error);
    EXPECT_EQ(conflict.error->code, -32003);
    EXPECT_EQ(conflict.error->message, "Idempotency key was already used with different request parameters");
    EXPECT_FALSE(conflict.error->data);
}

TEST_F(Idempotency, RegistryLimitsWaitersAndRunningMutations) {
    // The arguments are the scope, the fingerprint and the correlation id. Claiming directly lets
    // the test hold many claims open without running any mutation.
    auto owner = registry_->claim_idempotency_key("s", "f", "c");
    ASSERT_TRUE(std::holds_alternative<registry::IdempotencyOwner>(owner));
    std::vector<registry::IdempotencyClaim> waiters;
    // The claims are stored because each must stay alive to go on occupying a waiting place; 32
    // fit and the next is refused.
    for (int i = 0; i < 32; ++i) {
        waiters.push_back(registry_->claim_idempotency_key("s", "f", "w"));
        ASSERT_TRUE(std::holds_alternative<registry::ClaimWait>(waiters.back()));
    }
    auto refused = registry_->claim_idempotency_key("s", "f", "c33");
    ASSERT_TRUE(std::holds_alternative<registry::ClaimCapacity>(refused));
    const auto& waiting = std::get<registry::ClaimCapacity>(refused).response;
    // The whole text is compared, so the refusal must carry the 33rd caller's own id and tell it
    // that a retry is possible.
    EXPECT_EQ(to_json_text(waiting),
              R"({"correlationId":"c33","result":null,"error":{"code":-32006,"message":"Too many callers are waiting for this mutation","data":{"retryable":true}},"isFinal":true})");

    // An abandoned owner leaves a retryable entry that its next identical claim owns even at the running limit.
    owner.emplace<registry::ClaimReplay>();
    waiters.clear();
    std::vector<registry::IdempotencyClaim> owners;
    // All 64 new keys find room, so the abandoned entry for "s" does not count as running. One
    // more new key is refused.
    for (int i = 0; i < 64; ++i) {
        owners.push_back(registry_->claim_idempotency_key(fmt::format("k{}", i), "f", "c"));
        ASSERT_TRUE(std::holds_alternative<registry::IdempotencyOwner>(owners.back()));
    }
    auto full = registry_->claim_idempotency_key("new", "f", "c");
    ASSERT_TRUE(std::holds_alternative<registry::ClaimCapacity>(full));
    EXPECT_EQ(std::get<registry::ClaimCapacity>(full).response.error->message, "Too many RPC mutations are currently running");
    // The claim is a temporary, so this owner is abandoned again at the end of the statement. The
    // entry still remembers its fingerprint: the next claim, with another one, is a conflict and
    // not a new owner.
    EXPECT_TRUE(std::holds_alternative<registry::IdempotencyOwner>(registry_->claim_idempotency_key("s", "f", "c")));
    EXPECT_TRUE(std::holds_alternative<registry::ClaimConflict>(registry_->claim_idempotency_key("s", "other", "c")));
}

TEST_F(Idempotency, RetainedEntriesAreBoundedAndExpire) {
    const auto ok = RpcResponse::success("c", json{{"n", 1}});
    // finish() consumes the owner, hence the move out of the variant. The clock moves 1 s after
    // each entry, which gives every entry its own expiry time and makes k0 the first to expire.
    for (int i = 0; i < 513; ++i) {
        auto claim = registry_->claim_idempotency_key(fmt::format("k{}", i), "f", "c");
        std::get<registry::IdempotencyOwner>(std::move(claim)).finish(ok);
        clock_->advance(1s);
    }
    // 513 were finished and 512 are kept, so exactly one was dropped.
    EXPECT_EQ(registry_->retained_entries(), 512u);
    // The earliest-expiring entry went: its key runs again; the next one still replays.
    EXPECT_TRUE(std::holds_alternative<registry::ClaimReplay>(registry_->claim_idempotency_key("k1", "f", "c")));
    EXPECT_TRUE(std::holds_alternative<registry::IdempotencyOwner>(registry_->claim_idempotency_key("k0", "f", "c")));
    // k1 still replayed just above; after 48 hours its kept answer has expired and the same claim
    // becomes an owner.
    clock_->advance(48h);
    EXPECT_TRUE(std::holds_alternative<registry::IdempotencyOwner>(registry_->claim_idempotency_key("k1", "f", "c")));
}

TEST_F(Idempotency, ExceptionEscapingTheWorkAnswersAmbiguousAndAWaiterTakesOver) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto runs = std::make_shared<std::atomic<int>>(0);
    // The coroutine is a static function with parameters by value, so its frame owns copies of
    // them. A coroutine lambda would reach its captures through the lambda object, which may be
    // gone when it resumes.
    struct Work {
        static Task<RpcResponse> run(std::shared_ptr<std::atomic<bool>> gate, std::shared_ptr<std::atomic<int>> runs) {
            // The first run gets 0 and throws once the gate opens; the second gets 1 and succeeds.
            // The wait is bounded, so a gate that stays shut cannot hang the run for good.
            const int n = runs->fetch_add(1);
            for (int i = 0; i < 10000 && !gate->load(); ++i) co_await platform::async::sleep(1ms);
            if (n == 0) throw std::runtime_error("escaped");
            co_return RpcResponse::success("owner", json{{"run", n}});
        }
    };
    MutationWork work = [gate, runs] { return Work::run(gate, runs); };
    // Calls dispatch_idempotently() itself with a fixed scope and fingerprint, so no ledger row
    // takes part and the registry alone decides who runs.
    auto dispatch = [&](std::string correlation) {
        auto promise = std::make_shared<std::promise<RpcResponse>>();
        auto future = promise->get_future();
        struct Deliver {
            static Task<void> go(std::shared_ptr<registry::IdempotencyRegistry> reg, std::string c, MutationWork w,
                                 std::shared_ptr<std::promise<RpcResponse>> p) {
                p->set_value(co_await dispatch_idempotently(reg, platform::async::Runtime::global(), "s", "f", c, w));
            }
        };
        platform::async::spawn(platform::async::Runtime::global(), Deliver::go(registry_, correlation, work, promise));
        return future;
    };
    auto first = dispatch("c1");
    // c1 must be running before c2 is sent, or c2 might become the owner and get the exception
    // instead.
    ASSERT_TRUE(eventually([&] { return runs->load() == 1; }));
    const auto parked_before = tovalo::testing::parked_on_channels_now();
    auto second = dispatch("c2");
    // The second request waits for the first one's answer.
    ASSERT_TRUE(tovalo::testing::parked_on_channels(parked_before));
    gate->store(true);
    // The exception does not reach the caller as such: c1 gets a normal response with the
    // ambiguous error under its own id.
    const auto a = first.get();
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.correlation_id, "c1");
    EXPECT_EQ(a.error->message, kAmbiguous);
    // The waiter is not given c1's ambiguous answer. It becomes the owner and runs the work again,
    // hence run 1 and two runs in total.
    const auto b = second.get();
    EXPECT_EQ(b.result, (json{{"run", 1}}));
    EXPECT_EQ(runs->load(), 2);
}

TEST_F(Idempotency, DurableRowReplaysAfterRestart) {
    const auto first = call(mutation("c1"));
    ASSERT_TRUE(first.result);
    // Empties the registry, so the next answer can only come from the ledger row; the run count
    // stays at 1.
    restart();
    const auto again = call(mutation("c2"));
    EXPECT_EQ(again.correlation_id, "c2");
    EXPECT_EQ(again.result, first.result);
    EXPECT_EQ(script_->calls.load(), 1);

    // A terminal error replays too.
    script_->behaviour = [](const RpcRequest&, const auto&) -> DispatchResult {
        return std::unexpected(RpcError::invalid_params("bad"));
    };
    // A new key, so this one does run and brings the count to 2. Its repeat after the restart must
    // bring back the same error without a third run.
    const auto err = call(request("session.create", json::object(), "key-2", "c5"));
    restart();
    const auto replayed = call(request("session.create", json::object(), "key-2", "c6"));
    EXPECT_EQ(replayed.error, err.error);
    EXPECT_EQ(replayed.correlation_id, "c6");
    EXPECT_EQ(script_->calls.load(), 2);
}

TEST_F(Idempotency, RunningRowAfterRestartWaitsForItsLeaseThenTurnsAmbiguous) {
    const auto key = scope("system.updateReplyStyle", "key-1");
    // Must be the fingerprint of mutation()'s default params, because a different one would make
    // the calls below conflicts instead of repeats.
    const auto fp = request_payload_fingerprint(json{{"style", "ste"}});
    const auto now = idempotency_store::DurableLedger(clock_).now_seconds();
    // Puts a running row in the table without telling the registry, which is the state a process
    // leaves behind when it stops in the middle of a mutation.
    ASSERT_TRUE(idempotency_store::claim_with_capacity(*pool_, key, fp, now, 4096, false));

    const auto running = call(mutation("c1"));
    ASSERT_TRUE(running.error);
    EXPECT_EQ(running.error->code, -32006);
    EXPECT_EQ(running.error->message, "An identical mutation is still running; retry after its lease expires");
    EXPECT_EQ(*running.error->data, (json{{"retryable", true}}));

    // After 300 s the lease is over. The mutation may or may not have taken effect, so it is not
    // run again: the row turns from running to ambiguous.
    clock_->advance(300s);
    const auto stale = call(mutation("c2"));
    ASSERT_TRUE(stale.error);
    EXPECT_EQ(stale.error->message, kAmbiguous);
    EXPECT_EQ(row_state(key), "ambiguous");
    // The ambiguous state is stored, so a new process gives the same answer, and none of the three
    // calls reached the script.
    restart();
    EXPECT_EQ(call(mutation("c3")).error->message, kAmbiguous);
    EXPECT_EQ(script_->calls.load(), 0);

    // A reclaiming method retakes its running row at once.
    const auto submit = scope("run.chatOutboxSubmit", "key-1");
    ASSERT_TRUE(idempotency_store::claim_with_capacity(*pool_, submit, fp, now, 4096, false));
    const auto retaken = call(mutation("c4", json{{"style", "ste"}}, "run.chatOutboxSubmit"));
    EXPECT_TRUE(retaken.result);
    // The count goes from 0 to 1: here the leftover running row led to a real run, where
    // system.updateReplyStyle ended as ambiguous.
    EXPECT_EQ(script_->calls.load(), 1);
    EXPECT_EQ(row_state(submit), "completed");
}

TEST_F(Idempotency, LedgerCapacityCountsEveryRowAfterPruning) {
    const auto now = idempotency_store::DurableLedger(clock_).now_seconds();
    // One transaction for all 4096 rows, which spares a commit for each insert.
    auto tx = MUST(pool_->begin());
    for (int i = 0; i < 4096; ++i) {
        // Row 0 expires at the present second and the others 100 s later, so an expiry equal to
        // now already counts as expired. The statement names no columns, so its values depend on
        // the column order of the table.
        MUST(tx->execute("INSERT INTO remote_rpc_idempotency VALUES (?, 'f', 'completed', '{}', 0, ?, ?)",
                         {fmt::format("row{}", i), i == 0 ? now : now + 100, now}));
    }
    MUST(tx.commit());
    // The expired row makes room.
    EXPECT_TRUE(call(mutation("c1")).result);
    // Pruning freed one place and c1 took it, so the table is at 4096 again. The other rows are
    // completed, not running, yet they count towards the limit too.
    const auto full = call(request("session.create", json::object(), "other", "c2"));
    ASSERT_TRUE(full.error);
    EXPECT_EQ(full.error->code, -32006);
    EXPECT_EQ(full.error->message, "The durable mutation ledger is at running capacity; retry shortly");
    EXPECT_EQ(script_->calls.load(), 1);
}

TEST_F(Idempotency, OversizedAndThrowingMutationsAreStoredAsAmbiguous) {
    // One behaviour serves both cases and picks by method: run.cancel throws, anything else
    // returns a result that is too large.
    script_->behaviour = [](const RpcRequest& r, const auto&) -> DispatchResult {
        if (r.method == "run.cancel") throw std::runtime_error("mutation failed");
        // Sized so that the whole response JSON is one byte over the limit.
        const std::string frame = to_json_text(RpcResponse::success("c1", json("")));
        // The frame already holds the quotes of the empty string, and each 'x' adds one byte
        // without escaping. The total is thus 262145, one more than 262144. It is measured with
        // correlation id "c1", so the request must use an id of the same length.
        return json(std::string(262145 - frame.size(), 'x'));
    };
    // The mutation itself succeeded but its answer cannot be stored, so the caller gets the
    // ambiguous error and not the large result.
    const auto big = call(mutation("c1"));
    ASSERT_TRUE(big.error);
    EXPECT_EQ(big.error->message, kAmbiguous);
    EXPECT_EQ(row_state(scope("system.updateReplyStyle", "key-1")), "ambiguous");

    // The same key text under another method is a separate scope, so it neither conflicts with the
    // call above nor replays it.
    const auto thrown = call(request("run.cancel", json::object(), "key-1", "c2"));
    ASSERT_TRUE(thrown.error);
    EXPECT_EQ(thrown.correlation_id, "c2");
    EXPECT_EQ(thrown.error->message, kAmbiguous);
    EXPECT_EQ(row_state(scope("run.cancel", "key-1")), "ambiguous");
    restart();
    EXPECT_EQ(call(request("run.cancel", json::object(), "key-1", "c3")).error->message, kAmbiguous);
    // One run for each method; the repeat after the restart was answered from the stored ambiguous
    // row.
    EXPECT_EQ(script_->calls.load(), 2);
}

TEST_F(Idempotency, ExactlyTheLimitIsStored) {
    script_->behaviour = [](const RpcRequest&, const auto&) -> DispatchResult {
        // The same sizing one byte smaller, 262144 in all, to show that the limit itself is still
        // allowed.
        const std::string frame = to_json_text(RpcResponse::success("c1", json("")));
        return json(std::string(262144 - frame.size(), 'x'));
    };
    EXPECT_TRUE(call(mutation("c1")).result);
    EXPECT_EQ(row_state(scope("system.updateReplyStyle", "key-1")), "completed");
}

TEST_F(Idempotency, RetryableOutcomesRunAgainAndChunksReleaseTheirRow) {
    int n = 0;
    script_->behaviour = [&n](const RpcRequest&, const auto&) -> DispatchResult {
        // Only the very first call gets the retryable error; the counter is shared by all methods,
        // so the chunk calls further down succeed.
        if (n++ == 0) return std::unexpected(RpcError::retryable_external_service_error("later"));
        return json{{"ok", true}};
    };
    EXPECT_TRUE(call(mutation("c1")).error);
    // The row is kept but marked retryable, which lets the next call with the same key run instead
    // of replaying the error.
    EXPECT_EQ(row_state(scope("system.updateReplyStyle", "key-1")), "retryable");
    EXPECT_TRUE(call(mutation("c2")).result);
    EXPECT_EQ(script_->calls.load(), 2);

    const auto chunk = request("files.appendChatAttachmentUploadChunk", json{{"uploadId", "u"}}, "chunk-1");
    EXPECT_TRUE(call(chunk).result);
    // A successful chunk leaves no row behind, so after a restart the same chunk runs again: two
    // calls above and two here make 4.
    EXPECT_FALSE(row_state(scope("files.appendChatAttachmentUploadChunk", "chunk-1")));
    restart();
    EXPECT_TRUE(call(chunk).result);
    EXPECT_EQ(script_->calls.load(), 4);
}

TEST_F(Idempotency, AttachmentFinishReceivesItsScopeKeyAndFinishesItsOwnRow) {
    // Copies of the shared pointers, so the behaviour does not depend on the fixture's members.
    auto pool = pool_;
    auto clock = clock_;
    script_->behaviour = [pool, clock](const RpcRequest& r, const std::optional<std::string>& ownership) -> DispatchResult {
        // A missing scope key becomes an error answer, which the check on response.result below
        // then reports with its text.
        if (!ownership) return std::unexpected(RpcError{-32603, "Attachment finish is missing durable mutation ownership", std::nullopt});
        const json result{{"attachmentId", "a1"}};
        const auto own = RpcResponse::success(r.correlation_id, result);
        // The mutation marks its own row completed before it returns. The key it was handed must
        // be exactly the ledger's scope key, or there would be no matching row to finish.
        auto finished = idempotency_store::finish(*pool, idempotency_store::DurableLedger(clock).now_seconds(), *ownership,
                                                  "completed", own);
        if (!finished) return std::unexpected(RpcError::from_app_error(finished.error()));
        return result;
    };
    const auto response = call(request("files.finishChatAttachmentUpload", json{{"uploadId", "u"}}, "fin-1", "c1"));
    ASSERT_TRUE(response.result) << to_json_text(response);
    const auto key = scope("files.finishChatAttachmentUpload", "fin-1");
    EXPECT_EQ(row_state(key), "completed");
    ASSERT_EQ(script_->ownerships.size(), 1u);
    EXPECT_EQ(script_->ownerships[0], key);

    // Reads reach the files dispatcher without ownership.
    call(request("files.listTree"));
    // The script records the ownership before it runs the behaviour, so the entry is there even
    // though this behaviour answers the read with an error.
    ASSERT_EQ(script_->ownerships.size(), 2u);
    EXPECT_FALSE(script_->ownerships[1]);
}

TEST_F(Idempotency, DatabaseFailureDuringTheClaimExecutesNothing) {
    // Without the table the claim cannot be written, and the mutation must then not start: the
    // caller gets an error and the run count stays at 0.
    exec("DROP TABLE remote_rpc_idempotency");
    const auto response = call(mutation("c1"));
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -32005);
    EXPECT_EQ(response.error->message, "Could not establish durable mutation ownership; no mutation was executed");
    EXPECT_EQ(script_->calls.load(), 0);
}

} // namespace
} // namespace tovalo::remote_api::testing
