/*
 * Pins the exact JSON text built from a task history and the SHA-256 hex digest taken over it.
 * Both are compared with fixed values, so a failure shows whether the serialisation or the hashing
 * moved. Key order, omitted keys and escapes are part of the checksum: changing them gives
 * unchanged histories a new digest.
 */
#include "utils/sessions/task_history_checksum.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::sessions {
namespace {

using models::TaskHistoryEntry;

// The operation comes last here because a defaulted parameter has to trail, although the struct
// takes it before the sequence number.
TaskHistoryEntry entry(std::string value, std::int64_t ts, std::optional<std::string> device, std::int64_t seq,
                       std::int64_t version, std::string op = "set") {
    return TaskHistoryEntry{std::move(value), ts, std::move(device), std::move(op), seq, version};
}

TEST(TaskHistoryChecksum, EmptyHistoryHashesTheDocumentedText) {
    EXPECT_EQ(task_history_checksum_text({}, 0, 1), R"({"currentIndex":0,"entries":[],"version":1})");
    // sha256 of that text, computed independently with Python's hashlib.
    EXPECT_EQ(compute_task_history_checksum({}, 0, 1),
              "ec19a497cd47f322f5559a15853811d348f85dbefe4d7adbf7e708cabe27c13b");
}

TEST(TaskHistoryChecksum, OmitsAbsentDeviceAndEscapesMinimally) {
    const std::vector<TaskHistoryEntry> entries = {
        entry("abc", 1000, std::nullopt, 1, 1),
        entry("line\nbreak\t\"q\" \\ \xC3\xA9\x01\b\f\r\x1f", -5, "", 2, 3),
    };
    const std::string expected =
        R"({"currentIndex":-1,"entries":[{"value":"abc","timestampMs":1000,"sequenceNumber":1,"version":1},)"
        "{\"value\":\"line\\nbreak\\t\\\"q\\\" \\\\ \xC3\xA9\\u0001\\b\\f\\r\\u001f\",\"timestampMs\":-5,"
        R"("deviceId":"","sequenceNumber":2,"version":3}],"version":7})";
    EXPECT_EQ(task_history_checksum_text(entries, -1, 7), expected);
    EXPECT_EQ(compute_task_history_checksum(entries, -1, 7),
              "26efe78e9967fefec8282c86f30c63c61143987b523ef98b3dce510cbc1e43c9");
}

TEST(TaskHistoryChecksum, IgnoresOperationTypeOnly) {
    const std::vector<TaskHistoryEntry> base = {entry("a", 1, "d1", 1, 1), entry("b", 2, "d1", 2, 1)};
    const auto sum = compute_task_history_checksum(base, 1, 2);

    auto op_changed = base;
    // The operation type is not part of the hashed text, so changing or clearing it leaves the sum
    // alone.
    op_changed[0].op_type = "undo";
    op_changed[1].op_type.reset();
    EXPECT_EQ(compute_task_history_checksum(op_changed, 1, 2), sum);

    // Entries are hashed in the order given, so swapping them counts as a change even though each
    // entry is the same.
    const std::vector<TaskHistoryEntry> reordered = {base[1], base[0]};
    EXPECT_NE(compute_task_history_checksum(reordered, 1, 2), sum);
    EXPECT_NE(compute_task_history_checksum(base, 0, 2), sum);
    EXPECT_NE(compute_task_history_checksum(base, 1, 3), sum);
    auto device_absent = base;
    device_absent[1].device_id.reset();
    EXPECT_NE(compute_task_history_checksum(device_absent, 1, 2), sum);
    auto seq_changed = base;
    seq_changed[1].sequence_number = 9;
    EXPECT_NE(compute_task_history_checksum(seq_changed, 1, 2), sum);
}

TEST(TaskHistoryChecksum, InvalidUtf8IsHashedAsReplacementCharacter) {
    // The byte FF is written as EF BF BD, the UTF-8 form of U+FFFD. Values that differ only in
    // such bytes can therefore share a checksum.
    EXPECT_EQ(task_history_checksum_text(std::vector{entry("a\xff", 0, std::nullopt, 0, 0)}, 0, 0),
              "{\"currentIndex\":0,\"entries\":[{\"value\":\"a\xEF\xBF\xBD\",\"timestampMs\":0,"
              "\"sequenceNumber\":0,\"version\":0}],\"version\":0}");
}

} // namespace
} // namespace tovalo::utils::sessions
