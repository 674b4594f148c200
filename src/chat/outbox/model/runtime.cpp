/*
 * Normalises, merges and reorders the entries of an outbox, and supplies the preview text and the
 * clock value that go with them. The functions share no mutable state and hand back a new list, so
 * a change lasts only if the caller stores what is returned. normalize_runtime_entry is the common
 * step: upsert_entry applies it to the list and to the new entry before it compares identities,
 * and normalize_runtime_entries adds a filter on identity. Entries being sent are special
 * throughout: an upsert does not replace them and an explicit order does not move them behind
 * waiting ones.
 */
#include "chat/outbox/model/runtime.hpp"

#include "chat/outbox/model/identity.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <utility>

namespace tovalo::chat::outbox::model::runtime {

namespace {

using records::WorkspaceChatOutboxEntry;
using records::WorkspaceChatOutboxSource;
using records::WorkspaceChatOutboxStatus;

constexpr std::size_t kPreviewWords = 24;

bool is_sending(const WorkspaceChatOutboxEntry& entry) { return entry.status == WorkspaceChatOutboxStatus::Sending; }

// Counts only the sending entries at the very front: sending, sending, queued, sending gives 2. An
// empty list gives 0.
std::size_t leading_sending_run(const Entries& entries) {
    const auto first_other = std::find_if_not(entries.begin(), entries.end(), is_sending);
    return static_cast<std::size_t>(std::distance(entries.begin(), first_other));
}

void trim_in_place(std::string& text) {
    const auto trimmed = utils::text::trim(text);
    // Trimming can only shorten, so equal sizes mean that nothing was cut and the string can stay
    // as it is.
    if (trimmed.size() != text.size()) text = std::string(trimmed);
}

} // namespace

std::int64_t epoch_ms_of(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
    // The cast drops the fraction: 1999 microseconds after the epoch give 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_epoch_ms() { return epoch_ms_of(std::chrono::system_clock::now()); }

// Works on offsets into the original text and copies whole words from it. For "  hi there " the
// first word starts at 2 and ends at 4, the second runs from 5 to 10, and the result is "hi
// there".
std::optional<std::string> preview_for_text(std::string_view text) {
    std::string preview;
    std::size_t words = 0;
    std::optional<std::size_t> word_start;
    const auto end_word = [&](std::size_t end) {
        // Without an open word there is nothing to close, so runs of white space add neither empty
        // words nor extra spaces.
        if (!word_start) return;
        if (words > 0) preview += ' ';
        preview.append(text.substr(*word_start, end - *word_start));
        ++words;
        word_start.reset();
    };
    for (const auto& decoded : utils::text::decode_lossy(text)) {
        if (words == kPreviewWords) break;
        if (utils::text::is_unicode_whitespace(decoded.cp)) {
            end_word(decoded.offset);
        } else if (!word_start) {
            word_start = decoded.offset;
        }
    }
    // A word that reaches the end of the text has no white space to close it: in "one two" the
    // second word is added here.
    if (words < kPreviewWords) end_word(text.size());
    if (preview.empty()) return std::nullopt;
    return preview;
}

std::optional<std::string> normalize_optional_string(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return records::normalize_optional_id(*text);
}

// Can be applied again to its own result, which upsert_entry relies on when it normalises the
// stored list each time. The thread id is normalised before the composer check, so a blank one
// counts as absent and does not hold the message.
WorkspaceChatOutboxEntry normalize_runtime_entry(WorkspaceChatOutboxEntry entry) {
    trim_in_place(entry.queue_id);
    trim_in_place(entry.operation_id);
    entry.thread_id = normalize_optional_string(entry.thread_id);
    entry.expected_active_run_id = normalize_optional_string(entry.expected_active_run_id);
    // A composer message cannot be aimed at a thread; holding it lets the user
    // decide instead of sending it somewhere it was not written for.
    if (entry.source == WorkspaceChatOutboxSource::Composer && entry.thread_id) {
        entry.thread_id.reset();
        entry.auto_drain = false;
    }
    if (entry.selection_snapshot) {
        auto model = normalize_optional_string(entry.selection_snapshot->model);
        auto effort = normalize_optional_string(entry.selection_snapshot->reasoning_effort);
        // A selection is kept only as a complete pair; a model without an effort, or the reverse,
        // drops both.
        if (model && effort) {
            entry.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{std::move(*model), std::move(*effort)};
        } else {
            entry.selection_snapshot.reset();
        }
    }
    if (utils::text::is_blank(entry.prompt_text)) entry.prompt_text = entry.user_text;
    // An entry is never updated before it was created: created 200 and updated 150 become 200 and
    // 200.
    entry.updated_at = std::max(entry.created_at, entry.updated_at);
    if (!entry.message_preview || utils::text::is_blank(*entry.message_preview)) {
        entry.message_preview = preview_for_text(entry.user_text);
    }
    return entry;
}

Entries normalize_runtime_entries(Entries entries) {
    Entries out;
    out.reserve(entries.size());
    for (auto& entry : entries) {
        auto normalized = normalize_runtime_entry(std::move(entry));
        // Checked after normalising, so the test sees the trimmed ids.
        if (identity::has_required_outbox_identity(normalized)) out.push_back(std::move(normalized));
    }
    return out;
}

Entries upsert_entry(Entries entries, WorkspaceChatOutboxEntry entry, std::optional<bool> placement) {
    // Both sides are normalised before the comparison, so stray spaces around an id do not turn
    // one message into two.
    for (auto& listed : entries) listed = normalize_runtime_entry(std::move(listed));
    entry = normalize_runtime_entry(std::move(entry));
    const std::size_t run = leading_sending_run(entries);

    const auto found = std::find_if(entries.begin(), entries.end(), [&](const WorkspaceChatOutboxEntry& listed) {
        return identity::entries_share_outbox_identity(listed, entry);
    });
    if (found == entries.end()) {
        // An empty placement does not equal true, so a new entry is appended for false and for
        // nothing alike.
        if (placement == true) {
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(run), std::move(entry));
        } else {
            entries.push_back(std::move(entry));
        }
        return entries;
    }
    // The incoming entry is dropped here; the caller gets back the normalised list without it.
    if (is_sending(*found)) return entries;
    // A resubmission of the same operation keeps the model selection saved first.
    if (found->operation_id == entry.operation_id && found->selection_snapshot) {
        entry.selection_snapshot = found->selection_snapshot;
    }
    *found = std::move(entry);
    if (!placement) return entries;
    const auto index = static_cast<std::size_t>(std::distance(entries.begin(), found));
    auto moved = std::move(entries[index]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    if (*placement) {
        // The position counted at the start still holds, because the replaced entry was not
        // sending and so lay at or behind it. With S sending, replacing B in S, A, B at the head
        // gives S, B, A.
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(run), std::move(moved));
    } else {
        entries.push_back(std::move(moved));
    }
    return entries;
}

Entries reorder_entries_by_order(const Entries& entries, std::span<const std::string> ordered_queue_ids) {
    // Without a requested order nothing moves, not even a sending entry that stands behind queued
    // ones.
    if (ordered_queue_ids.empty()) return entries;
    // Queue id -> index of the queued entry that the requested order picks
    // (the later of two that share the id).
    std::map<std::string_view, std::size_t> queued_by_id;
    // The map's keys are views into the entries' own strings, so the entries must outlive it and
    // stay unchanged meanwhile.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_sending(entries[i])) queued_by_id[entries[i].queue_id] = i;
    }
    std::vector<bool> placed(entries.size(), false);
    Entries out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (is_sending(entries[i])) out.push_back(entries[i]);
    }
    // Ids that are unknown, or belong only to a sending entry, are skipped, and erasing a match
    // makes a repeated id count once. With S sending, the list A, S, B, C and the order C, A, C
    // give S, C, A, B.
    for (const auto& id : ordered_queue_ids) {
        const auto it = queued_by_id.find(id);
        if (it == queued_by_id.end()) continue;
        out.push_back(entries[it->second]);
        placed[it->second] = true;
        queued_by_id.erase(it);
    }
    // Every queued entry not placed follows in list order; a damaged stored
    // list can hold two entries with one queue id, and neither may be lost.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_sending(entries[i]) && !placed[i]) out.push_back(entries[i]);
    }
    return out;
}

Entries visible_entries(const Entries& entries) { return entries; }

} // namespace tovalo::chat::outbox::model::runtime
