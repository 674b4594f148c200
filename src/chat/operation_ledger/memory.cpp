/*
 * Keeps ledger entries in one map for the whole process, behind one mutex. A store asks the status
 * rule first and makes room second, so a refused update evicts nothing. Lookups hand out copies,
 * so no caller holds a reference into the map after the lock is released.
 */
#include "chat/operation_ledger/memory.hpp"

#include "chat/operation_ledger/status.hpp"
#include "utils/sessions/identifiers.hpp"

#include <mutex>
#include <utility>

namespace tovalo::chat::operation_ledger::memory {

namespace {

struct Fallback {
    std::mutex mutex;
    contracts::OperationFallbackMap entries;
};

// OPERATION_LEDGER_MEMORY_FALLBACK.
Fallback& fallback() {
    static Fallback map;
    return map;
}

} // namespace

// A status without a rule of its own accepts any successor: "failed" may return to "sending".
// "canceled" may still become "sent".
bool operation_ledger_status_update_is_allowed(std::string_view current, std::string_view next) {
    if (current == status::kSent) return next == status::kSent;
    if (current == status::kCanceled) return next != status::kSending;
    if (current == status::kSending) return next != status::kFailed;
    return true;
}

Key operation_ledger_key(std::string_view session_id, std::string_view operation_id) {
    return {std::string(session_id), std::string(operation_id)};
}

std::optional<ChatOperationLedgerEntry> operation_ledger_memory_fallback(const Key& key) {
    auto& map = fallback();
    std::lock_guard lock(map.mutex);
    const auto found = map.entries.find(key);
    if (found == map.entries.end()) return std::nullopt;
    // The copy is made before the lock is released.
    return found->second;
}

std::expected<void, std::string> store_operation_ledger_memory_fallback(Key key, ChatOperationLedgerEntry entry) {
    auto& map = fallback();
    std::lock_guard lock(map.mutex);
    const auto present = map.entries.find(key);
    if (present != map.entries.end() &&
        !operation_ledger_status_update_is_allowed(present->second.status, entry.status)) {
        // The caller cannot tell from this success that its entry was not stored.
        return {};
    }
    // Must run before the insert, which moves from `key`.
    if (auto room = contracts::make_room_in_operation_fallback(map.entries, key); !room) {
        return std::unexpected(room.error().detail());
    }
    map.entries.insert_or_assign(std::move(key), std::move(entry));
    return {};
}

void remove_operation_ledger_memory_fallback(const Key& key) {
    auto& map = fallback();
    std::lock_guard lock(map.mutex);
    map.entries.erase(key);
}

std::vector<std::string> operation_ledger_memory_fallback_session_ids_for_scope(std::string_view session_id,
                                                                                std::string_view operation_id) {
    auto& map = fallback();
    std::lock_guard lock(map.mutex);
    return contracts::operation_fallback_session_ids_for_scope(map.entries, session_id, operation_id);
}

void remove_operation_ledger_memory_fallback_for_base_session(std::string_view base_session_id) {
    auto& map = fallback();
    std::lock_guard lock(map.mutex);
    // Only the stored id is reduced to its base; the argument is compared as given, so a scoped id
    // would not find the entries of its base.
    std::erase_if(map.entries, [base_session_id](const auto& item) {
        return utils::sessions::base_session_id(item.first.first) == base_session_id;
    });
}

#ifdef TOVALO_TEST_SEAMS
void clear_operation_ledger_memory_fallback_for_tests() {
    auto& map = fallback();
    std::lock_guard lock(map.mutex);
    map.entries.clear();
}
#endif

} // namespace tovalo::chat::operation_ledger::memory
