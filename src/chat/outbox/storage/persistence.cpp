/*
 * Keeps each session's outbox list in a database row and in a process-wide cache, and turns the
 * one into the other. A change enters through mutate_session_entries_by, which takes the session's
 * lock, reads the list from the cache or the row, applies the change, writes the row, and then
 * updates the cache and announces the result. Database work runs on blocking threads through the
 * two *_blocking helpers, while the coroutines around them do the locking and caching. Decoding
 * keeps the raw text of each element beside its entry, and serialization puts that text back for
 * held entries, so a stored element that can't be verified survives a rewrite of the row byte for
 * byte.
 */
#include "chat/outbox/storage/persistence.hpp"

#include "chat/outbox/model/persisted.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/session_messages/stored/queue.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

namespace tovalo::chat::outbox::storage::persistence {

namespace {

namespace persisted = model::persisted;
using platform::json::Json;
using platform::json::OrderedJson;
using SettingsHandle = std::shared_ptr<db_utils::SettingsRepository>;

constexpr std::string_view kDeviceLinkEvent = "device-link-event";
constexpr std::string_view kOutboxUpdated = "chat:outbox-updated";

// WORKSPACE_CHAT_OUTBOX.
struct Cache {
    // Guards lists. It is taken for one short map operation and is not held across a co_await.
    std::mutex mutex;
    // The transparent comparator lets a lookup by string_view run without building a std::string
    // key.
    std::map<std::string, Entries, std::less<>> lists;
};

// The instance is allocated once and not destroyed, so a blocking thread that still runs during
// process exit can't meet a destroyed map or mutex.
Cache& cache() {
    static auto* instance = new Cache();
    return *instance;
}

// A stored row repeats a member at most by damage; the later value is read
// and the element still has to verify against its fingerprint.
Result<Json> parse_stored_array(std::string_view entries_json) {
    auto parsed = TRY(platform::json::parse(entries_json, platform::json::Duplicates::LastWins));
    // A row such as {} is an error and not an empty list. Read as empty, it would let the next
    // change overwrite or delete what is stored.
    if (!parsed.is_array()) return Err(platform::json::invalid_type(parsed, "a sequence"));
    return parsed;
}

// These four are the whitespace characters of the JSON grammar. std::isspace would accept more of
// them and depends on the locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

// The end of the value that starts at `at` in well-formed JSON text.
std::size_t value_end(std::string_view text, std::size_t at) {
    // Counts the open brackets and braces of the value itself; the array around it is not counted.
    std::size_t depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            // Brackets, commas and blanks inside a string must not count, so the scan jumps to the
            // closing quote. A backslash skips the character after it, which keeps the escaped
            // quote in "a\"]" from ending the string early.
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\') ++at;
            }
            // At depth 0 the string is the whole value. Deeper down it is a member name or a
            // nested value, and the scan goes on.
            if (depth == 0) return at + 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // This bracket closes the surrounding array, so it is not part of the value: in [12]
            // the number ends before the ].
            if (depth == 0) return at;
            if (--depth == 0) return at + 1;
        } else if (depth == 0 && (c == ',' || is_json_space(c))) {
            // Numbers, true, false and null have no closing character of their own and end at the
            // next comma or blank.
            return at;
        }
    }
    return at;
}

// The bytes of each element of a parsed array text, so that an element goes
// back into the row exactly as it was stored (1e3 stays 1e3). Should the
// scan ever disagree with the parser, the elements' compact forms stand in.
std::vector<std::string> element_texts(std::string_view text, const Json& parsed) {
    std::vector<std::string> out;
    std::size_t at = skip_space(text, 0);
    // For [1e3, {"a":1}] the first value starts at 1 and ends at 4, giving 1e3. The comma and the
    // blank are skipped, and the second value runs from 6 to 13, where the closing bracket stops
    // the loop.
    if (at < text.size() && text[at] == '[') {
        at = skip_space(text, at + 1);
        while (at < text.size() && text[at] != ']') {
            const std::size_t end = value_end(text, at);
            out.emplace_back(text.substr(at, end - at));
            at = skip_space(text, end);
            if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
        }
    }
    // decode_stored_entries indexes this list by the parser's positions, so the two counts have to
    // agree before it is returned.
    if (out.size() != parsed.size()) {
        out.clear();
        for (const auto& element : parsed) out.push_back(platform::json::dump(element));
    }
    return out;
}

// An element as a load reads it: verified, else held with its recoverable ids.
Entry decode_element(const Json& element, std::string_view session_id, std::size_t position) {
    // Decodes the way decode_stored_entries does, with the same position argument.
    // take_original_blocked_record depends on this, since it compares the ids that result here
    // with those an earlier load produced.
    if (auto loaded = persisted::normalize_loaded_entry(element)) return std::move(*loaded);
    return persisted::blocked_loaded_entry(element, session_id, position);
}

// The entry as the loader will read it back: the loader trims these members
// before it recomputes the fingerprint, so they are written trimmed and
// fingerprinted as written. Otherwise an entry carrying, say, an attachment
// path with a trailing blank would be held as unverifiable after a reload.
Entry stored_form(Entry entry) {
    const auto trim = [](std::string& text) {
        const auto trimmed = utils::text::trim(text);
        // The trimmed view may point into text itself, so a separate string is built before text
        // is replaced. Comparing lengths is enough because trimming can only shorten.
        if (trimmed.size() != text.size()) text = std::string(trimmed);
    };
    trim(entry.queue_id);
    trim(entry.operation_id);
    trim(entry.session_id);
    entry.thread_id = model::runtime::normalize_optional_string(entry.thread_id);
    entry.expected_active_run_id = model::runtime::normalize_optional_string(entry.expected_active_run_id);
    for (auto& attachment : entry.attachments) {
        trim(attachment.path);
        trim(attachment.name);
        attachment.mime_type = model::runtime::normalize_optional_string(attachment.mime_type);
    }
    if (entry.selection_snapshot) {
        trim(entry.selection_snapshot->model);
        trim(entry.selection_snapshot->reasoning_effort);
        // A selection needs both parts. With a model but a blank reasoning effort it is dropped
        // whole, and the entry is then written with a null selectionSnapshot.
        if (entry.selection_snapshot->model.empty() || entry.selection_snapshot->reasoning_effort.empty()) {
            entry.selection_snapshot.reset();
        }
    }
    return entry;
}

// The persisted entry object: the wire form with the optional members the
// loader reads always present, the payload fingerprint, and the origin of a
// message from another session in place of its presentation.
OrderedJson persisted_entry_object(const Entry& original) {
    const Entry entry = stored_form(original);
    OrderedJson out = model::records::to_ordered_json(entry);
    if (!entry.thread_id) out["threadId"] = nullptr;
    if (!entry.selection_snapshot) out["selectionSnapshot"] = nullptr;
    out["speedMode"] = model::records::wire_name(entry.speed_mode);
    if (!entry.access_mode) out["accessMode"] = nullptr;
    out["rollbackBeforeSend"] = entry.rollback_before_send;
    // Unlike its neighbours, this member gets no explicit null when it is absent.
    if (entry.rollback_turn_id) out["rollbackTurnId"] = *entry.rollback_turn_id;
    if (!entry.expected_active_run_id) out["expectedActiveRunId"] = nullptr;
    if (!entry.error) out["error"] = nullptr;
    if (!entry.message_preview) out["messagePreview"] = nullptr;
    // Computed from the trimmed struct and not from out, so removing or replacing members of out
    // does not change the fingerprint.
    out["payloadFingerprint"] = persisted::persisted_entry_fingerprint(entry);
    out.erase("message");
    if (entry.session_message) out["sessionMessage"] = OrderedJson(session_messages::to_json_value(*entry.session_message));
    return out;
}

Result<Entries> read_blocking(const db_utils::SettingsRepository& settings, const std::string& session_id) {
    const auto stored = TRY(settings.load_workspace_chat_outbox(session_id));
    // The counterpart of persist_blocking, which deletes the row of an empty list instead of
    // storing [].
    if (!stored) return Entries{};
    return decode_stored_entries(*stored, session_id);
}

// The row is read and then replaced in separate statements, and nothing here prevents another
// writer in between. The caller therefore has to hold the session's persist lock, as
// mutate_session_entries_by does.
Result<void> persist_blocking(const db_utils::SettingsRepository& settings, const std::string& session_id,
                              const Entries& entries) {
    auto& pool = *settings.pool();
    if (entries.empty()) {
        TRY(pool.execute("DELETE FROM workspace_chat_outbox WHERE session_id = $1", {session_id}));
        return {};
    }
    // The old text must be read before it is overwritten, because held entries without their own
    // element take theirs from it. If reading or serializing fails, the function returns before
    // the upsert and the row stays as it was.
    const auto stored = TRY(settings.load_workspace_chat_outbox(session_id));
    const auto text = TRY(serialized_entries_for_persistence(entries, stored, session_id));
    const std::int64_t now = model::runtime::now_epoch_ms();
    auto saved = pool.execute(
        "INSERT INTO workspace_chat_outbox (session_id, entries_json, updated_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (session_id) DO UPDATE SET entries_json = excluded.entries_json, updated_at = excluded.updated_at",
        {session_id, text, now});
    // The driver's error is wrapped with the name of the operation that failed.
    if (!saved) return Err(platform::sql::database_error("Failed to save workspace chat outbox", saved.error()));
    return {};
}

// Plain functions, not coroutines: the blocking lambdas own their captures.
platform::async::Task<Result<void>> persist_on_pool(SettingsHandle settings, std::string session_id,
                                                    Entries entries) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id), entries = std::move(entries)] {
            return persist_blocking(*settings, session_id, entries);
        });
}

} // namespace

Result<SettingsHandle> settings_repository(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<db_utils::SettingsRepository>();
    if (!settings) return Err(db_utils::database_not_ready());
    return settings;
}

bool is_hold_text(const std::optional<std::string>& error) {
    // The comparison is by exact text, so the error string itself is the marker. Once a change
    // clears or replaces it, the entry counts as an ordinary one and is serialized from its fields
    // again.
    return error && (*error == persisted::kUnverifiedEntryError || *error == kMissingSelectionHold);
}

// Like the cache, the lock map is not destroyed at exit.
PersistLocks& workspace_chat_outbox_persist_locks() {
    static auto* locks = new PersistLocks();
    return *locks;
}

std::shared_ptr<platform::async::AsyncMutex> persist_lock_for_session(std::string_view session_id) {
    return workspace_chat_outbox_persist_locks().get(std::string(session_id));
}

std::optional<Entries> cached_entries(std::string_view session_id) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    const auto it = c.lists.find(session_id);
    // As empty lists are not cached, nullopt means either that the session is not loaded or that
    // its outbox is empty. A session with an empty outbox therefore goes back to the database on
    // each load.
    if (it == c.lists.end()) return std::nullopt;
    return it->second;
}

void store_session_entries(std::string_view session_id, const Entries& entries) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (entries.empty()) {
        // Storing an empty list has to remove an older copy, or readers would go on seeing entries
        // that are gone. The entry is found first because erasing by string_view key is not
        // available before C++23.
        if (const auto it = c.lists.find(session_id); it != c.lists.end()) c.lists.erase(it);
        return;
    }
    c.lists.insert_or_assign(std::string(session_id), entries);
}

// Only the cached lists go; the stored rows are not touched here. The keys have to be scanned one
// by one, since a derived session id is recognised only by computing its base.
void clear_cached_entries_for_deleted_base_session(std::string_view session_id) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    std::erase_if(c.lists, [&](const auto& cached) {
        return cached.first == session_id || utils::sessions::base_session_id(cached.first) == session_id;
    });
}

Result<Entries> decode_stored_entries(std::string_view entries_json, std::string_view session_id) {
    const auto parsed = TRY(parse_stored_array(entries_json));
    auto texts = element_texts(entries_json, parsed);
    Entries entries;
    entries.reserve(parsed.size());
    for (std::size_t position = 0; position < parsed.size(); ++position) {
        auto loaded = persisted::normalize_loaded_entry(parsed[position]);
        if (!loaded) {
            // Only the position and the session id are logged, not the content of the message.
            LOG_WARN(kLogTarget, "Blocked corrupted workspace chat outbox entry {} for session '{}'", position,
                     session_id);
            loaded = persisted::blocked_loaded_entry(parsed[position], session_id, position);
        }
        // Verified entries get their bytes too, because block_entries_missing_selection may hold
        // one later, and it is then written back from this text.
        loaded->stored_element.text = std::move(texts[position]);
        entries.push_back(std::move(*loaded));
    }
    return entries;
}

platform::async::Task<Result<Entries>> read_entries_for_key(SettingsHandle settings, std::string session_id) {
    return platform::async::spawn_blocking([settings = std::move(settings), session_id = std::move(session_id)] {
        return read_blocking(*settings, session_id);
    });
}

// Serves callers that already hold the persist lock, which ensure_session_loaded would try to take
// again. Unlike that function, it returns entries from the row without passing them through
// block_entries_missing_selection.
platform::async::Task<Result<Entries>> load_current_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::string session_id) {
    if (auto cached = cached_entries(session_id)) co_return std::move(*cached);
    auto settings = settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto read = co_await read_entries_for_key(std::move(*settings), std::move(session_id));
    co_return read;
}

platform::async::Task<Result<bool>> session_outbox_contains_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::string session_id,
                                                                      std::string operation_id) {
    // The cached copy is taken before the wait for the database, so the answer reflects the list
    // as it was at the start of the call.
    auto cached = cached_entries(session_id);
    auto settings = settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto stored = co_await read_entries_for_key(std::move(*settings), std::move(session_id));
    if (!stored) co_return Err(std::move(stored).error());
    // Both arms are existing lists, so the reference binds to the chosen one without copying it.
    const Entries& searched = cached ? *cached : *stored;
    co_return std::any_of(searched.begin(), searched.end(),
                          [&](const Entry& entry) { return entry.operation_id == operation_id; });
}

platform::async::Task<Result<Entries>> ensure_session_loaded(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string session_id) {
    if (auto cached = cached_entries(session_id)) co_return std::move(*cached);
    // Declared before the guard and so destroyed after it: the mutex must outlive the guard that
    // releases it, and the lock map holds only a weak reference.
    const auto lock = persist_lock_for_session(session_id);
    auto guard = co_await lock->lock();
    // Another task may have filled the cache while this one waited. Without the second look, every
    // waiter would read the row again and replace the cached list with its own decoding.
    if (auto cached = cached_entries(session_id)) co_return std::move(*cached);
    auto settings = settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto read = co_await read_entries_for_key(std::move(*settings), session_id);
    if (!read) co_return Err(std::move(read).error());
    // The hold applies to the returned and cached list; the row is not rewritten by a load.
    auto entries = block_entries_missing_selection(std::move(*read));
    store_session_entries(session_id, entries);
    co_return entries;
}

Entries block_entries_missing_selection(Entries entries) {
    for (auto& entry : entries) {
        if (entry.selection_snapshot) continue;
        // Whatever status the entry had, it goes back to waiting and is kept out of automatic
        // sending.
        entry.status = model::records::WorkspaceChatOutboxStatus::Queued;
        entry.auto_drain = false;
        // An entry that already carries some other error keeps it, and is_hold_text is then false
        // for it, so it is serialized from its fields.
        if (!entry.error) entry.error = std::string(kMissingSelectionHold);
    }
    return entries;
}

Result<std::vector<StoredRecord>> stored_records(std::string_view entries_json) {
    const auto parsed = TRY(parse_stored_array(entries_json));
    std::vector<StoredRecord> records;
    for (auto& text : element_texts(entries_json, parsed)) records.push_back(StoredRecord{std::move(text), false});
    return records;
}

Result<std::string> take_original_blocked_record(std::vector<StoredRecord>& records, const Entry& held,
                                                 std::string_view session_id) {
    // Points into records, which is not resized in this function, so the pointer stays valid until
    // the end.
    StoredRecord* match = nullptr;
    std::size_t matches = 0;
    for (std::size_t position = 0; position < records.size(); ++position) {
        auto& record = records[position];
        if (record.taken) continue;
        const auto element = platform::json::parse(record.text, platform::json::Duplicates::LastWins);
        // An element that can't be parsed on its own is passed over, not treated as a failure of
        // the search.
        if (!element) continue;
        const auto decoded = decode_element(*element, session_id, position);
        if (decoded.queue_id == held.queue_id && decoded.operation_id == held.operation_id) {
            match = &record;
            ++matches;
        }
    }
    // Neither none nor several will do. If two untaken records decode to the same pair of ids,
    // there is no telling which belongs to the entry, so the write fails and leaves the row alone.
    if (matches != 1) {
        return Err(AppError::storage_error(fmt::format(
            "Could not preserve blocked workspace chat message '{}' without changing its stored data.",
            held.queue_id)));
    }
    // Keeps one stored element from being written twice: a second held entry with the same ids
    // finds no match and gets the error.
    match->taken = true;
    return match->text;
}

Result<std::string> serialized_entries_for_persistence(const Entries& entries,
                                                       const std::optional<std::string>& stored_entries_json,
                                                       std::string_view session_id) {
    std::vector<StoredRecord> records;
    // The old text is split even when no entry turns out to need it, so a row that is not a JSON
    // array makes the save fail.
    if (stored_entries_json) records = TRY(stored_records(*stored_entries_json));
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (i > 0) out += ',';
        // Three sources in order: ordinary entries are rebuilt from their fields, held ones use
        // the bytes kept at load, and held ones without such bytes search the old row.
        if (!is_hold_text(entry.error)) {
            out += platform::json::dump(persisted_entry_object(entry));
        } else if (entry.stored_element.text) {
            out += *entry.stored_element.text;
        } else {
            out += TRY(take_original_blocked_record(records, entry, session_id));
        }
    }
    out += ']';
    return out;
}

// Takes no lock itself; the caller must hold the session's lock across its read and this write.
platform::async::Task<Result<void>> persist_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string session_id, Entries entries) {
    auto settings = settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto written = co_await persist_on_pool(std::move(*settings), std::move(session_id), std::move(entries));
    co_return written;
}

void emit_workspace_chat_outbox_updated(platform::shell::AppHandle& app, std::string_view session_id) {
    // The event names the session but carries no entries, so a listener has to fetch the list
    // itself.
    const Json event = {
        {"type", kOutboxUpdated},
        {"payload", {{"appSessionId", std::string(session_id)}}},
        {"relayOrigin", "local"},
    };
    // By now the change is already stored, so a failed announcement is logged and not returned as
    // an error.
    if (auto sent = app.emit(kDeviceLinkEvent, event); !sent) {
        LOG_WARN(kLogTarget, "Failed to emit workspace chat outbox update for session '{}': {}", session_id,
                 sent.error().to_string());
    }
}

platform::async::Task<Result<Entries>> mutate_session_entries_by(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string session_id,
                                                                 bool decline_removed_messages,
                                                                 EntriesChange change) {
    const auto lock = persist_lock_for_session(session_id);
    auto guard = co_await lock->lock();
    auto current = co_await load_current_entries(app, session_id);
    if (!current) co_return Err(std::move(current).error());
    // Must be captured before the next line moves the list into change.
    auto states_before = session_messages::stored::queue::queue_states(*current);
    auto entries = model::runtime::normalize_runtime_entries(change(std::move(*current)));
    auto written = co_await persist_entries(app, session_id, entries);
    // Returning here leaves the cache as it was, so readers don't see a change that failed to
    // reach the row.
    if (!written) co_return Err(std::move(written).error());
    store_session_entries(session_id, entries);
    emit_workspace_chat_outbox_updated(*app, session_id);
    // The guard is still alive here, so this step runs inside the session's lock and ahead of the
    // next queued change.
    co_await session_messages::stored::queue::follow_queue(app, std::move(states_before), entries,
                                                           decline_removed_messages);
    co_return entries;
}

bool recorded_operation_has_no_current_entry(const std::optional<std::string>& recorded, const Entries& entries,
                                             std::string_view operation_id) {
    // Only the presence of a recorded value matters; its text is not compared with operation_id.
    if (!recorded) return false;
    for (const auto& entry : entries) {
        if (entry.operation_id == operation_id) return false;
    }
    return true;
}

} // namespace tovalo::chat::outbox::storage::persistence
