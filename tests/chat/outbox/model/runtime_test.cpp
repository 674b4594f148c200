// The pure list operations of a session's outbox.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/model/identity.hpp"
#include "chat/outbox/model/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::model::runtime {
namespace {

using records::WorkspaceChatOutboxSource;
using records::WorkspaceChatOutboxStatus;
using testing::queued_entry;
using testing::sending_entry;

// Runs the list functions on small entry vectors built by the fixtures, with no database or
// running task behind them. The early tests fix how texts, times and ids are cleaned and compared,
// and the later ones fix how upsert and reorder place entries. Sending entries matter throughout:
// queued entries are placed behind them and a resubmission cannot replace them. Results are mostly
// compared by queue id, with the text, operation id or settings checked where ids alone could not
// tell two entries apart.
std::vector<std::string> queue_ids(const Entries& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.queue_id);
    return ids;
}

// The words are numbered so that a wrong cut shows where it happened. A space follows every word,
// also the last: words(2) gives "w1 w2 ".
std::string words(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "w" + std::to_string(i) + " ";
    return text;
}

// A preview is the first 24 words joined by single spaces. Text without any word gives nullopt and
// not an empty string.
TEST(OutboxPreview, FirstTwentyFourWordsOnOneLine) {
    struct Case {
        std::string text;
        std::optional<std::string> preview;
    };
    std::string twenty_four = words(24);
    // Removes the space that words() leaves at the end, since a preview ends with its last word.
    twenty_four.pop_back();
    // White space covers more than ASCII here. The no-break space, the em space and the
    // ideographic space are dropped at the ends and become one plain space between words.
    const std::vector<Case> cases = {
        {"   first\nsecond", "first second"},
        {"first\tsecond", "first second"},
        {"\u00a0first\u2003second\u3000", "first second"},
        {words(30), twenty_four},
        {words(24), twenty_four},
        {" \n\t ", std::nullopt},
        {"", std::nullopt},
        {"one", "one"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_for_text(c.text), c.preview) << c.text;
}

TEST(OutboxClock, MillisecondsSinceTheEpochAndZeroBefore) {
    using std::chrono::system_clock;
    // One day before the epoch would be -86,400,000 ms, but the result stops at 0.
    EXPECT_EQ(epoch_ms_of(system_clock::time_point{} - std::chrono::hours(24)), 0);
    EXPECT_EQ(epoch_ms_of(system_clock::time_point{}), 0);
    // The input is 1,700,000,000,123.999 ms. The rest below a millisecond is cut off and not
    // rounded, so the result ends in 123.
    EXPECT_EQ(epoch_ms_of(system_clock::time_point{} + std::chrono::microseconds(1'700'000'000'123'999)),
              1'700'000'000'123);
    // A loose lower bound that still catches a wrong unit, as a clock counting seconds would stay
    // far below it.
    EXPECT_GT(now_epoch_ms(), 1'700'000'000'000);
}

// One untidy entry goes through every rule at once. Queue, operation and thread ids are trimmed, a
// blank expected run id becomes absent, and a blank prompt is replaced by the user text with its
// spacing kept. Only the preview gets its spaces collapsed.
TEST(OutboxNormalization, EntryRules) {
    auto entry = queued_entry(" q-1 ", "\top-1\n");
    entry.thread_id = " th-1 ";
    entry.expected_active_run_id = "  ";
    entry.created_at = 50;
    entry.updated_at = 10;
    entry.prompt_text = "   ";
    entry.user_text = " Hello  there ";
    entry.session_id = " s-1 ";
    const auto normalized = normalize_runtime_entry(entry);
    EXPECT_EQ(normalized.queue_id, "q-1");
    EXPECT_EQ(normalized.operation_id, "op-1");
    // The session id is left with its spaces, unlike the queue, operation and thread ids.
    EXPECT_EQ(normalized.session_id, " s-1 ");
    EXPECT_EQ(normalized.thread_id, "th-1");
    EXPECT_TRUE(normalized.auto_drain);
    EXPECT_EQ(normalized.expected_active_run_id, std::nullopt);
    // An update cannot lie before the creation, so updated_at is raised from 10 to 50.
    EXPECT_EQ(normalized.updated_at, 50);
    EXPECT_EQ(normalized.prompt_text, " Hello  there ");
    EXPECT_EQ(normalized.message_preview, "Hello there");

    // The source alone decides the two checks below: the same entry from the composer loses its
    // thread id and does not drain by itself.
    entry.source = WorkspaceChatOutboxSource::Composer;
    const auto composer = normalize_runtime_entry(entry);
    EXPECT_EQ(composer.thread_id, std::nullopt);
    EXPECT_FALSE(composer.auto_drain);
}

// The two halves of a settings snapshot are trimmed and stand or fall together: a blank reasoning
// effort discards the model as well.
TEST(OutboxNormalization, SnapshotAndPreview) {
    auto entry = queued_entry("q-1");
    entry.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{" gpt-5 ", " high"};
    EXPECT_EQ(normalize_runtime_entry(entry).selection_snapshot,
              (tovalo::runtime::SessionChatSettingsPair{"gpt-5", "high"}));
    entry.selection_snapshot->reasoning_effort = " ";
    EXPECT_EQ(normalize_runtime_entry(entry).selection_snapshot, std::nullopt);

    entry.message_preview = words(30);  // present and not blank: kept as it is
    // The limit of 24 words applies when a preview is made, not to one that is already there. Even
    // the space at the end stays.
    EXPECT_EQ(normalize_runtime_entry(entry).message_preview, words(30));
    entry.message_preview = "  ";
    // A blank preview counts as missing and is made again from the user text.
    EXPECT_EQ(normalize_runtime_entry(entry).message_preview, "Hello");
    entry.user_text = "\n";
    entry.message_preview.reset();
    EXPECT_EQ(normalize_runtime_entry(entry).message_preview, std::nullopt);
}

// Two entries are the same when either their queue ids or their operation ids match after
// trimming, with case respected. Blank ids match nothing, not even each other. To have an identity
// at all, an entry needs both ids.
TEST(OutboxIdentity, TrimmedIdsAndBlankListIds) {
    using identity::entries_share_outbox_identity;
    using identity::has_required_outbox_identity;
    // The queue ids "a" and "b" differ, so this match comes from the operation id alone.
    EXPECT_TRUE(entries_share_outbox_identity(queued_entry("a", "op"), queued_entry(" b", "op ")));
    EXPECT_TRUE(entries_share_outbox_identity(queued_entry("a", "op-1"), queued_entry(" a ", "op-2")));
    EXPECT_FALSE(entries_share_outbox_identity(queued_entry("a", "op-1"), queued_entry("A", "op-2")));
    EXPECT_FALSE(entries_share_outbox_identity(queued_entry(" ", " "), queued_entry("", "")));
    EXPECT_FALSE(has_required_outbox_identity(queued_entry("a", " ")));
    EXPECT_TRUE(has_required_outbox_identity(queued_entry("a", "op")));
}

// Entry "b" has a queue id but a blank operation id. Normalizing a list drops it, while upsert
// leaves it where it was, so upsert does not clean the list by that rule.
TEST(OutboxNormalization, ListDropsEntriesWithoutIdentityButUpsertKeepsThem) {
    const Entries entries{queued_entry("a"), queued_entry("b", "\t"), queued_entry("c")};
    EXPECT_EQ(queue_ids(normalize_runtime_entries(entries)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(queue_ids(upsert_entry(entries, queued_entry("d"), std::nullopt)),
              (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The placement has three states. True puts the entry first among the waiting ones, behind the
// sending entries, and false puts it at the end. Without a placement a known entry keeps its
// position and a new one goes to the end.
TEST(OutboxUpsert, Placements) {
    const Entries list{sending_entry("A"), sending_entry("B"), queued_entry("C")};
    struct Case {
        const char* name;
        Entries list;
        records::WorkspaceChatOutboxEntry entry;
        std::optional<bool> placement;
        std::vector<std::string> ids;
    };
    // Shares the queue id "C" with an entry in the lists, so upsert must treat it as a
    // replacement. The changed text tells the two apart.
    auto replaced_c = queued_entry("C");
    replaced_c.user_text = "changed";
    // With A and B sending and C waiting, the head of the waiting part is index 2, hence A, B, N,
    // C. When all entries are sending, head and end are the same position.
    const std::vector<Case> cases = {
        {"new at the head of the waiting", list, queued_entry("N"), true, {"A", "B", "N", "C"}},
        {"new at the end", list, queued_entry("N"), false, {"A", "B", "C", "N"}},
        {"new without placement", list, queued_entry("N"), std::nullopt, {"A", "B", "C", "N"}},
        {"all sending", {sending_entry("A"), sending_entry("B")}, queued_entry("N"), true, {"A", "B", "N"}},
        {"into an empty list", {}, queued_entry("N"), true, {"N"}},
        {"replaced in place", {queued_entry("C"), queued_entry("D")}, replaced_c, std::nullopt, {"C", "D"}},
        {"replaced and moved to the end", {queued_entry("C"), queued_entry("D")}, replaced_c, false, {"D", "C"}},
        {"replaced and moved to the head", {sending_entry("A"), queued_entry("D"), queued_entry("C")}, replaced_c,
         true, {"A", "C", "D"}},
    };
    for (const auto& c : cases) {
        const auto result = upsert_entry(c.list, c.entry, c.placement);
        EXPECT_EQ(queue_ids(result), c.ids) << c.name;
    }
    // The id lists above look the same whether the old or the new "C" is stored, so the text is
    // checked here.
    const auto replaced = upsert_entry({queued_entry("C"), queued_entry("D")}, replaced_c, std::nullopt);
    EXPECT_EQ(replaced[0].user_text, "changed");
}

// A match that is already being sent wins over the new submission, which is dropped whole: neither
// its text nor its placement has an effect.
TEST(OutboxUpsert, SendingDuplicateIsNeverReplaced) {
    auto in_flight = sending_entry("A");
    const Entries list{queued_entry("X"), in_flight, queued_entry("Y")};
    // The operation id differs, so the queue id is what makes this a duplicate.
    auto duplicate = queued_entry("A", "op-other");
    duplicate.user_text = "changed";
    const auto result = upsert_entry(list, duplicate, true);
    EXPECT_EQ(result, normalize_runtime_entries(list));
}

// When both ids match, the submission is a repeat and the settings saved first stay. With a new
// operation id under the same queue id it counts as a different request, and its own settings
// replace the old ones.
TEST(OutboxUpsert, ResubmissionKeepsTheFirstSavedSelection) {
    auto first = queued_entry("A", "op-1");
    first.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{"gpt-5", "high"};
    auto again = queued_entry("A", "op-1");
    again.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{"gpt-4", "low"};
    EXPECT_EQ(upsert_entry({first}, again, std::nullopt)[0].selection_snapshot, first.selection_snapshot);

    auto other_operation = queued_entry("A", "op-2");
    other_operation.selection_snapshot = again.selection_snapshot;
    EXPECT_EQ(upsert_entry({first}, other_operation, std::nullopt)[0].selection_snapshot,
              other_operation.selection_snapshot);
}

// Sending entries go first, then the queued ones in the requested order, then the queued ones
// nobody named, in their old order.
TEST(OutboxReorder, RequestedOrderAfterTheSendingEntries) {
    const Entries list{sending_entry("S"), queued_entry("A"), queued_entry("B"), queued_entry("C")};
    struct Case {
        std::vector<std::string> order;
        std::vector<std::string> ids;
    };
    // Sending, unknown and repeated ids in the request are passed over, so S, C, nobody, C, A has
    // the same effect as C, A. Requested ids are compared untrimmed, so " C" names no entry.
    const std::vector<Case> cases = {
        {{}, {"S", "A", "B", "C"}},
        {{"C", "A"}, {"S", "C", "A", "B"}},
        {{"S", "C", "nobody", "C", "A"}, {"S", "C", "A", "B"}},
        {{" C"}, {"S", "A", "B", "C"}},
    };
    for (const auto& c : cases) EXPECT_EQ(queue_ids(reorder_entries_by_order(list, c.order)), c.ids);

    // A sending entry in the middle moves to the front as soon as any order is requested. An empty
    // request returns the list untouched, with S still between A and B.
    const Entries unsorted{queued_entry("A"), sending_entry("S"), queued_entry("B")};
    EXPECT_EQ(queue_ids(reorder_entries_by_order(unsorted, std::vector<std::string>{"B"})),
              (std::vector<std::string>{"S", "B", "A"}));
    EXPECT_EQ(queue_ids(reorder_entries_by_order(unsorted, {})), (std::vector<std::string>{"A", "S", "B"}));
}

// Two queued entries can carry the same queue id with different operations. A reorder must not
// lose either one: the requested id picks one of them, and the other lines up with the unnamed
// entries.
TEST(OutboxReorder, TwoQueuedEntriesWithOneQueueIdBothStay) {
    const Entries list{queued_entry("A", "op-1"), queued_entry("B"), queued_entry("A", "op-2")};
    const auto named = reorder_entries_by_order(list, std::vector<std::string>{"A"});
    ASSERT_EQ(named.size(), 3U);
    EXPECT_EQ(named[0].operation_id, "op-2");  // the later one answers the requested id
    EXPECT_EQ(named[1].operation_id, "op-1");
    EXPECT_EQ(named[2].queue_id, "B");

    const auto unnamed = reorder_entries_by_order(list, std::vector<std::string>{"B"});
    ASSERT_EQ(unnamed.size(), 3U);
    EXPECT_EQ(unnamed[0].queue_id, "B");
    EXPECT_EQ(unnamed[1].operation_id, "op-1");
    EXPECT_EQ(unnamed[2].operation_id, "op-2");
}

// Nothing is filtered out, neither a sending entry nor one whose operation id is blank.
TEST(OutboxVisibleEntries, EveryEntryInOrder) {
    const Entries list{sending_entry("S"), queued_entry("A", " ")};
    EXPECT_EQ(visible_entries(list), list);
}

} // namespace
} // namespace tovalo::chat::outbox::model::runtime
