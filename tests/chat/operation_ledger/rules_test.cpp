// The ledger's status rules, the strength of a memory entry, the stored
// payload and the input digest.
#include "chat/operation_ledger/digest.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/operation_ledger/status.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tovalo::chat::operation_ledger {
namespace {

using contracts::ChatOperationLedgerEntry;

// Sets just a status and a time and leaves the other members at their defaults, so a payload
// written from this entry alone has nothing in it for result, ownership or digest.
ChatOperationLedgerEntry entry(std::string status, std::int64_t at) {
    ChatOperationLedgerEntry e;
    e.status = std::move(status);
    e.updated_at = at;
    return e;
}

TEST(LedgerStatusRules, TheTransitionTable) {
    // The order here must match the rows and columns of the table below, because both loops use
    // one index for the name and for the table. The last name stands in for a status the rules do
    // not recognise.
    const std::array<std::string, 5> statuses{"sending", "sent", "canceled", "failed", "other"};
    // Rows: the recorded status; columns: the status to write.
    const bool allowed[5][5] = {
        {true, true, true, false, true},   // sending
        {false, true, false, false, false}, // sent
        {false, true, true, true, true},   // canceled
        {true, true, true, true, true},    // failed
        {true, true, true, true, true},    // other
    };
    // Walks every pair, same-to-same included. With from = 1 and to = 0 it asks whether "sent" may
    // become "sending" and expects false; with from = 3 and to = 0 a failed operation may go back
    // to "sending".
    for (std::size_t from = 0; from < statuses.size(); ++from) {
        for (std::size_t to = 0; to < statuses.size(); ++to) {
            EXPECT_EQ(memory::operation_ledger_status_update_is_allowed(statuses[from], statuses[to]), allowed[from][to])
                << statuses[from] << " -> " << statuses[to];
        }
    }
    // A status that differs from "sent" in case only is an unknown status.
    EXPECT_FALSE(status::operation_has_sent_authority("Sent"));
    // The comparison is exact, with no trimming, so one trailing space is enough to lose the
    // authority of "sent".
    EXPECT_FALSE(status::operation_has_sent_authority("sent "));
    EXPECT_TRUE(status::operation_has_sent_authority("sent"));
    // The same two strings in both directions: as the new status "SENT" falls in the "other"
    // column, which a recorded "sent" refuses; as the recorded status it falls in the "other" row,
    // which lets anything through.
    EXPECT_FALSE(memory::operation_ledger_status_update_is_allowed("sent", "SENT"));
    EXPECT_TRUE(memory::operation_ledger_status_update_is_allowed("SENT", "sending"));
}

// In these cases "sent" in memory beats a stored status that is not "sent" whatever the times, and
// beats a stored "sent" when it is not older (100 over 100 yes, 99 over 100 no). "failed" and
// "canceled" win over a stored "sending" at an equal time, but "failed" loses at 99 against 100. A
// newer "sending" does not replace "sending". This is stricter than the transition table, which
// lets "canceled" become "failed".
TEST(LedgerStatusRules, WhenTheMemoryEntryIsStronger) {
    struct Case {
        ChatOperationLedgerEntry memory, stored;
        bool replaces;
    } cases[] = {
        {entry("failed", 100), entry("sending", 100), true},
        {entry("sending", 200), entry("sending", 100), false},
        {entry("failed", 99), entry("sending", 100), false},
        {entry("sent", 1), entry("sending", 100), true},
        {entry("canceled", 5), entry("sending", 5), true},
        {entry("sent", 99), entry("sent", 100), false},
        {entry("sent", 100), entry("sent", 100), true},
        {entry("failed", 200), entry("sent", 100), false},
        {entry("failed", 200), entry("canceled", 100), false},
        {entry("sent", 1), entry("canceled", 100), true},
        {entry("sent", 1), entry("odd", 100), true},
        {entry("canceled", 200), entry("odd", 100), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repository::fallback_should_replace_persisted(c.memory, c.stored), c.replaces)
            << c.memory.status << "@" << c.memory.updated_at << " over " << c.stored.status << "@" << c.stored.updated_at;
    }
}

TEST(LedgerPayload, WrittenWithFourKeysInOrderAndNulls) {
    auto bare = entry("sending", 1);
    // With no item id and nothing set on the entry the call succeeds but yields no payload at all,
    // rather than an object of four nulls. An item id alone is enough to bring the object back.
    EXPECT_EQ(repository::durable_payload_json(bare, std::nullopt).value(), std::nullopt);
    EXPECT_EQ(*repository::durable_payload_json(bare, std::string("item-1")),
              R"({"result":null,"admissionOwnership":null,"admissionInputDigest":null,"userMessageItemId":"item-1"})");

    auto full = entry("sent", 1);
    contracts::ChatSendResult result;
    result.status = contracts::ChatSendStatus::Sent;
    result.operation_id = "op";
    result.completed_at = 7;
    full.result = result;
    full.admission_ownership = contracts::ChatAdmissionOwnership::Shared;
    full.admission_input_digest = "abc";
    // The first dereference takes the call's value, the second the optional text inside it.
    const auto text = **repository::durable_payload_json(full, std::nullopt);
    // The text is compared byte for byte, so key order counts. The four outer keys are written
    // even when null, while unset members of the result, such as its run id, are left out.
    EXPECT_EQ(text, R"({"result":{"status":"sent","operationId":"op","completedAt":7},)"
                    R"("admissionOwnership":"shared","admissionInputDigest":"abc","userMessageItemId":null})");
    const auto read = repository::read_payload(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->result, full.result);
    EXPECT_EQ(read->admission_ownership, full.admission_ownership);
    EXPECT_EQ(read->admission_input_digest, full.admission_input_digest);
    EXPECT_FALSE(read->user_message_item_id);
}

TEST(LedgerPayload, ReadingToleratesExtraAndMissingKeysAndRefusesTheRest) {
    // Objects may lack keys or carry unknown ones, but a repeated known key, a wrong type or an
    // unknown ownership word is refused. An array is read by position, in the order the keys are
    // written, and must have exactly four elements: three or five fail.
    struct Case {
        const char* text;
        bool readable;
        std::optional<std::string> item_id;
    } cases[] = {
        {R"({"result":null,"userMessageItemId":"i","extra":[1]})", true, "i"},
        {R"({"admissionInputDigest":"d"})", true, std::nullopt},
        {R"([null,"dedicated","d","i"])", true, "i"},
        {R"([null,"dedicated","d"])", false, std::nullopt},
        {R"([null,"dedicated","d","i",null])", false, std::nullopt},
        {R"({"userMessageItemId":"a","userMessageItemId":"b"})", false, std::nullopt},
        {R"({"userMessageItemId":5})", false, std::nullopt},
        {R"({"admissionOwnership":"owned"})", false, std::nullopt},
        {R"({"result":{"operationId":"op"}})", false, std::nullopt},
        {R"("text")", false, std::nullopt},
        {R"(not json)", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = repository::read_payload(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.text;
        // Refused texts have no payload to look into, so their item_id column is just a filler.
        if (read) {
            EXPECT_EQ(read->user_message_item_id, c.item_id) << c.text;
        }
    }
    const auto wrong_length = repository::read_payload(R"([null,null])");
    ASSERT_FALSE(wrong_length);
    EXPECT_NE(wrong_length.error().find("struct DurableOperationLedgerPayload"), std::string::npos)
        << wrong_length.error();
}

TEST(ChatInputDigest, KnownVectorsAndLineEndings) {
    using digest::canonical_chat_input_digest_with_attachments;
    // Fixed expected values pin the exact digest, so a change in how the text or the paths are fed
    // in shows up here even when the comparisons further down still agree.
    EXPECT_EQ(canonical_chat_input_digest_with_attachments("abc", {}),
              "9fe0301c17ca045ffd22362d0397b3876fb1a90055b5e02f932257e0985173ff");
    EXPECT_EQ(canonical_chat_input_digest_with_attachments("", {}),
              "189c034226a56b2806fa3d3254290d0af5093ca3d4b21fa8dbb227849e2265d5");
    EXPECT_EQ(canonical_chat_input_digest_with_attachments("abc", {"/tmp/a.png"}),
              "b403a5f816290f9a0be5d887f2fc7e279a4518d1ce8175840b0cf79cf37299f8");

    const auto lf = canonical_chat_input_digest_with_attachments("one\ntwo\n", {});
    EXPECT_EQ(canonical_chat_input_digest_with_attachments("one\r\ntwo\r\n", {}), lf);
    EXPECT_EQ(canonical_chat_input_digest_with_attachments("one\rtwo\r", {}), lf);
    // The pair "\r\n" is taken as one line end and the lone "\r" before it as another, giving two
    // newlines. Turning each character into a newline separately would give three.
    EXPECT_EQ(canonical_chat_input_digest_with_attachments("a\r\r\nb", {}),
              canonical_chat_input_digest_with_attachments("a\n\nb", {}));
    // The order of the attachments is part of the input, so the same two paths swapped give
    // another digest.
    EXPECT_NE(canonical_chat_input_digest_with_attachments("x", {"/a", "/b"}),
              canonical_chat_input_digest_with_attachments("x", {"/b", "/a"}));
    // Attachment paths keep their carriage returns.
    EXPECT_NE(canonical_chat_input_digest_with_attachments("x", {"/a\r\n"}),
              canonical_chat_input_digest_with_attachments("x", {"/a\n"}));
}

} // namespace
} // namespace tovalo::chat::operation_ledger
