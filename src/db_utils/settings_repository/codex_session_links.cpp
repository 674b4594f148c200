/*
 * Stores Codex profiles and the links that tie an app session to a Codex thread and its rollout
 * file, all through SQL. Reads turn a failed query into a database error and, where a single row
 * is looked up, a missing row into a successful empty optional. Attaching is the main write path:
 * one transaction checks who holds the thread, saves the profile route, then upserts the link, and
 * it commits only if the link was accepted. Repointing and claiming are conditional updates whose
 * row count tells the caller whether the link was still in the expected state. The static helpers
 * that take a connection leave the commit to their caller.
 */
#include "db_utils/settings_repository.hpp"

#include "platform/json/json.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

namespace sql = platform::sql;

namespace {

// Both profile queries select this list, and codex_profile_from_row reads the same columns by
// name, so a column added to one must be added to the other.
constexpr std::string_view kProfileColumns =
    "profile_id, display_name, status, account_email, account_plan_type, account_id, account_user_id, "
    "workspace_name, workspace_kind";

// Needs a row that selects all four columns. The path is optional because a link may be stored
// without one.
Result<CodexSessionLink> link_from_row(const sql::Row& row) {
    CodexSessionLink link;
    link.profile_id = TRY(row.text("profile_id"));
    link.codex_thread_id = TRY(row.text("codex_thread_id"));
    link.rollout_path = TRY(row.optional_text("rollout_path"));
    link.status = TRY(row.text("status"));
    return link;
}

// Looks at the first character only and touches no file. "/a/b.jsonl" passes; "a/b.jsonl",
// "~/b.jsonl" and " /b.jsonl" fail, the last even though the TRIM filters in the queries would let
// it through.
bool is_absolute_path(const std::string& path) { return !path.empty() && path.front() == '/'; }

} // namespace

// The thread id goes out under the key rolloutId, not under its field name, so renaming the field
// leaves the text as it is.
std::string to_json_text(const CodexHistorySource& source) {
    platform::json::OrderedJson j;
    j["rolloutId"] = source.thread_id;
    j["path"] = source.rollout_path;
    return platform::json::dump(j);
}

// The row must carry all nine columns of kProfileColumns. Only profile_id and status are read as
// required text; the first column that fails to read ends the conversion with its error.
Result<CodexProfile> codex_profile_from_row(const sql::Row& row) {
    CodexProfile p;
    p.profile_id = TRY(row.text("profile_id"));
    p.display_name = TRY(row.optional_text("display_name"));
    p.status = TRY(row.text("status"));
    p.account_email = TRY(row.optional_text("account_email"));
    p.account_plan_type = TRY(row.optional_text("account_plan_type"));
    p.account_id = TRY(row.optional_text("account_id"));
    p.account_user_id = TRY(row.optional_text("account_user_id"));
    p.workspace_name = TRY(row.optional_text("workspace_name"));
    p.workspace_kind = TRY(row.optional_text("workspace_kind"));
    return p;
}

Result<std::optional<CodexProfile>> SettingsRepository::get_codex_profile(std::string_view profile_id) const {
    auto row = pool_->query_optional(fmt::format("SELECT {} FROM codex_profiles WHERE profile_id = $1", kProfileColumns),
                                     {profile_id});
    if (!row) return Err(sql::database_error("Failed to fetch Codex profile", row.error()));
    // An unknown id is a success with nothing in it; callers have to test the result and then the
    // optional.
    if (!*row) return std::optional<CodexProfile>{};
    return std::optional<CodexProfile>(TRY(codex_profile_from_row(**row)));
}

// Oldest first, with profile_id breaking ties so that profiles created in the same millisecond
// keep a stable order. One unreadable row fails the whole list.
Result<std::vector<CodexProfile>> SettingsRepository::list_codex_profiles() const {
    auto rows = pool_->query(fmt::format("SELECT {} FROM codex_profiles ORDER BY created_at, profile_id", kProfileColumns));
    if (!rows) return Err(sql::database_error("Failed to list Codex profiles", rows.error()));
    std::vector<CodexProfile> out;
    for (const auto& row : *rows) out.push_back(TRY(codex_profile_from_row(row)));
    return out;
}

// Creates the profile or updates the one with this id. A null display_name keeps the stored name:
// with "Work" stored, saving null leaves "Work", while saving "Home" replaces it. The status is
// always overwritten, created_at keeps its first value, and the account and workspace columns are
// not touched.
Result<void> SettingsRepository::upsert_codex_profile(std::string_view profile_id,
                                                      const std::optional<std::string>& display_name,
                                                      std::string_view status) const {
    const std::int64_t now = now_millis();
    auto r = pool_->execute(
        "INSERT INTO codex_profiles ( profile_id, display_name, status, created_at, updated_at ) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (profile_id) DO UPDATE SET "
        "display_name = COALESCE(excluded.display_name, codex_profiles.display_name), "
        "status = excluded.status, updated_at = excluded.updated_at",
        {profile_id, display_name, status, now, now});
    if (!r) return Err(sql::database_error("Failed to save Codex profile", r.error()));
    return {};
}

// Answers the question without deleting anything. True needs all of this: the profile exists, its
// status is not 'unavailable', it is not the one passed as in_use, no session link of any status
// names it, and no session route setting holds it as its value. A null in_use switches that one
// test off. For example, a setting "agent.chat.session.s1.codex_profile_id" with the value p1
// makes the answer for p1 false. An unknown id also gives false, not an error.
Result<bool> SettingsRepository::codex_profile_can_delete(std::string_view profile_id,
                                                          const std::optional<std::string>& in_use) const {
    auto row = pool_->query_one(
        "SELECT EXISTS ( SELECT 1 FROM codex_profiles WHERE profile_id = $1 AND status != 'unavailable' "
        "AND ($2 IS NULL OR profile_id != $2) "
        "AND NOT EXISTS ( SELECT 1 FROM codex_session_links WHERE profile_id = $1 ) "
        "AND NOT EXISTS ( SELECT 1 FROM app_settings WHERE value = $1 AND key LIKE $3 || '%' || $4 ) ) AS can_delete",
        {profile_id, in_use, "agent.chat.session.", ".codex_profile_id"});
    if (!row) return Err(sql::database_error("Failed to check whether Codex profile can be deleted", row.error()));
    // EXISTS always yields one row holding 0 or 1, so a missing row needs no handling here.
    return TRY(row->i64("can_delete")) != 0;
}

// Counts 'available' links only, so the numbers can be lower than the links that block deletion in
// codex_profile_can_delete. A profile without such links has no entry at all: treat a missing key
// as zero.
Result<std::map<std::string, std::int64_t>> SettingsRepository::codex_profile_owned_session_link_counts() const {
    auto rows = pool_->query(
        "SELECT profile_id, COUNT(*) AS owned_session_link_count FROM codex_session_links "
        "WHERE status = 'available' GROUP BY profile_id");
    if (!rows) return Err(sql::database_error("Failed to count Codex sessions owned by each profile", rows.error()));
    std::map<std::string, std::int64_t> out;
    for (const auto& row : *rows) {
        auto id = TRY(row.text("profile_id"));
        out[std::move(id)] = TRY(row.i64("owned_session_link_count"));
    }
    return out;
}

// Covers links of every status. Blank paths are left out, but the rest come back untrimmed and may
// repeat when several links share a file.
Result<std::vector<std::string>> SettingsRepository::linked_codex_rollout_paths() const {
    auto rows = pool_->query(
        "SELECT rollout_path FROM codex_session_links WHERE rollout_path IS NOT NULL AND TRIM(rollout_path) != ''");
    if (!rows) return Err(sql::database_error("Failed to fetch linked Codex rollout paths", rows.error()));
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(TRY(row.text("rollout_path")));
    return out;
}

// Looks the link up whatever its status, so the caller must check status before treating the link
// as usable.
Result<std::optional<CodexSessionLink>> SettingsRepository::get_codex_session_link(
    std::string_view app_session_id) const {
    auto row = pool_->query_optional(
        "SELECT profile_id, codex_thread_id, rollout_path, status FROM codex_session_links WHERE app_session_id = $1",
        {app_session_id});
    if (!row) return Err(sql::database_error("Failed to fetch Codex session link", row.error()));
    if (!*row) return std::optional<CodexSessionLink>{};
    return std::optional<CodexSessionLink>(TRY(link_from_row(**row)));
}

// Deleting a link that does not exist succeeds. The profile route written to app_settings on
// attach is left in place.
Result<void> SettingsRepository::delete_codex_session_link(std::string_view app_session_id) const {
    auto r = pool_->execute("DELETE FROM codex_session_links WHERE app_session_id = $1", {app_session_id});
    if (!r) return Err(sql::database_error("Failed to delete Codex session link", r.error()));
    return {};
}

// Finds the session that holds a thread within one profile. Links that are not 'available' do not
// count as owners, the same rule the attach check applies.
Result<std::optional<CodexSessionLinkOwner>> SettingsRepository::get_codex_session_link_owner(
    std::string_view profile_id, std::string_view thread_id) const {
    auto row = pool_->query_optional(
        "SELECT app_session_id, base_session_id FROM codex_session_links WHERE profile_id = $1 AND "
        "codex_thread_id = $2 AND status = 'available' LIMIT 1",
        {profile_id, thread_id});
    if (!row) return Err(sql::database_error("Failed to fetch Codex session link owner", row.error()));
    if (!*row) return std::optional<CodexSessionLinkOwner>{};
    return std::optional<CodexSessionLinkOwner>(
        CodexSessionLinkOwner{TRY((*row)->text("app_session_id")), TRY((*row)->text("base_session_id"))});
}

// Searches across all profiles, so several links may match. They are accepted as long as they
// share one base session, and the one with the lowest app_session_id is returned. Rows (a1, base
// X) and (a2, base X) give a1; rows (a1, base X) and (a2, base Y) give a validation error, because
// picking either would be arbitrary. No match gives an empty optional.
Result<std::optional<CodexSessionLinkOwner>> SettingsRepository::get_codex_session_link_owner_by_thread_id(
    std::string_view thread_id) const {
    auto rows = pool_->query(
        "SELECT app_session_id, base_session_id FROM codex_session_links "
        "WHERE codex_thread_id = $1 AND status = 'available' ORDER BY app_session_id",
        {thread_id});
    if (!rows) return Err(sql::database_error("Failed to fetch profile-independent Codex session owner", rows.error()));
    std::optional<CodexSessionLinkOwner> first;
    // The loop runs through every row even after an owner is found, since a later row may still
    // reveal a second base session.
    for (const auto& row : *rows) {
        CodexSessionLinkOwner owner{TRY(row.text("app_session_id")), TRY(row.text("base_session_id"))};
        if (!first) {
            first = std::move(owner);
        } else if (owner.base_session_id != first->base_session_id) {
            return Err(AppError::validation_error(
                fmt::format("Codex thread '{}' is linked to more than one workspace", thread_id)));
        }
    }
    return first;
}

// Shared by the two history loaders below. The status is not filtered, so links that still need a
// profile take part as well. The order by app_session_id matters: load_codex_history_target stops
// at the first link of a thread, and without a fixed order its answer could change between calls.
Result<std::vector<ScopedCodexSessionLink>> SettingsRepository::load_codex_session_source_links_for_base_session(
    std::string_view base_session_id) const {
    auto rows = pool_->query(
        "SELECT profile_id, codex_thread_id, rollout_path, status FROM codex_session_links "
        "WHERE base_session_id = $1 AND rollout_path IS NOT NULL AND TRIM(rollout_path) != '' "
        "ORDER BY app_session_id",
        {base_session_id});
    if (!rows) return Err(sql::database_error("Failed to fetch scoped Codex session links", rows.error()));
    std::vector<ScopedCodexSessionLink> out;
    for (const auto& row : *rows) out.push_back(TRY(link_from_row(row)));
    return out;
}

// Resolves one thread of the base session to its rollout file. An unknown thread and a thread
// whose path is not absolute both give an empty optional, so the caller cannot tell them apart.
Result<std::optional<CodexHistorySource>> SettingsRepository::load_codex_history_target(
    std::string_view base_session_id, std::string_view thread_id) const {
    auto links = TRY(load_codex_session_source_links_for_base_session(base_session_id));
    for (const auto& link : links) {
        if (link.codex_thread_id != thread_id) continue;
        // Only the first link of the thread counts, usable or not.
        if (!link.rollout_path || !is_absolute_path(*link.rollout_path)) return std::optional<CodexHistorySource>{};
        return std::optional<CodexHistorySource>(CodexHistorySource{link.codex_thread_id, *link.rollout_path});
    }
    return std::optional<CodexHistorySource>{};
}

// Collects the other threads of the base session. Unlike the target lookup, an unusable path only
// skips that link, and a thread with two usable links appears twice. With links for t1, t2 and t3
// and t2 current, the result holds t1 and t3.
Result<std::vector<CodexHistorySource>> SettingsRepository::load_codex_history_sources(
    std::string_view base_session_id, std::string_view current_thread_id) const {
    auto links = TRY(load_codex_session_source_links_for_base_session(base_session_id));
    std::vector<CodexHistorySource> out;
    for (const auto& link : links) {
        if (link.codex_thread_id == current_thread_id) continue;
        if (!link.rollout_path || !is_absolute_path(*link.rollout_path)) continue;
        out.push_back(CodexHistorySource{link.codex_thread_id, *link.rollout_path});
    }
    return out;
}

// Maps each thread held through this profile to its base session. If a thread came up in two rows,
// the later row would replace the earlier one.
Result<std::map<std::string, std::string>> SettingsRepository::linked_codex_thread_base_session_ids(
    std::string_view profile_id) const {
    auto rows = pool_->query(
        "SELECT codex_thread_id, base_session_id FROM codex_session_links WHERE profile_id = $1 AND status = 'available'",
        {profile_id});
    if (!rows) return Err(sql::database_error("Failed to fetch linked Codex session owners", rows.error()));
    std::map<std::string, std::string> out;
    for (const auto& row : *rows) {
        auto thread = TRY(row.text("codex_thread_id"));
        out[std::move(thread)] = TRY(row.text("base_session_id"));
    }
    return out;
}

// Compare-and-set: the new path is written only if the link still has the profile, thread, status
// and path the caller read earlier. A result of 0 means that the link is gone or was changed in
// between, and nothing was written. A 'profile_required' link keeps that status, because a new
// path does not supply the profile; any other status becomes 'available'.
Result<std::uint64_t> SettingsRepository::repoint_codex_session_rollout(std::string_view app_session_id,
                                                                       const CodexSessionLink& expected,
                                                                       std::string_view rollout_path,
                                                                       std::int64_t now) const {
    // The old path needs its own null test, since in SQL NULL = NULL is not true and a link
    // without a path would otherwise never match.
    auto r = pool_->execute(
        "UPDATE codex_session_links SET rollout_path = $1, updated_at = $2, "
        "status = CASE WHEN $6 = 'profile_required' THEN 'profile_required' ELSE 'available' END "
        "WHERE app_session_id = $3 AND profile_id = $4 AND codex_thread_id = $5 AND status = $6 "
        "AND ( ( rollout_path IS NULL AND $7 IS NULL ) OR rollout_path = $7 )",
        {rollout_path, now, app_session_id, expected.profile_id, expected.codex_thread_id, expected.status,
         expected.rollout_path});
    if (!r) return Err(sql::database_error("Failed to repair linked Codex rollout", r.error()));
    return *r;
}

// Gives a recovered link its real profile and makes it 'available'. It applies only while the link
// is still 'profile_required' and has a non-blank path, so a second claim on the same link changes
// no rows and returns 0. Runs on the caller's connection and takes effect when the caller commits.
Result<std::uint64_t> SettingsRepository::claim_recovered_codex_session_link(sql::Connection& tx,
                                                                             std::string_view app_session_id,
                                                                             std::string_view profile_id,
                                                                             std::int64_t now) {
    auto r = tx.execute(
        "UPDATE codex_session_links SET profile_id = $1, status = 'available', updated_at = $2 "
        "WHERE app_session_id = $3 AND profile_id = '00000000-0000-0000-0000-000000000000' "
        "AND status = 'profile_required' AND rollout_path IS NOT NULL AND TRIM(rollout_path) != ''",
        {profile_id, now, app_session_id});
    if (!r) return Err(sql::database_error("Failed to claim recovered Codex session link", r.error()));
    return *r;
}

// Inserts or replaces the setting that routes a session to its profile; created_at survives a
// replacement. Takes the caller's connection so that the route and the link are committed or
// rolled back together.
Result<void> SettingsRepository::write_profile_route(sql::Connection& tx, std::string_view route_key,
                                                     std::string_view profile_id, std::int64_t now) {
    auto r = tx.execute("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES ($1, $2, $3, $4) "
                        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                        {route_key, profile_id, now, now});
    if (!r) return Err(sql::database_error("Failed to save Codex session profile route", r.error()));
    return {};
}

// Does the work of an attachment without committing. The caller must commit only on Attached: on
// ExistingLinkKept the route has already been written and has to be rolled back.
Result<CodexAttachOutcome> SettingsRepository::attach_codex_session_with_profile_route(
    sql::Connection& tx, const CodexSessionAttachment& a) {
    // The session's own link is excluded, so attaching the same thread again is not a conflict.
    // Links of other sessions block only while they are 'available'.
    auto held = tx.query_optional(
        "SELECT 1 AS held FROM codex_session_links WHERE profile_id = $1 AND codex_thread_id = $2 "
        "AND app_session_id != $3 AND status = 'available' LIMIT 1",
        {a.profile_id, a.codex_thread_id, a.app_session_id});
    if (!held) return Err(sql::database_error("Failed to check Codex session attachment", held.error()));
    if (*held) return CodexAttachOutcome::ThreadHeldByAnotherSession;

    // Written before the link: when the link is refused, the rollback takes it back.
    TRY(write_profile_route(tx, a.profile_route_key, a.profile_id, a.now));
    // A new session is simply inserted. An existing link is replaced in two cases: it names the
    // same profile and thread and its path is equal or blank, or it is not 'available' and the new
    // path is not blank. So an 'available' link to thread A is not moved to thread B, and a
    // 'profile_required' one is.
    auto changed = tx.execute(
        "INSERT INTO codex_session_links ( app_session_id, base_session_id, profile_id, codex_thread_id, "
        "rollout_path, status, created_at, updated_at ) VALUES ($1, $2, $3, $4, $5, 'available', $6, $7) "
        "ON CONFLICT (app_session_id) DO UPDATE SET base_session_id = excluded.base_session_id, "
        "profile_id = excluded.profile_id, codex_thread_id = excluded.codex_thread_id, "
        "rollout_path = excluded.rollout_path, status = excluded.status, updated_at = excluded.updated_at "
        "WHERE ( codex_session_links.profile_id = excluded.profile_id "
        "AND codex_session_links.codex_thread_id = excluded.codex_thread_id "
        "AND ( TRIM(codex_session_links.rollout_path) = TRIM(excluded.rollout_path) "
        "OR codex_session_links.rollout_path IS NULL OR TRIM(codex_session_links.rollout_path) = '' ) ) "
        "OR ( codex_session_links.status != 'available' AND TRIM(excluded.rollout_path) != '' )",
        {a.app_session_id, a.base_session_id, a.profile_id, a.codex_thread_id, a.rollout_path, a.now, a.now});
    if (!changed) return Err(sql::database_error("Failed to save Codex session link", changed.error()));
    // Zero rows means that the conflict clause turned the update down; the stored link is
    // unchanged.
    if (*changed == 0) return CodexAttachOutcome::ExistingLinkKept;
    return CodexAttachOutcome::Attached;
}

// Entry point that owns the transaction and turns a refused outcome into a validation error. The
// path is checked first, so bad input never opens a transaction.
Result<void> SettingsRepository::attach_codex_session(const CodexSessionAttachment& attachment) const {
    if (!is_absolute_path(attachment.rollout_path)) {
        return Err(AppError::validation_error("Codex session attachment requires an absolute JSONL path"));
    }
    // Immediate mode takes the write lock at the start, so no other writer can attach the same
    // thread between the held check and the insert.
    auto tx = pool_->begin(sql::TransactionMode::Immediate);
    if (!tx) return Err(sql::database_error("Failed to begin Codex session attachment", tx.error()));
    // Every return before the commit rolls the transaction back.
    const auto outcome = TRY(attach_codex_session_with_profile_route(tx->connection(), attachment));
    if (outcome == CodexAttachOutcome::ThreadHeldByAnotherSession) {
        return Err(AppError::validation_error(
            fmt::format("Codex session '{}' is already attached to another session", attachment.codex_thread_id)));
    }
    if (outcome == CodexAttachOutcome::ExistingLinkKept) {
        // Read inside the same transaction, so the thread named in the message is the one that
        // caused the refusal.
        auto bound = tx->connection().query_optional(
            "SELECT codex_thread_id FROM codex_session_links WHERE app_session_id = $1", {attachment.app_session_id});
        if (!bound) return Err(sql::database_error("Failed to inspect the existing Codex session link", bound.error()));
        const std::string bound_thread = *bound ? TRY((**bound).text("codex_thread_id")) : std::string();
        return Err(AppError::validation_error(fmt::format("Refusing to remap app session '{}' from Codex session '{}' to '{}'",
                                                          attachment.app_session_id, bound_thread,
                                                          attachment.codex_thread_id)));
    }
    if (auto r = tx->commit(); !r) return Err(sql::database_error("Failed to commit Codex session attachment", r.error()));
    return {};
}

} // namespace tovalo::db_utils
