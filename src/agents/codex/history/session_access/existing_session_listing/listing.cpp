/*
 * Fetches one page of threads from the app-server and turns it into the conversations offered for
 * import. The active profile and the page size are checked before an app-server is leased, so a
 * refused request costs no lease. The answer's threads are then converted one by one and matched
 * against the profile's stored links, which are loaded once for the whole page. A thread that
 * cannot be converted is left out, while an answer without a data array fails the whole call.
 */
#include "agents/codex/history/session_access/existing_session_listing/listing.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/service.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <utility>

namespace tovalo::agents::codex::history::session_access::existing_session_listing {

using platform::async::Task;

namespace {

using app_server::json_members::exact_i64;
using app_server::json_members::member;
using app_server::json_members::string_member;

// The member trimmed; none when it is no text or blank.
std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* key) {
    const std::string* text = string_member(object, key);
    if (!text || utils::text::is_blank(*text)) return std::nullopt;
    return std::string(utils::text::trim(*text));
}

// Seconds to milliseconds; 0 for anything but a 64-bit integer whose product fits.
std::int64_t millis_of_seconds(const nlohmann::json& thread, const char* key) {
    // A missing member and one of the wrong type both end as an empty `seconds`, and so as 0.
    const nlohmann::json* value = member(thread, key);
    const auto seconds = value ? exact_i64(*value) : std::nullopt;
    std::int64_t millis = 0;
    // The product is checked because the number comes from outside: 1700000000 gives
    // 1700000000000, and 9223372036854775 is the largest input that fits, so 9223372036854776
    // gives 0. On overflow `millis` holds a wrapped value, hence the explicit 0.
    if (!seconds || __builtin_mul_overflow(*seconds, std::int64_t{1000}, &millis)) return 0;
    return millis;
}

nlohmann::json thread_list_params(const std::optional<std::string>& project_directory,
                                  const std::optional<std::string>& cursor, std::uint64_t page_size) {
    nlohmann::json params = nlohmann::json::object();
    // An absent cursor, as for the first page, is sent as an explicit null and not left out; the
    // same holds for "cwd" below.
    params["cursor"] = cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr);
    params["limit"] = page_size;
    params["sortKey"] = "updated_at";
    params["sortDirection"] = "desc";
    params["cwd"] = project_directory ? nlohmann::json(*project_directory) : nlohmann::json(nullptr);
    params["modelProviders"] = nlohmann::json::array();
    params["sourceKinds"] = nlohmann::json::array({"appServer", "cli", "vscode"});
    params["archived"] = false;
    params["useStateDbOnly"] = true;
    return params;
}

} // namespace

std::optional<ExistingConversation> existing_session_from_thread(const nlohmann::json& thread) {
    // A blank parent id counts as no parent, because trimmed_text gives none for it; only a parent
    // id with content drops the thread.
    if (trimmed_text(thread, "parentThreadId")) return std::nullopt;
    auto id = trimmed_text(thread, "id");
    if (!id) return std::nullopt;
    ExistingConversation conversation;
    conversation.agent = runtime::ChatAgent::Codex;
    conversation.conversation_id = std::move(*id);
    // The directory is a plain string, so a missing one becomes empty; the title, preview, model
    // and source below stay unset instead.
    conversation.project_directory = trimmed_text(thread, "cwd").value_or(std::string());
    conversation.title = trimmed_text(thread, "name");
    conversation.preview = trimmed_text(thread, "preview");
    conversation.created_at = millis_of_seconds(thread, "createdAt");
    conversation.updated_at = millis_of_seconds(thread, "updatedAt");
    // Without "gitInfo" the branch stays unset, and the thread is still listed.
    if (const nlohmann::json* git = member(thread, "gitInfo")) conversation.git_branch = trimmed_text(*git, "branch");
    conversation.model = trimmed_text(thread, "model");
    conversation.source = trimmed_text(thread, "source");
    return conversation;
}

Task<Result<ExistingConversationList>> list_existing_codex_app_server_sessions(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> project_directory,
    std::optional<std::string> cursor, std::optional<std::uint64_t> page_size) {
    // A malformed, missing or unavailable profile keeps the service's own error.
    auto active = co_await auth::active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    // An empty optional is a successful lookup that found no selected profile; this code turns it
    // into a validation error, apart from the lookup's own failure above.
    if (!*active) co_return Err(AppError::validation_error(std::string(kNoActiveCodexProfile)));
    const std::string profile_id = std::move(**active);

    const std::uint64_t limit = page_size.value_or(kDefaultExistingSessionPageSize);
    // An absent size has become 25 by now, but an explicit 0 is not treated as absent: 0 and 101
    // are both refused, 1 and 100 pass.
    if (limit < 1 || limit > kMaxExistingSessionPageSize) {
        co_return Err(AppError::validation_error(
            fmt::format("pageSize must be between 1 and {}", kMaxExistingSessionPageSize)));
    }
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());

    auto leased =
        co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(app, std::nullopt);
    if (!leased) co_return Err(std::move(leased).error());
    auto answer = co_await leased->client->request("thread/list", thread_list_params(project_directory, cursor, limit));
    if (!answer) co_return Err(std::move(answer).error());
    // Points into `*answer`, which therefore has to stay unchanged until the loop below is done.
    // An empty array is valid and gives an empty list.
    const nlohmann::json* data = member(*answer, "data");
    if (!data || !data->is_array()) {
        co_return Err(AppError::external_service_error(std::string(kThreadListWithoutDataArray)));
    }

    // Maps a thread id to the base session that holds it, for this profile's links only. One
    // blocking lookup serves the whole page, in place of one for each thread.
    auto owners = co_await platform::async::spawn_blocking(
        [settings = std::move(*settings), profile_id] { return settings->linked_codex_thread_base_session_ids(profile_id); });
    if (!owners) co_return Err(std::move(owners).error());

    ExistingConversationList list;
    for (const nlohmann::json& thread : *data) {
        auto conversation = existing_session_from_thread(thread);
        // Skipped threads are not replaced: a page of 25 with two child threads gives 23 sessions,
        // so a short page does not mean the last page.
        if (!conversation) continue;
        // The key is the trimmed id from the conversion. A thread without an owner stays in the
        // list with the link unset.
        if (auto owner = owners->find(conversation->conversation_id); owner != owners->end()) {
            conversation->linked_app_session_id = owner->second;
        }
        list.sessions.push_back(std::move(*conversation));
    }
    // Read with string_member and not trimmed_text, so that the cursor goes back to the app-server
    // exactly as it came. When it is missing, `next_cursor` stays unset.
    if (const std::string* next = string_member(*answer, "nextCursor")) list.next_cursor = *next;
    co_return list;
}

} // namespace tovalo::agents::codex::history::session_access::existing_session_listing
