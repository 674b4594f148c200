// Every session's outbox, durable and consistent: one row per session with a
// non-empty outbox, a process-wide cache of the lists of loaded sessions, one
// asynchronous lock per exact session id around every read-modify-write, and
// the change event. Entries that cannot be verified, or that have no saved
// model selection, are held without losing what was stored for them: their
// stored element goes back into the row unchanged.
//
// Lock rules: the persist lock is not reentrant. Its holder reads the list only
// through cached_entries or load_current_entries, never through
// ensure_session_loaded or mutate_session_entries_by for the same session. The
// cache and the lock map are guarded by mutexes held for one map operation.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/keyed_locks.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::outbox::storage::persistence {

using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;
// Runs under the session's lock: it sees and replaces a list nobody else
// changes meanwhile. It cannot wait and does not touch storage.
using EntriesChange = std::function<Entries(Entries)>;

inline constexpr std::string_view kLogTarget = "app::chat::outbox::storage::persistence";

// The hold text of an entry loaded without a selection. With the loader's text
// for an element that did not verify (model::persisted::kUnverifiedEntryError)
// it marks an entry that is written back as the element stored for it.
inline constexpr std::string_view kMissingSelectionHold =
    "This queued message has no saved model and reasoning settings. Edit it before sending.";
bool is_hold_text(const std::optional<std::string>& error);

// The settings repository of the application state; a database error while
// it is not registered yet.
Result<std::shared_ptr<db_utils::SettingsRepository>> settings_repository(const platform::shell::AppHandle& app);

// WORKSPACE_CHAT_OUTBOX_PERSIST_LOCKS: weak references only, so a session's
// lock lives exactly as long as someone holds it or waits for it.
using PersistLocks = platform::async::KeyedLocks<std::string, platform::async::AsyncMutex>;
PersistLocks& workspace_chat_outbox_persist_locks();
// Prunes the dead locks, then shares or creates the session's lock.
std::shared_ptr<platform::async::AsyncMutex> persist_lock_for_session(std::string_view session_id);

// WORKSPACE_CHAT_OUTBOX: copies in, copies out; an empty list is never cached.
std::optional<Entries> cached_entries(std::string_view session_id);
void store_session_entries(std::string_view session_id, const Entries& entries);
// The session's own key and those of every session whose base session it is.
void clear_cached_entries_for_deleted_base_session(std::string_view session_id);

// The list a stored `entries_json` text stands for: an element that does not
// verify becomes a held entry (logged), none is dropped, and every entry keeps
// the bytes of its element. Text that is not a JSON array is a JSON error.
Result<Entries> decode_stored_entries(std::string_view entries_json, std::string_view session_id);
// The session's row, decoded; no row is the empty list.
platform::async::Task<Result<Entries>> read_entries_for_key(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                            std::string session_id);
// The cached copy, else the row read without caching and without the lock.
platform::async::Task<Result<Entries>> load_current_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::string session_id);
// Whether the session's list holds an entry of exactly that operation id: the
// cached list when there is one, else the stored one. The row is read in both
// cases, so an unreadable row fails the question even for a cached session.
platform::async::Task<Result<bool>> session_outbox_contains_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::string session_id,
                                                                      std::string operation_id);
// Loads the row into the cache under the session's lock, holding the entries
// without a selection; a cached session is answered without the lock.
platform::async::Task<Result<Entries>> ensure_session_loaded(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string session_id);

// Entries without a selection snapshot become held ("queued", no auto-drain);
// an existing error text stays.
Entries block_entries_missing_selection(Entries entries);

// One element of a stored array, as text, that a held entry can take once.
struct StoredRecord {
    std::string text;
    bool taken = false;
};
// The elements of a stored `entries_json` text, in order.
Result<std::vector<StoredRecord>> stored_records(std::string_view entries_json);
// The stored element of a held entry that carries none of its own: the one
// untaken record that decodes to the entry's queue id and operation id.
Result<std::string> take_original_blocked_record(std::vector<StoredRecord>& records, const Entry& held,
                                                 std::string_view session_id);
// The compact `entries_json` text of a list; `stored_entries_json` is the
// row's current text, from which held entries without their own element
// take theirs.
Result<std::string> serialized_entries_for_persistence(const Entries& entries,
                                                       const std::optional<std::string>& stored_entries_json,
                                                       std::string_view session_id);

// Upserts or deletes the session's row; neither caches nor emits.
platform::async::Task<Result<void>> persist_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string session_id, Entries entries);
// "device-link-event" {"type": "chat:outbox-updated", ...}; a failure is logged.
void emit_workspace_chat_outbox_updated(platform::shell::AppHandle& app, std::string_view session_id);

// The read-modify-write every change of a session's list goes through: under
// the session's lock, read, change, normalise, write the row, then cache,
// emit and follow the session-message queue. Nothing is compared: a change
// that changes nothing is written and announced all the same.
platform::async::Task<Result<Entries>> mutate_session_entries_by(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string session_id,
                                                                 bool decline_removed_messages,
                                                                 EntriesChange change);

// A recorded value is present and no entry has exactly that operation id.
bool recorded_operation_has_no_current_entry(const std::optional<std::string>& recorded, const Entries& entries,
                                             std::string_view operation_id);

} // namespace tovalo::chat::outbox::storage::persistence
