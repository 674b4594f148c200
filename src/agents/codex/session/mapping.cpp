/*
 * Turns stored link rows into resolutions and decides whether one can be used for loading or
 * sending. Reading tries the session's own row and then the base session's. Sending checks the
 * rollout file, claims a recovered link that waits for a profile, and then requires an available
 * status and an uncompressed source. The two entry points that take the app hand the whole call to
 * a CodexSessionMappingService when one is registered, and otherwise run the built-in steps. A
 * resolution without a thread id passes the built-in checks unchanged.
 */
#include "agents/codex/session/mapping.hpp"

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "runtime/codex_profile_id.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace tovalo::agents::codex::session::mapping {

namespace {

// The error_code overload reports failure without throwing. std::filesystem::canonical needs an
// existing path, so a missing file or folder gives none.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Strictly inside: the folder itself is no rollout file.
bool path_lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Whole path components are compared, not characters. With folder /h/sessions, the path
    // /h/sessions/a.jsonl leaves p on a.jsonl and gives true, /h/sessions-old/a.jsonl fails at its
    // second name, and /h/sessions itself ends with p at the end and gives false. Both paths
    // should be canonical, since ".." is not resolved here.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

// Folds blank text into "absent", so later code needs to test only for presence: "  " gives none
// and " x " gives "x".
std::optional<std::string> trimmed_or_none(std::string_view text) {
    const auto trimmed = utils::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<std::optional<db_utils::CodexSessionLink>> read_link(const db_utils::SettingsRepository& settings,
                                                             const std::string& app_session_id) {
    return settings.get_codex_session_link(app_session_id);
}

// The arguments are taken by value and moved into the closure, so the blocking task owns what it
// uses.
platform::async::Task<Result<std::optional<db_utils::CodexSessionLink>>> read_link_blocking(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string app_session_id) {
    auto read = co_await platform::async::spawn_blocking(
        [settings = std::move(settings), id = std::move(app_session_id)] { return read_link(*settings, id); });
    co_return read;
}

// For message text only; the fallback is not an id and must not be used for a lookup.
std::string owning_session_or_unknown(const CodexSessionMappingResolution& resolution) {
    return resolution.app_session_id.value_or(std::string(kUnknownOwningSession));
}

// A system clock set before 1970 would give a negative count, so it is clamped to 0.
std::int64_t claim_clock_millis() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

// Steps 2 and 3 of both checks: a linked thread needs an absolute rollout
// path naming an existing file (a link to a file counts, a folder does not).
Result<void> require_existing_rollout_file(const CodexSessionMappingResolution& resolution) {
    // Presence is tested before the path is examined. A thread without an owner is an internal
    // error, because mapping_resolution_from_link sets the owner whenever it sets a thread.
    if (!resolution.rollout_path || !std::filesystem::path(*resolution.rollout_path).is_absolute()) {
        if (!resolution.app_session_id) return Err(AppError::internal_error(std::string(kNoOwningAppSession)));
        return Err(AppError::codex_source_error(
            fmt::format(fmt::runtime(kExplicitJsonlAttachmentNeeded), *resolution.app_session_id)));
    }
    std::error_code ec;
    // With the error_code overload a failed file query does not throw; it ends in the same "not
    // available" error as a missing file.
    if (!std::filesystem::is_regular_file(*resolution.rollout_path, ec) || ec) {
        return Err(AppError::codex_source_error(fmt::format(fmt::runtime(kJsonlNotAvailable), *resolution.rollout_path,
                                                            owning_session_or_unknown(resolution))));
    }
    return {};
}

// The claim's transaction: the update and the session's profile route commit
// together or not at all; the transaction's guard rolls back every other way.
Result<void> run_recovered_link_claim(const db_utils::SettingsRepository& settings, const std::string& app_session_id,
                                      const std::string& route_key, const std::string& profile_id) {
    auto tx = settings.pool()->begin(platform::sql::TransactionMode::Immediate);
    if (!tx) return Err(platform::sql::database_error("Failed to begin recovered Codex session claim", tx.error()));
    // One clock reading serves both writes, so the link and the route carry the same time.
    const std::int64_t now = claim_clock_millis();
    const auto changed = TRY(
        db_utils::SettingsRepository::claim_recovered_codex_session_link(tx->connection(), app_session_id, profile_id, now));
    // No row was claimed, so the route must stay as it is. This still counts as success: the
    // caller reads the row again and judges by what it finds there.
    if (changed == 0) {
        if (auto r = tx->rollback(); !r) {
            return Err(platform::sql::database_error("Failed to close unchanged recovered Codex session claim", r.error()));
        }
        return {};
    }
    // The route is written only after a link was really claimed. An error here leaves before the
    // commit, so the claim is undone with it.
    TRY(db_utils::SettingsRepository::write_profile_route(tx->connection(), route_key, profile_id, now));
    if (auto r = tx->commit(); !r) {
        return Err(platform::sql::database_error("Failed to commit recovered Codex session claim", r.error()));
    }
    return {};
}

} // namespace

CodexSessionMappingService::~CodexSessionMappingService() = default;

// Without a link the result is wholly empty, including the owner. With a link the owner is always
// set, even if the thread id is blank, so callers can tell "no row" from "row without a thread".
CodexSessionMappingResolution mapping_resolution_from_link(const std::optional<db_utils::CodexSessionLink>& link,
                                                           std::string app_session_id) {
    CodexSessionMappingResolution resolution;
    if (!link) return resolution;
    resolution.profile_id = trimmed_or_none(link->profile_id);
    resolution.codex_thread_id = trimmed_or_none(link->codex_thread_id);
    resolution.status = trimmed_or_none(link->status);
    if (link->rollout_path) resolution.rollout_path = trimmed_or_none(*link->rollout_path);
    resolution.app_session_id = std::move(app_session_id);
    return resolution;
}

// A thread id decides which row wins. If the session's own row has no thread but the base row has
// one, the base resolution is returned with the base id as its owner, and a later claim then acts
// on the base row.
platform::async::Task<Result<CodexSessionMappingResolution>> resolve_mapping_for_read(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string app_session_id) {
    auto own = co_await read_link_blocking(settings, app_session_id);
    if (!own) co_return Err(std::move(own).error());
    auto resolution = mapping_resolution_from_link(*own, app_session_id);
    if (resolution.codex_thread_id) co_return resolution;

    const std::string base(utils::sessions::base_session_id(app_session_id));
    // A base session has no further row to fall back to, so a second read would only repeat the
    // first.
    if (base == app_session_id) co_return resolution;
    auto base_link = co_await read_link_blocking(std::move(settings), base);
    if (!base_link) co_return Err(std::move(base_link).error());
    auto base_resolution = mapping_resolution_from_link(*base_link, base);
    if (base_resolution.codex_thread_id) co_return base_resolution;
    // Neither row has a thread, so the session's own resolution is returned; it may still carry a
    // status or a profile.
    co_return resolution;
}

platform::async::Task<Result<CodexSessionMappingResolution>> claim_recovered_mapping_for_send(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution) {
    // An absent optional compares unequal to the text, so a resolution without a status also
    // returns here unclaimed.
    if (resolution.status != "profile_required") co_return resolution;
    if (!resolution.app_session_id) co_return Err(AppError::internal_error(std::string(kNoOwningAppSession)));
    const std::string owner = *resolution.app_session_id;

    // The runtime and the route key are obtained before the boundary is locked, so a failure in
    // either one leaves the row untouched and the lock is not held during that work.
    auto runtime = co_await auth::resolve_and_freeze_agent_chat_codex_runtime_for_send(app, std::nullopt);
    if (!runtime) co_return Err(std::move(runtime).error());
    auto route_key = auth::session_codex_profile_setting_key(owner);
    if (!route_key) co_return Err(std::move(route_key).error());

    // Held until the row has been re-read, so no restart repair or other
    // source writer of the session runs in between.
    auto boundary =
        co_await history::timeline::protocol::restart_reconciliation::lock_restart_history_source_mutation_for_session(
            owner);
    // The claim and the reread share one blocking task under the boundary. The reread is needed
    // because a claim that changed nothing also succeeds, so the row alone shows which profile and
    // status now hold.
    auto claimed = co_await platform::async::spawn_blocking(
        [settings, owner, key = std::move(*route_key), profile = runtime->execution_profile_id]()
            -> Result<std::optional<db_utils::CodexSessionLink>> {
            TRY(run_recovered_link_claim(*settings, owner, key, profile));
            return read_link(*settings, owner);
        });
    if (!claimed) co_return Err(std::move(claimed).error());
    // If the row has vanished, this gives an empty resolution. Its status is then absent, and
    // validate_mapping_for_send refuses it.
    co_return mapping_resolution_from_link(*claimed, owner);
}

platform::async::Task<Result<CodexSessionMappingResolution>> validate_mapping_for_send(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution) {
    if (!resolution.codex_thread_id) co_return resolution;
    // The file is checked before the claim, so a link whose rollout file is missing is not bound
    // to a profile.
    if (auto present = require_existing_rollout_file(resolution); !present) co_return Err(std::move(present).error());
    // The path that was checked: the claim re-reads the row.
    const std::string checked_path = *resolution.rollout_path;

    auto claimed = co_await claim_recovered_mapping_for_send(std::move(app), std::move(settings), std::move(resolution));
    if (!claimed) co_return Err(std::move(claimed).error());
    // The status is read from the claimed resolution, not from the one passed in. A link that
    // arrived as "profile_required" passes if the reread row says "available"; any other status,
    // or none, is refused.
    if (claimed->status != "available") {
        co_return Err(AppError::validation_error(
            fmt::format(fmt::runtime(kNotAvailableForSending), owning_session_or_unknown(*claimed))));
    }
    // Only sending needs a source that can be appended to, so this check is not part of the shared
    // file check.
    if (auto appendable = require_appendable_rollout_source(checked_path); !appendable) {
        co_return Err(std::move(appendable).error());
    }
    co_return std::move(*claimed);
}

// Loading only reads, so it neither claims the link nor looks at its status, and it accepts a
// compressed file that sending would refuse.
Result<CodexSessionMappingResolution> validate_codex_session_mapping_for_load(CodexSessionMappingResolution resolution) {
    if (!resolution.codex_thread_id) return resolution;
    TRY(require_existing_rollout_file(resolution));
    return resolution;
}

Result<void> require_appendable_rollout_source(const std::filesystem::path& rollout_path) {
    // Only the last extension counts: "a.jsonl.zst" gives ".zst" and, without the dot, "zst". A
    // name without an extension gives an empty string and is accepted as appendable.
    std::string extension = rollout_path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    // Setting bit 0x20 lowers an ASCII letter, so 'Z' (0x5A) becomes 'z' (0x7A) and "ZST" matches
    // as well. The size test comes first and keeps the three index reads in range.
    const bool compressed = extension.size() == 3 && (extension[0] | 0x20) == 'z' && (extension[1] | 0x20) == 's' &&
                            (extension[2] | 0x20) == 't';
    if (compressed) return Err(AppError::validation_error(std::string(kCompressedSourceReadOnly)));
    return {};
}

// A yes-or-no question: a missing value, a profile id that does not parse and a runtime that
// cannot be built all answer false, and the reason is not reported.
bool available_rollout_path_is_profile_owned(const platform::shell::AppHandle& app,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& profile_id,
                                             const std::optional<std::string>& rollout_path) {
    if (status != "available" || !profile_id || !rollout_path) return false;
    auto parsed = ProfileId::parse(*profile_id);
    if (!parsed) return false;
    auto runtime = auth::owned_runtime::AppOwnedCodexRuntime::for_profile(app, parsed->as_str());
    if (!runtime) return false;
    return rollout_path_is_owned_by_runtime(*rollout_path, runtime->storage_home);
}

platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id) {
    // A registered service replaces the built-in lookup entirely, with no fallback if it fails.
    // This branch always returns, so moving the arguments in it does not affect the call below.
    if (auto service = app->try_state<CodexSessionMappingService>()) {
        auto scripted = co_await service->resolve_codex_session_mapping(std::move(settings), std::move(app_session_id));
        co_return scripted;
    }
    auto resolved = co_await resolve_mapping_for_read(std::move(settings), std::move(app_session_id));
    co_return resolved;
}

platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution) {
    // The same switch as for resolving, so one registered service answers both steps and its
    // resolutions are not put through the built-in checks here.
    if (auto service = app->try_state<CodexSessionMappingService>()) {
        auto scripted = co_await service->validate_codex_session_mapping(std::move(settings), std::move(resolution));
        co_return scripted;
    }
    auto validated = co_await validate_mapping_for_send(std::move(app), std::move(settings), std::move(resolution));
    co_return validated;
}

// Both sides are made canonical before they are compared, so symbolic links and ".." cannot change
// the answer: a link inside the sessions folder that leads to a file elsewhere is not owned. A
// rollout file that does not exist is not owned either.
bool rollout_path_is_owned_by_runtime(const std::filesystem::path& rollout_path,
                                      const std::filesystem::path& codex_home) {
    const auto path = canonical_or_none(rollout_path);
    if (!path) return false;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        // A folder that does not exist yet is skipped, so a home without archived_sessions can
        // still own files under sessions.
        const auto root = canonical_or_none(codex_home / folder);
        if (root && path_lies_under(*path, *root)) return true;
    }
    return false;
}

} // namespace tovalo::agents::codex::session::mapping
