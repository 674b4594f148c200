/*
 * Holds the SQL script that creates the tables and indexes of a fresh database and seeds the rows
 * the application expects. Statements run from top to bottom, so a table comes before its indexes
 * and before the statements that fill it. Most session data hangs off sessions through cascading
 * foreign keys, so deleting a session row also clears its dependents. Including the header matters
 * here: its extern declaration gives the constant external linkage, which a const at namespace
 * scope would otherwise lack.
 */
#include "db_utils/migration_system/schema.hpp"

namespace tovalo::db_utils::migration_system {

// IF NOT EXISTS skips a table that is already there, so a column changed here does not reach
// existing databases. The tables migrations and app_settings are also created by run_migrations,
// and whichever statement runs first fixes their columns, so keep both definitions alike. The
// overlay counter needs its INSERT before its UPDATE: with a counter of 5 and a highest stored
// revision of 8 it becomes 8, and with no overlays COALESCE yields 0 and it stays at 5. A profile
// can't be deleted while a session link refers to it. The text must not contain the raw string's
// closing delimiter.
const std::string_view kConsolidatedSchema = R"SQL(-- Consolidated schema of a fresh database.
-- Foreign keys are enforced by the connection settings; inside a transaction this pragma has no effect.
PRAGMA foreign_keys = ON;

-- Migrations applied to this database.
CREATE TABLE IF NOT EXISTS migrations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);

-- Sessions: the user's context and preferences, not the artefacts of runs.
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    title_source TEXT NOT NULL DEFAULT 'user' CHECK (title_source IN ('placeholder', 'generated', 'user')),
    project_directory TEXT NOT NULL,
    project_root_directory TEXT NOT NULL,
    project_hash TEXT NOT NULL, -- hash of project_directory for fast lookups
    task_description TEXT DEFAULT NULL,
    created_at INTEGER NOT NULL, -- milliseconds since the Unix epoch
    updated_at INTEGER NOT NULL, -- milliseconds since the Unix epoch
    video_analysis_prompt TEXT DEFAULT NULL,
    chat_model TEXT DEFAULT NULL,
    chat_agent TEXT NOT NULL DEFAULT 'codex' CHECK (chat_agent IN ('codex', 'claude')),
    chat_access_mode TEXT CHECK (chat_access_mode IN ('read-only', 'full-auto', 'full-access', 'unrestricted')),
    chat_reasoning_effort TEXT DEFAULT NULL,
    chat_settings_revision INTEGER NOT NULL DEFAULT 0,
    chat_settings_reconciled INTEGER NOT NULL DEFAULT 1,
    task_history_version INTEGER DEFAULT 1,
    task_history_current_index INTEGER DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_sessions_project_hash ON sessions(project_hash);
CREATE INDEX IF NOT EXISTS idx_sessions_project_directory ON sessions(project_directory);
CREATE INDEX IF NOT EXISTS idx_sessions_project_root_directory ON sessions(project_root_directory);
CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at);

-- The Claude host's own session id for an app session.
CREATE TABLE IF NOT EXISTS claude_sessions (
    app_session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
    native_session_id TEXT NOT NULL UNIQUE
);

-- The user message that a Claude send operation delivered.
CREATE TABLE IF NOT EXISTS claude_operations (
    app_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    operation_id TEXT NOT NULL,
    native_message_id TEXT NOT NULL UNIQUE,
    run_id TEXT NOT NULL,
    display_text TEXT NOT NULL,
    attachments TEXT NOT NULL DEFAULT '[]', -- JSON array
    created_at INTEGER NOT NULL,
    PRIMARY KEY (app_session_id, operation_id)
);

-- Task description history entries of each session.
CREATE TABLE IF NOT EXISTS task_description_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    description TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    device_id TEXT DEFAULT NULL,
    sequence_number INTEGER DEFAULT 0,
    version INTEGER DEFAULT 1,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_task_description_history_session_id_created_at ON task_description_history(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tdh_session_created_at ON task_description_history(session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_tdh_session_seq ON task_description_history(session_id, sequence_number);

-- Key-value settings; default system prompts are fetched from the server, not stored here.
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    description TEXT,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_app_settings_key ON app_settings(key);

-- Per project: its active session and its external folders.
CREATE TABLE IF NOT EXISTS project_workspace_state (
    project_hash TEXT PRIMARY KEY,
    project_directory TEXT NOT NULL,
    active_session_id TEXT,
    external_folders_json TEXT NOT NULL DEFAULT '[]', -- JSON array
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (active_session_id) REFERENCES sessions(id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_project_workspace_state_directory ON project_workspace_state(project_directory);

-- The application's error log.
CREATE TABLE IF NOT EXISTS error_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s','now')),
    level TEXT NOT NULL DEFAULT 'ERROR' CHECK (level IN ('ERROR','WARN','INFO','DEBUG')),
    error_type TEXT,
    message TEXT NOT NULL,
    context TEXT,
    stack TEXT,
    metadata TEXT, -- JSON text
    app_version TEXT,
    platform TEXT
);

CREATE INDEX IF NOT EXISTS idx_error_logs_timestamp ON error_logs(timestamp);
CREATE INDEX IF NOT EXISTS idx_error_logs_type ON error_logs(error_type) WHERE error_type IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_error_logs_version_level ON error_logs(app_version, level) WHERE app_version IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_error_logs_platform ON error_logs(platform, error_type) WHERE platform IS NOT NULL;

-- Session lookups by creation time and by name.
CREATE INDEX IF NOT EXISTS idx_sessions_created_at ON sessions(created_at);
CREATE INDEX IF NOT EXISTS idx_sessions_name ON sessions(name);

-- Codex sign-in profiles.
CREATE TABLE IF NOT EXISTS codex_profiles (
    profile_id TEXT PRIMARY KEY,
    display_name TEXT,
    status TEXT NOT NULL CHECK (status IN ('signed_out', 'authenticated', 'unavailable')),
    account_email TEXT,
    account_plan_type TEXT,
    account_id TEXT,
    account_user_id TEXT,
    workspace_name TEXT,
    workspace_kind TEXT,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);

-- Links of app sessions to Codex threads; rollout_path is opaque to the application.
CREATE TABLE IF NOT EXISTS codex_session_links (
    app_session_id TEXT PRIMARY KEY,
    base_session_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    codex_thread_id TEXT NOT NULL,
    rollout_path TEXT,
    status TEXT NOT NULL CHECK (status IN ('available', 'profile_required', 'unavailable')),
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (base_session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (profile_id) REFERENCES codex_profiles(profile_id) ON DELETE RESTRICT
);

CREATE INDEX IF NOT EXISTS idx_codex_session_links_base_session ON codex_session_links(base_session_id);
CREATE INDEX IF NOT EXISTS idx_codex_session_links_profile ON codex_session_links(profile_id);
-- Within one profile a thread has at most one available link; other states may repeat it.
CREATE UNIQUE INDEX IF NOT EXISTS idx_codex_session_links_available_thread ON codex_session_links(profile_id, codex_thread_id) WHERE status = 'available';

-- Idempotent record of each chat send operation per session (no foreign key).
CREATE TABLE IF NOT EXISTS chat_operation_ledger (
    app_session_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    status TEXT NOT NULL,
    result_json TEXT,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (app_session_id, operation_id)
);

CREATE INDEX IF NOT EXISTS idx_chat_operation_ledger_updated_at ON chat_operation_ledger(updated_at);

-- Idempotency records of mutating remote API calls.
CREATE TABLE IF NOT EXISTS remote_rpc_idempotency (
    scope_key TEXT PRIMARY KEY,
    request_fingerprint TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('running', 'retryable', 'completed', 'terminal_error', 'ambiguous')),
    response_json TEXT,
    lease_expires_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_remote_rpc_idempotency_expiry ON remote_rpc_idempotency(expires_at);
CREATE INDEX IF NOT EXISTS idx_remote_rpc_idempotency_updated_at ON remote_rpc_idempotency(updated_at);

-- Plan-limit readings of agent accounts; only windows that cover all models.
CREATE TABLE IF NOT EXISTS agent_usage_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    agent TEXT NOT NULL CHECK (agent IN ('codex', 'claude')),
    account_key TEXT NOT NULL, -- Codex: active profile id; Claude: account id
    window_kind TEXT NOT NULL CHECK (window_kind IN ('session', 'weekly')),
    used_percent REAL NOT NULL,
    resets_at INTEGER,
    sampled_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_agent_usage_samples_lookup ON agent_usage_samples(agent, account_key, window_kind, sampled_at);

-- Catalog of command output artefacts, one row per (run, command).
CREATE TABLE IF NOT EXISTS codex_command_outputs (
    run_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    app_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL UNIQUE,
    byte_length INTEGER NOT NULL DEFAULT 0 CHECK (byte_length >= 0),
    generation INTEGER NOT NULL DEFAULT 1 CHECK (generation >= 1),
    complete INTEGER NOT NULL DEFAULT 0 CHECK (complete IN (0, 1)),
    source_incomplete INTEGER NOT NULL DEFAULT 0 CHECK (source_incomplete IN (0, 1)),
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (run_id, command_id)
);

CREATE INDEX IF NOT EXISTS idx_codex_command_outputs_app_session ON codex_command_outputs(app_session_id);
-- Parent key of the pending appends' composite foreign key; it must exist before they get rows.
CREATE UNIQUE INDEX IF NOT EXISTS idx_codex_command_outputs_artifact_identity ON codex_command_outputs(run_id, command_id, app_session_id, relative_path);

-- Appends written but not yet committed to the catalog; at most one per (run, command).
CREATE TABLE IF NOT EXISTS codex_command_output_pending_appends (
    append_id BLOB NOT NULL UNIQUE CHECK (typeof(append_id) = 'blob' AND length(append_id) = 16),
    run_id TEXT NOT NULL,
    command_id TEXT NOT NULL,
    app_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    expected_offset INTEGER NOT NULL CHECK (expected_offset >= 0),
    byte_length INTEGER NOT NULL CHECK (byte_length > 0),
    generation INTEGER NOT NULL CHECK (generation >= 1),
    digest BLOB NOT NULL CHECK (typeof(digest) = 'blob' AND length(digest) = 32),
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (run_id, command_id),
    FOREIGN KEY (run_id, command_id, app_session_id, relative_path)
        REFERENCES codex_command_outputs(run_id, command_id, app_session_id, relative_path)
        ON UPDATE RESTRICT ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_codex_command_output_pending_appends_session ON codex_command_output_pending_appends(app_session_id);

-- The outbox of one session, all its entries as one JSON document.
CREATE TABLE IF NOT EXISTS workspace_chat_outbox (
    session_id TEXT PRIMARY KEY,
    entries_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);

-- The request fingerprint under which each operation id was first accepted.
CREATE TABLE IF NOT EXISTS workspace_chat_outbox_operation_identity (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    operation_id TEXT NOT NULL,
    request_fingerprint TEXT NOT NULL,
    PRIMARY KEY (session_id, operation_id)
);

-- Messages between sessions, keyed by the recipient's operation id.
CREATE TABLE IF NOT EXISTS chat_session_messages (
    operation_id TEXT PRIMARY KEY,
    recipient_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    sender_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    sender_call_id TEXT NOT NULL,
    sender_run_id TEXT,
    chain_id TEXT NOT NULL,
    hop INTEGER NOT NULL CHECK (hop >= 1),
    created_at INTEGER NOT NULL,
    sender_thread_id TEXT,
    delivery TEXT CHECK (delivery IN ('sent', 'needs-approval', 'declined')),
    UNIQUE (sender_session_id, sender_call_id)
);

CREATE INDEX IF NOT EXISTS idx_chat_session_messages_sender_run ON chat_session_messages(sender_session_id, sender_run_id);

-- The last context-usage overview of each session.
CREATE TABLE IF NOT EXISTS chat_context_usage (
    app_session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
    snapshot_json TEXT NOT NULL,
    measured_at INTEGER NOT NULL
);

-- One live timeline overlay snapshot per session and timeline target.
CREATE TABLE IF NOT EXISTS chat_live_timeline_overlays (
    app_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    timeline_target_id TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK (revision >= 1),
    snapshot_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (app_session_id, timeline_target_id)
);

-- One revision counter for every overlay target; the bound is 2^53 - 1, exact in a double.
CREATE TABLE IF NOT EXISTS chat_live_timeline_overlay_revisions (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    revision INTEGER NOT NULL CHECK (revision >= 0 AND revision <= 9007199254740991)
);

INSERT OR IGNORE INTO chat_live_timeline_overlay_revisions (singleton, revision) VALUES (1, 0);

-- Never below the highest stored overlay revision; only ever raised.
UPDATE chat_live_timeline_overlay_revisions
SET revision = MAX( revision, COALESCE((SELECT MAX(revision) FROM chat_live_timeline_overlays), 0) )
WHERE singleton = 1;

-- Settled runs whose overlay still has to be cleaned up.
CREATE TABLE IF NOT EXISTS chat_pending_terminal_overlay_cleanups (
    app_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    run_id TEXT NOT NULL,
    PRIMARY KEY (app_session_id, run_id)
);

-- Markdown renderings of command output; keyed by output hash, prompt version and model.
CREATE TABLE IF NOT EXISTS command_output_markdown_cache (
    output_hash TEXT NOT NULL,
    prompt_version INTEGER NOT NULL,
    model TEXT NOT NULL,
    source_line_count INTEGER NOT NULL,
    source_byte_count INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL,
    markdown TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    PRIMARY KEY (output_hash, prompt_version, model)
);

CREATE INDEX IF NOT EXISTS idx_command_output_markdown_cache_expires_at ON command_output_markdown_cache(expires_at);

-- Remote access from mobile devices stays off until the user turns it on; existing values are kept.
INSERT OR IGNORE INTO app_settings (key, value, description) VALUES
    ('device_allow_remote_access', 'false', 'Whether to allow remote access from mobile devices');
)SQL";

} // namespace tovalo::db_utils::migration_system
