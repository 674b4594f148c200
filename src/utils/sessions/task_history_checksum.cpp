#include "utils/sessions/task_history_checksum.hpp"

#include "utils/content/hashing.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::utils::sessions {

namespace {

// Minimal JSON escaping as other writers of this text produce it: quote and
// backslash, the five short control escapes, \u00xx (lower-case) for the other
// controls, everything else raw UTF-8. Invalid UTF-8 is first replaced by
// U+FFFD, as every JSON writer of these texts does, so all sides hash the same bytes.
void append_string(std::string& out, std::string_view raw) {
    const std::string text = text::from_utf8_lossy(raw);
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out.push_back(ch);
        }
    }
    out.push_back('"');
}

void append_int(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

} // namespace

std::string task_history_checksum_text(std::span<const models::TaskHistoryEntry> entries,
                                       std::int64_t current_index, std::int64_t version) {
    std::string out = "{\"currentIndex\":";
    append_int(out, current_index);
    out += ",\"entries\":[";
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"value\":";
        append_string(out, entry.value);
        out += ",\"timestampMs\":";
        append_int(out, entry.timestamp_ms);
        if (entry.device_id) {
            out += ",\"deviceId\":";
            append_string(out, *entry.device_id);
        }
        out += ",\"sequenceNumber\":";
        append_int(out, entry.sequence_number);
        out += ",\"version\":";
        append_int(out, entry.version);
        out.push_back('}');
    }
    out += "],\"version\":";
    append_int(out, version);
    out.push_back('}');
    return out;
}

std::string compute_task_history_checksum(std::span<const models::TaskHistoryEntry> entries,
                                          std::int64_t current_index, std::int64_t version) {
    return content::sha256_hash(task_history_checksum_text(entries, current_index, version));
}

} // namespace tovalo::utils::sessions
