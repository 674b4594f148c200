// The process-wide memory fallback of the operation ledger.
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tovalo::chat::operation_ledger::memory {
namespace {

// Exercises the process-wide map that keeps ledger entries under a key made from session id and
// operation id. The tests cover which entry wins a store, what gives way once 256 entries are
// held, and how scoped ids are matched when proof is looked up or a base session is removed. Since
// the map outlives a single test, the fixture clears it before and after each one; the capacity
// tests depend on starting from an empty map.
ChatOperationLedgerEntry entry(std::string status, std::int64_t at) {
    ChatOperationLedgerEntry e;
    e.status = std::move(status);
    e.updated_at = at;
    return e;
}

class LedgerMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { clear_operation_ledger_memory_fallback_for_tests(); }
    void TearDown() override { clear_operation_ledger_memory_fallback_for_tests(); }
    // An absent key gives nullopt, so a test can tell an evicted or removed entry from one that is
    // held with another status.
    std::optional<std::string> status_of(const std::string& session, const std::string& op) {
        auto held = operation_ledger_memory_fallback(operation_ledger_key(session, op));
        if (!held) return std::nullopt;
        return held->status;
    }
};

TEST_F(LedgerMemoryTest, AStoreKeepsTheStrongerPresentEntry) {
    const auto key = operation_ledger_key("s", "op");
    ASSERT_TRUE(store_operation_ledger_memory_fallback(key, entry("sent", 1)));
    // The store reports success although it leaves the sent entry in place, so success does not
    // mean that the given entry was written. Strength decides before time: failed at 2 is newer
    // than sent at 1 and still loses.
    EXPECT_TRUE(store_operation_ledger_memory_fallback(key, entry("failed", 2)));
    EXPECT_EQ(status_of("s", "op"), "sent");

    const auto other = operation_ledger_key("s", "op2");
    ASSERT_TRUE(store_operation_ledger_memory_fallback(other, entry("sending", 1)));
    ASSERT_TRUE(store_operation_ledger_memory_fallback(other, entry("canceled", 2)));
    EXPECT_EQ(status_of("s", "op2"), "canceled");
    remove_operation_ledger_memory_fallback(other);
    EXPECT_EQ(status_of("s", "op2"), std::nullopt);
}

TEST_F(LedgerMemoryTest, AFullMapEvictsTheOldestEntryThatIsNotSent) {
    ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("s", "failed"), entry("failed", 10)));
    ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("s", "sending"), entry("sending", 5)));
    // Two entries plus 254 make 256, which fills the map. The sent entries at time 1 are the
    // oldest, so eviction by age alone would drop proof; among the others, sending at 5 goes
    // before failed at 10.
    for (int i = 0; i < 254; ++i) {
        ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("s", fmt::format("sent-{}", i)),
                                                           entry("sent", 1)));
    }
    ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("s", "new"), entry("sending", 20)));
    EXPECT_EQ(status_of("s", "sending"), std::nullopt);
    EXPECT_EQ(status_of("s", "failed"), "failed");
    EXPECT_EQ(status_of("s", "new"), "sending");
}

TEST_F(LedgerMemoryTest, AMapFullOfSentProofRefusesANewKey) {
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("s", fmt::format("sent-{}", i)),
                                                           entry("sent", i)));
    }
    // With nothing but sent entries there is no candidate for eviction, so the new key is turned
    // away and the map stays as it was.
    const auto refused = store_operation_ledger_memory_fallback(operation_ledger_key("s", "new"), entry("sending", 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Chat operation fallback is full of sent authority; refusing to forget sent proof");
    EXPECT_EQ(status_of("s", "new"), std::nullopt);
    // A present key is still written.
    EXPECT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("s", "sent-3"), entry("sent", 900)));
    // Rewriting a held key needs no free slot, so a full map still accepts it; the time moves from
    // 3 to 900.
    EXPECT_EQ(operation_ledger_memory_fallback(operation_ledger_key("s", "sent-3"))->updated_at, 900);
}

TEST_F(LedgerMemoryTest, SentProofUnderAScopedIdGuardsTheWholeScope) {
    ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("B::skills-agent", "op"), entry("sent", 1)));
    ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("B", "op"), entry("sending", 1)));
    ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("B", "other-op"), entry("sending", 1)));
    ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key("C", "op"), entry("sending", 1)));
    // B itself holds only a sending entry; the refusal comes from the sent proof under its scoped
    // id for the same operation.
    const auto refused = repository::reject_weaker_scoped_fallback("B", "op", entry("canceled", 2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Chat operation 'op' is already sent");
    // A sent entry is not weaker than the proof, so it passes. C passes as well, because proof in
    // scope B says nothing about another base.
    EXPECT_TRUE(repository::reject_weaker_scoped_fallback("B", "op", entry("sent", 2)));
    EXPECT_TRUE(repository::reject_weaker_scoped_fallback("C", "op", entry("sending", 2)));

    // The list is narrowed by both scope and operation, so B's entry for other-op adds nothing and
    // C is left out.
    EXPECT_EQ(operation_ledger_memory_fallback_session_ids_for_scope("B", "op"),
              (std::vector<std::string>{"B", "B::skills-agent"}));
}

TEST_F(LedgerMemoryTest, BaseSessionRemovalSparesLongerIds) {
    // Bx begins with the same letter as B but is a different base, so matching on a bare prefix
    // would wrongly remove it and its scoped id.
    for (const char* session : {"B", "B::skills-agent", "B::skills-agent::x", "Bx", "Bx::skills-agent"}) {
        ASSERT_TRUE(store_operation_ledger_memory_fallback(operation_ledger_key(session, "op"), entry("sent", 1)));
    }
    remove_operation_ledger_memory_fallback_for_base_session("B");
    for (const char* gone : {"B", "B::skills-agent", "B::skills-agent::x"}) EXPECT_FALSE(status_of(gone, "op")) << gone;
    for (const char* kept : {"Bx", "Bx::skills-agent"}) EXPECT_TRUE(status_of(kept, "op")) << kept;
}

} // namespace
} // namespace tovalo::chat::operation_ledger::memory
