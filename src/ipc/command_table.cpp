/*
 * Holds the fixed list of IPC commands and answers two questions about it: which row belongs to a
 * name, and whether a given window may call that row. A caller looks the name up first and passes
 * the row it gets to the window check, which reads the row's main-window flag. The list is
 * constant data, and its order and its totals are checked while compiling, so an edit that breaks
 * the lookup or leaves a total behind does not build.
 */
#include "ipc/command_table.hpp"

#include <algorithm>

namespace tovalo::ipc {

namespace {

// Sorted by name (byte order) so that lookups are a binary search without
// allocation. Columns: name, owning subsystem, how it is answered, main window only.
constexpr CommandInfo kCommands[] = {
    {"agent_usage_history_command", 1, CommandKind::Spawned, true},
    {"append_binary_file_raw_command", 29, CommandKind::Spawned, false},
    {"append_to_log_file", 5, CommandKind::Spawned, false},
    {"broadcast_project_directory_changed_command", 31, CommandKind::Spawned, false},
    {"cancel_auth0_login_flow", 6, CommandKind::Spawned, true},
    {"cancel_codex_login_for_profile_command", 6, CommandKind::Spawned, true},
    {"cancel_native_audio_recording_command", 32, CommandKind::Spawned, false},
    {"chat_abort_run_command", 12, CommandKind::Spawned, false},
    {"chat_fetch_web_page_html_command", 33, CommandKind::Spawned, false},
    {"chat_fetch_web_page_image_command", 33, CommandKind::Spawned, false},
    {"chat_fetch_web_resource_command", 33, CommandKind::Spawned, false},
    {"chat_get_context_usage", 7, CommandKind::Spawned, false},
    {"chat_list_active_runs_command", 11, CommandKind::Direct, false},
    {"chat_list_agent_threads_command", 12, CommandKind::Spawned, false},
    {"chat_list_existing_sessions_command", 12, CommandKind::Spawned, false},
    {"chat_live_timeline_delivery_observability_command", 11, CommandKind::Inline, false},
    {"chat_load_command", 12, CommandKind::Spawned, false},
    {"chat_load_page_before_command", 12, CommandKind::Spawned, false},
    {"chat_load_thread_command", 12, CommandKind::Spawned, false},
    {"chat_load_thread_page_before_command", 12, CommandKind::Spawned, false},
    {"chat_outbox_load_command", 9, CommandKind::Spawned, false},
    {"chat_outbox_remove_command", 9, CommandKind::Spawned, false},
    {"chat_outbox_reorder_command", 9, CommandKind::Spawned, false},
    {"chat_outbox_stop_and_send_now_command", 9, CommandKind::Spawned, false},
    {"chat_outbox_submit_command", 9, CommandKind::Spawned, false},
    {"chat_preview_existing_session_command", 12, CommandKind::Spawned, false},
    {"chat_read_command_output_command", 12, CommandKind::Spawned, false},
    {"chat_record_live_timeline_listener_seen_command", 12, CommandKind::Direct, false},
    {"chat_replace_live_timeline_subscription_command", 12, CommandKind::Spawned, false},
    {"chat_resolve_approval_command", 7, CommandKind::Spawned, false},
    {"chat_resolve_command", 12, CommandKind::Spawned, false},
    {"chat_watch_thread_command", 12, CommandKind::Spawned, false},
    {"check_auth_status_and_exchange_token", 6, CommandKind::Spawned, true},
    {"check_database_health_command", 5, CommandKind::Spawned, false},
    {"check_voice_transcription_provider_command", 32, CommandKind::Spawned, false},
    {"claude_accounts", 33, CommandKind::Spawned, true},
    {"claude_activate_account", 33, CommandKind::Spawned, true},
    {"claude_add_account", 33, CommandKind::Spawned, true},
    {"claude_auth", 33, CommandKind::Spawned, true},
    {"claude_remove_account", 33, CommandKind::Spawned, true},
    {"claude_sign_in_code", 33, CommandKind::Spawned, true},
    {"claude_sign_in_link", 33, CommandKind::Spawned, true},
    {"close_html_preview_command", 30, CommandKind::Direct, false},
    {"codex_clear_goal_command", 19, CommandKind::Spawned, false},
    {"codex_get_goal_command", 19, CommandKind::Spawned, false},
    {"codex_repair_linked_rollout_command", 20, CommandKind::Spawned, false},
    {"codex_run_goal_command", 19, CommandKind::Spawned, false},
    {"codex_set_goal_command", 19, CommandKind::Spawned, false},
    {"codex_update_thread_settings_command", 19, CommandKind::Spawned, false},
    {"codex_usage_limits_command", 23, CommandKind::Spawned, false},
    {"create_directory_command", 29, CommandKind::Spawned, false},
    {"create_session_command", 31, CommandKind::Spawned, true},
    {"create_unique_filepath_command", 29, CommandKind::Spawned, false},
    {"delete_codex_auth_profile_command", 23, CommandKind::Spawned, true},
    {"delete_file_command", 29, CommandKind::Spawned, false},
    {"delete_gemini_api_key_command", 6, CommandKind::Spawned, true},
    {"delete_openai_api_key_command", 6, CommandKind::Spawned, true},
    {"delete_session_command", 31, CommandKind::Spawned, true},
    {"delete_skill_command", 31, CommandKind::Spawned, true},
    {"ensure_pending_codex_auth_profile_command", 6, CommandKind::Spawned, false},
    {"explainer_cancel_command", 35, CommandKind::Spawned, false},
    {"explainer_list_command", 35, CommandKind::Spawned, false},
    {"explainer_start_command", 35, CommandKind::Spawned, false},
    {"focus_main_window_command", 5, CommandKind::Direct, false},
    {"get_active_session_id_command", 33, CommandKind::Spawned, false},
    {"get_activity_signal_consent_command", 33, CommandKind::Spawned, true},
    {"get_all_sessions_command", 31, CommandKind::Spawned, false},
    {"get_appearance_settings_json_command", 33, CommandKind::Spawned, false},
    {"get_auth_session_snapshot", 6, CommandKind::Spawned, false},
    {"get_background_prefs_command", 33, CommandKind::Spawned, false},
    {"get_database_path_command", 5, CommandKind::Direct, false},
    {"get_device_settings", 33, CommandKind::Spawned, false},
    {"get_disconnected_project_directories_command", 33, CommandKind::Spawned, false},
    {"get_disk_space_command", 5, CommandKind::Spawned, false},
    {"get_external_folders_command", 33, CommandKind::Spawned, false},
    {"get_gemini_api_key_status_command", 6, CommandKind::Spawned, false},
    {"get_git_diff_detail_command", 29, CommandKind::Spawned, false},
    {"get_git_file_diff_patch_command", 29, CommandKind::Spawned, false},
    {"get_git_status_snapshot_command", 29, CommandKind::Spawned, false},
    {"get_home_directory_command", 29, CommandKind::Direct, false},
    {"get_new_session_access_mode_command", 31, CommandKind::Spawned, false},
    {"get_openai_api_key_status_command", 6, CommandKind::Spawned, true},
    {"get_personal_vocabulary_command", 33, CommandKind::Spawned, false},
    {"get_project_directory_command", 33, CommandKind::Spawned, false},
    {"get_project_directory_history_command", 33, CommandKind::Spawned, false},
    {"get_reply_style_command", 33, CommandKind::Spawned, true},
    {"get_selected_server_url_command", 33, CommandKind::Spawned, false},
    {"get_session_command", 31, CommandKind::Spawned, false},
    {"get_session_sidebar_order_command", 33, CommandKind::Spawned, false},
    {"get_sessions_for_project_command", 31, CommandKind::Spawned, false},
    {"get_temp_dir_command", 29, CommandKind::Spawned, false},
    {"get_user_info_with_app_jwt", 6, CommandKind::Spawned, false},
    {"get_video_metadata_command", 32, CommandKind::Spawned, false},
    {"get_voice_transcription_settings_command", 32, CommandKind::Spawned, false},
    {"improve_text_command", 32, CommandKind::Spawned, false},
    {"is_onboarding_completed_command", 33, CommandKind::Spawned, false},
    {"list_audio_input_devices_command", 32, CommandKind::Spawned, false},
    {"list_cached_project_skills_command", 31, CommandKind::Spawned, false},
    {"list_chat_models", 31, CommandKind::Spawned, false},
    {"list_codex_auth_profiles_command", 6, CommandKind::Spawned, false},
    {"list_external_repo_skills_command", 38, CommandKind::Direct, false},
    {"list_external_repos_command", 38, CommandKind::Direct, false},
    {"list_git_worktrees_command", 29, CommandKind::Spawned, false},
    {"list_project_directory_tree_command", 29, CommandKind::Spawned, false},
    {"list_project_file_path_candidates_command", 29, CommandKind::Spawned, false},
    {"list_project_skills_command", 31, CommandKind::Spawned, false},
    {"list_skill_files_command", 31, CommandKind::Direct, false},
    {"list_skills_catalog_command", 31, CommandKind::Spawned, false},
    {"load_file_preview_command", 29, CommandKind::Spawned, false},
    {"log_client_error", 5, CommandKind::Spawned, false},
    {"logout_auth0", 6, CommandKind::Spawned, true},
    {"normalize_path_command", 29, CommandKind::Direct, false},
    {"open_file_externally_command", 29, CommandKind::Spawned, false},
    {"open_html_preview_command", 30, CommandKind::Spawned, false},
    {"path_dirname_command", 29, CommandKind::Direct, false},
    {"path_is_absolute_command", 29, CommandKind::Direct, false},
    {"path_join_command", 29, CommandKind::Direct, false},
    {"publish_app_theme_command", 30, CommandKind::Direct, false},
    {"publish_document_theme_command", 30, CommandKind::Direct, false},
    {"read_codex_login_status_command", 6, CommandKind::Spawned, true},
    {"read_codex_subscription_details_command", 6, CommandKind::Spawned, false},
    {"read_file_content_command", 29, CommandKind::Spawned, false},
    {"read_skill_file_command", 31, CommandKind::Direct, false},
    {"reconcile_auth_session", 6, CommandKind::Spawned, false},
    {"recover_missing_workspaces_command", 31, CommandKind::Spawned, false},
    {"refresh_app_jwt_auth0", 6, CommandKind::Spawned, false},
    {"remux_video_command", 32, CommandKind::Spawned, false},
    {"rename_session_command", 31, CommandKind::Spawned, true},
    {"repair_database_command", 5, CommandKind::Spawned, true},
    {"reset_database_command", 5, CommandKind::Spawned, true},
    {"reset_onboarding_completed_command", 33, CommandKind::Spawned, true},
    {"reveal_main_window_command", 5, CommandKind::Direct, false},
    {"sanitize_filename_command", 29, CommandKind::Direct, false},
    {"save_pasted_image_command", 32, CommandKind::Spawned, false},
    {"save_pasted_image_raw_command", 32, CommandKind::Spawned, false},
    {"set_active_codex_auth_profile_command", 23, CommandKind::Spawned, true},
    {"set_active_session_id_command", 33, CommandKind::Spawned, true},
    {"set_activity_signal_consent_command", 33, CommandKind::Spawned, true},
    {"set_app_language", 5, CommandKind::Spawned, true},
    {"set_appearance_settings_json_command", 33, CommandKind::Spawned, true},
    {"set_background_prefs_command", 33, CommandKind::Spawned, true},
    {"set_disconnected_project_directories_command", 33, CommandKind::Spawned, true},
    {"set_external_folders_command", 33, CommandKind::Spawned, true},
    {"set_gemini_api_key_command", 6, CommandKind::Spawned, true},
    {"set_new_session_access_mode_command", 31, CommandKind::Spawned, false},
    {"set_onboarding_completed_command", 33, CommandKind::Spawned, true},
    {"set_openai_api_key_command", 6, CommandKind::Spawned, true},
    {"set_project_directory_command", 33, CommandKind::Spawned, true},
    {"set_project_directory_history_command", 33, CommandKind::Spawned, true},
    {"set_selected_server_url_command", 33, CommandKind::Spawned, true},
    {"set_session_sidebar_order_command", 33, CommandKind::Spawned, true},
    {"set_voice_transcription_settings_command", 32, CommandKind::Spawned, false},
    {"set_window_background_color_command", 5, CommandKind::Spawned, false},
    {"start_auth0_login_flow", 6, CommandKind::Spawned, true},
    {"start_codex_login_for_profile_command", 6, CommandKind::Spawned, true},
    {"start_native_audio_recording_command", 32, CommandKind::Spawned, false},
    {"start_video_analysis_run", 32, CommandKind::Spawned, false},
    {"start_workspace_file_watch_command", 29, CommandKind::Spawned, false},
    {"stop_native_audio_recording_command", 32, CommandKind::Spawned, false},
    {"stop_workspace_file_watch_command", 29, CommandKind::Direct, false},
    {"sync_verified_skills_command", 31, CommandKind::Spawned, false},
    {"transcribe_audio_command", 32, CommandKind::Spawned, false},
    {"uncover_main_webview_command", 5, CommandKind::Direct, false},
    {"update_device_settings", 33, CommandKind::Spawned, true},
    {"update_personal_vocabulary_command", 33, CommandKind::Spawned, true},
    {"update_reply_style_command", 33, CommandKind::Spawned, true},
    {"update_session_chat_settings_command", 31, CommandKind::Spawned, false},
    {"update_session_command", 31, CommandKind::Spawned, false},
    {"validate_directory_command", 29, CommandKind::Direct, false},
    {"verify_skill_command", 31, CommandKind::Spawned, false},
    {"web_preview_command", 33, CommandKind::Spawned, false},
    {"workspace_video_analysis_entries_load_command", 32, CommandKind::Spawned, false},
    {"workspace_video_analysis_entry_remove_command", 32, CommandKind::Spawned, false},
    {"workspace_video_analysis_entry_save_command", 32, CommandKind::Spawned, false},
    {"write_binary_file_command", 29, CommandKind::Spawned, false},
    {"write_binary_file_raw_command", 29, CommandKind::Spawned, false},
};

// Ties the rows to the count published for other code. Adding or removing a row means changing
// `kCommandCount` as well as the totals below. For example, a new Spawned row limited to the main
// window raises this count by one, the Spawned total from 154 to 155 and the main-window total
// from 46 to 47; a new Direct row open to session windows raises this count and takes Direct from
// 21 to 22.
static_assert(std::size(kCommands) == kCommandCount);

// Compares each row only with the one before it. That is enough for the whole table, because a
// strict order between neighbours carries over to rows further apart: if the first name is below
// the second and the second below the third, the first is below the third. Starting at 1 keeps `i
// - 1` inside the array.
constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < std::size(kCommands); ++i) {
        // Negating "less than" catches two mistakes in one test: a pair in the wrong order, and a
        // pair of equal names, since neither equal name is less than the other. A repeated name
        // would leave its second row unreachable, because the lookup stops at the first match.
        if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
    }
    return true;
}
// The lookup depends on this. On an unsorted table a binary search can step past a row that exists
// and report the command as unknown, with no other sign of trouble. Place a new row by byte value
// and not by how it reads: an underscore (5F) comes before lower-case letters, so
// "get_session_sidebar_order_command" stands before "get_sessions_for_project_command", and
// "set_app_language" before "set_appearance_settings_json_command".
static_assert(sorted_and_unique(), "the command table must be sorted by name without repeats");

// Adds one for each row of the given kind. It is constexpr so that the assertions below can call
// it while compiling.
constexpr std::size_t count_kind(CommandKind kind) {
    std::size_t n = 0;
    for (const auto& c : kCommands) n += c.kind == kind ? 1 : 0;
    return n;
}
// These three totals make a change of kind a deliberate act. Turning a Direct row into a Spawned
// one gives 20 and 155, and both assertions fail until the numbers are edited with it. Together
// they come to 176 rows, so a row added under any of these kinds also shows up here.
static_assert(count_kind(CommandKind::Direct) == 21);
// The one Inline row is "chat_live_timeline_delivery_observability_command"; a second one has to
// raise this number.
static_assert(count_kind(CommandKind::Inline) == 1);
static_assert(count_kind(CommandKind::Spawned) == 154);

// Counts the rows that session windows are refused, whatever their kind, so this total cuts across
// the three above.
constexpr std::size_t count_main_only() {
    std::size_t n = 0;
    for (const auto& c : kCommands) n += c.main_window_only ? 1 : 0;
    return n;
}
// Guards the access column: setting or clearing the flag on one row moves the total to 47 or 45
// and stops the build. It fixes how many rows are limited and not which ones, so moving the flag
// from one row to another leaves 46, and such an edit has to be checked by reading the rows.
static_assert(count_main_only() == 46);

} // namespace

// The span covers the static array itself, so it and the rows it reaches stay valid for the whole
// run of the program and need no lock to read. Rows come in name order.
std::span<const CommandInfo> command_table() { return kCommands; }

// Returns a pointer into the static table, or null for a name that is not in it, so a caller must
// test the result before using it. The pointer is not owned and never goes stale. The match is
// exact: case counts, and a prefix such as "chat_load" finds nothing although longer names begin
// with it.
const CommandInfo* find_command(std::string_view name) {
    const auto* end = std::end(kCommands);
    // Finds the first row whose name is not below `name`, halving the range each time, so 176 rows
    // take about eight comparisons. The comparison must use the same byte order that the table is
    // checked for above.
    const auto* it = std::lower_bound(std::begin(kCommands), end, name,
                                      [](const CommandInfo& c, std::string_view n) { return c.name < n; });
    // The search gives a position even when the name is absent, so equality is tested here.
    // "claude_auto" lands on "claude_remove_account", the first row after "claude_auth", and is
    // turned down. A name above the last row lands on the end, which must be ruled out first
    // because there is no row to read there. An empty name lands on the first row and fails the
    // equality test.
    if (it == end || it->name != name) return nullptr;
    return it;
}

// Decides from the window's label and the row's flag alone, and only answers the question: turning
// the call away is left to the caller. `command` is a reference, so a null result of
// `find_command` has to be dealt with before this is reached.
bool window_may_call(std::string_view window_label, const CommandInfo& command) {
    // The main window may call every row, flagged or not, so this test comes before the flag is
    // looked at.
    if (window_label == platform::shell::kMainWindowLabel) return true;
    // A session window gets only the rows without the flag. It may call "update_session_command"
    // but not "create_session_command", and "get_gemini_api_key_status_command" but not
    // "get_openai_api_key_status_command". A new row that session windows should not reach
    // therefore needs `true` in its last column.
    if (platform::shell::is_session_window_label(window_label)) return !command.main_window_only;
    // A label that is neither the main window's nor a session window's is refused every command,
    // even unflagged ones. A new sort of window can call nothing until it is given a branch here.
    return false;
}

} // namespace tovalo::ipc
