/*
 * Runs scripted sequences of admissions, flushes and drains against a coalescer of row payloads
 * and compares what each step hands back. An admitted payload stays pending for its target under a
 * generation number, and later admissions for that target merge into it. A flush that names the
 * current generation releases the target together with whatever is pending at lower revisions,
 * while an outdated generation releases nothing. The table covers these rules with a new coalescer
 * for each scenario, and the last test fills one up to its limit on pending targets.
 */
#include "chat/runs/stream_events/blocks_coalescer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::chat::runs::stream_events {
namespace {

// A payload of target `thread` at overlay position (epoch, rev) whose rows are
// `rows`; "tag" tells the payloads apart in what comes out.
nlohmann::json payload(std::string tag, std::uint64_t epoch, std::uint64_t rev, nlohmann::json rows = {{{"id", "a"}}}) {
    return {{"event", "blocks"},
            {"tag", std::move(tag)},
            {"liveOverlay", {{"settlementEpoch", epoch}, {"revision", rev}, {"blocks", std::move(rows)}}}};
}

// The session is the same for every key, so targets differ by thread alone.
BlocksTargetKey key(std::string thread) { return {"s1", std::move(thread)}; }

// (tag, revision) of each payload handed back.
using Out = std::vector<std::pair<std::string, std::uint64_t>>;
// The revision is the one given at admission, not the one inside the overlay: a payload with
// overlay revision 6 admitted as 3 shows up as 3. A payload without a tag would appear as "?".
Out tags(const std::vector<PendingBlocksPayload>& list) {
    Out out;
    for (const auto& p : list) out.emplace_back(p.payload.value("tag", std::string("?")), p.revision);
    return out;
}

// The first three members are what goes in, the last three what has to come back. An empty
// `flush_generation` means that the payload joined one already pending, whose flush will carry it,
// so the caller has no new flush to schedule.
struct Admit {
    std::string thread;
    nlohmann::json payload;
    std::uint64_t revision;
    std::optional<std::uint64_t> flush_generation;
    Out flushed;
    Out drained;
};
// `ready` is empty where the generation is no longer current, either because a newer one replaced
// it or because the payload has already left.
struct Flush {
    std::string thread;
    std::uint64_t generation;
    Out ready;
};
struct Drain {
    Out drained;
};
using Step = std::variant<Admit, Flush, Drain>;

// The steps share one coalescer and run in order, so each expectation depends on all the steps
// before it.
struct Case {
    std::string name;
    std::vector<Step> steps;
};

TEST(BlocksEventCoalescerTest, Scenarios) {
    // Rows that differ from the default ones, for admissions at an equal position with changed
    // content.
    const nlohmann::json other_rows = {{{"id", "b"}}};
    // In an Admit the numbers inside payload() are the overlay position, and those after it are
    // the revision and the expected generation. Positions compare by epoch first: after (2, 3) at
    // revision 4, the payload at (1, 9) is dropped although 9 is above 3, and so is (2, 2). Their
    // revisions 5 and 6 still count, so the flush gives "new" under 6. Generations run across
    // targets: A gets 1 and B gets 2.
    const std::vector<Case> cases = {
        {"first admission of a fresh coalescer is generation 1, nothing ready",
         {Admit{"t", payload("p1", 1, 5), 1, 1, {}, {}}, Flush{"t", 1, {{"p1", 1}}}}},
        {"a burst with equal rows is one delivery of the last payload under the highest revision",
         {Admit{"t", payload("p1", 1, 5), 1, 1, {}, {}}, Admit{"t", payload("p2", 1, 6), 2, std::nullopt, {}, {}},
          Admit{"t", payload("p3", 1, 6), 3, std::nullopt, {}, {}}, Flush{"t", 1, {{"p3", 3}}},
          Flush{"t", 1, {}}}},
        {"a lower position is dropped while the revision still rises",
         {Admit{"t", payload("new", 2, 3), 4, 1, {}, {}}, Admit{"t", payload("older-epoch", 1, 9), 5, std::nullopt, {}, {}},
          Admit{"t", payload("lower-rev", 2, 2), 6, std::nullopt, {}, {}}, Flush{"t", 1, {{"new", 6}}}}},
        {"equal position with other rows flushes the first at once and voids its flush",
         {Admit{"t", payload("first", 1, 5), 1, 1, {}, {}},
          Admit{"t", payload("second", 1, 5, other_rows), 2, 2, {{"first", 1}}, {}}, Flush{"t", 1, {}},
          Flush{"t", 2, {{"second", 2}}}}},
        {"rows present against rows absent count as a change",
         {Admit{"t", payload("first", 1, 5), 1, 1, {}, {}},
          Admit{"t", {{"tag", "bare"}, {"liveOverlay", {{"settlementEpoch", 1}, {"revision", 5}}}}, 2, 2, {{"first", 1}}, {}}}},
        {"payloads without an overlay coalesce at position (0, 0)",
         {Admit{"t", {{"tag", "x"}}, 1, 1, {}, {}}, Admit{"t", {{"tag", "y"}, {"liveOverlay", "odd"}}, 2, std::nullopt, {}, {}},
          Flush{"t", 1, {{"y", 2}}}}},
        {"flushing B releases the earlier A first",
         {Admit{"A", payload("a", 1, 1), 10, 1, {}, {}}, Admit{"B", payload("b", 1, 1), 12, 2, {}, {}},
          Flush{"B", 2, {{"a", 10}, {"b", 12}}}, Flush{"A", 1, {}}}},
        {"flushing A first releases only A",
         {Admit{"A", payload("a", 1, 1), 10, 1, {}, {}}, Admit{"B", payload("b", 1, 1), 12, 2, {}, {}},
          Flush{"A", 1, {{"a", 10}}}, Flush{"B", 2, {{"b", 12}}}}},
        {"a rows change also releases other targets pending at lower revisions",
         {Admit{"A", payload("a", 1, 1), 1, 1, {}, {}}, Admit{"B", payload("b1", 1, 1), 2, 2, {}, {}},
          Admit{"B", payload("b2", 1, 1, other_rows), 3, 3, {{"a", 1}, {"b1", 2}}, {}}}},
        {"drain returns everything in revision order and keeps the generation",
         {Drain{{}}, Admit{"B", payload("b", 1, 1), 7, 1, {}, {}}, Admit{"A", payload("a", 1, 1), 3, 2, {}, {}},
          Drain{{{"a", 3}, {"b", 7}}}, Flush{"B", 1, {}}, Admit{"A", payload("a2", 1, 1), 8, 3, {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlocksEventCoalescer coalescer;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            if (const auto* admit = std::get_if<Admit>(&c.steps[i])) {
                auto admission = coalescer.admit(key(admit->thread), admit->payload, admit->revision);
                EXPECT_EQ(admission.flush_generation, admit->flush_generation);
                EXPECT_EQ(tags(admission.flushed), admit->flushed);
                EXPECT_EQ(tags(admission.drained), admit->drained);
            } else if (const auto* flush = std::get_if<Flush>(&c.steps[i])) {
                EXPECT_EQ(tags(coalescer.take_ready_through_generation(key(flush->thread), flush->generation)),
                          flush->ready);
            } else {
                // A drain also voids the flushes still to come. In the last scenario the flush of
                // B with generation 1 finds nothing afterwards, and the next admission gets 3
                // rather than starting again at 1.
                EXPECT_EQ(tags(coalescer.drain()), std::get<Drain>(c.steps[i]).drained);
            }
        }
    }
}

TEST(BlocksEventCoalescerTest, TheTargetBeyondTheBoundDrainsEveryPendingOneInRevisionOrder) {
    BlocksEventCoalescer coalescer;
    Out expected;
    // Revisions handed out in an order unlike the keys' so that the sort shows.
    for (std::uint64_t i = 0; i < BlocksEventCoalescer::kMaxPendingTargets; ++i) {
        // The first target gets 1000 and each later one a lower number, so inserting at the front
        // keeps `expected` in ascending order. The subtraction is unsigned and relies on the bound
        // being no greater than about 1000.
        const std::uint64_t revision = 1000 - i;
        auto admission = coalescer.admit(key("t" + std::to_string(i)), payload("p" + std::to_string(i), 1, 1), revision);
        ASSERT_TRUE(admission.drained.empty());
        expected.insert(expected.begin(), {"p" + std::to_string(i), revision});
    }
    auto admission = coalescer.admit(key("last"), payload("last", 1, 1), 2000);
    // The newcomer is not among the drained: it makes room for itself and is then the one target
    // pending.
    EXPECT_EQ(tags(admission.drained), expected);
    // Each earlier target used up one generation, and the drain does not reset the counter.
    EXPECT_EQ(admission.flush_generation, BlocksEventCoalescer::kMaxPendingTargets + 1);
    EXPECT_EQ(coalescer.pending_count(), 1u);
    EXPECT_EQ(tags(coalescer.drain()), (Out{{"last", 2000}}));
}

} // namespace
} // namespace tovalo::chat::runs::stream_events
