/*
 * Decodes the arguments of the page's timeline commands, awaits the handler behind each and turns
 * its result into one IPC answer. Arguments are read one after another and the first bad one
 * answers the call, so no handler starts on a partly read set. Windows and pages of rows leave
 * through timeline_answer, the other records as JSON text of their own. The bodies keep no state
 * between calls; what they need of the application comes with the command context.
 */
#include "chat/entrypoints/ipc_commands/timeline_commands.hpp"

#include "chat/contracts/command_output.hpp"
#include "chat/contracts/models/agent_threads.hpp"
#include "chat/contracts/models/conversations.hpp"
#include "chat/entrypoints/command_output/command_output.hpp"
#include "chat/entrypoints/handlers/conversations/conversations.hpp"
#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "chat/entrypoints/ipc_commands/watch_thread.hpp"
#include "chat/entrypoints/threads/threads.hpp"
#include "ipc/command_context.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "runtime/chat_agent.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::chat::entrypoints::ipc_commands {

namespace {

namespace page = presentation::models::timeline_blocks::page;
using presentation::messages::anchor::ChatLoadAnchor;
using presentation::timeline::patches::patch_blocks::desktop_deleted_text_admission;

// The optional "anchor": absent or null is no anchor.
ipc::ArgsResult<std::optional<ChatLoadAnchor>> timeline_anchor_arg(const ipc::CommandArgs& args) {
    // Looked up in the raw object, so that a missing member can end here as no anchor and not as
    // an argument error.
    const auto& object = args.object();
    const auto found = object.find("anchor");
    if (found == object.end()) return std::nullopt;
    auto anchor = presentation::messages::anchor::read_optional_load_anchor(*found);
    // A malformed anchor refuses the load; it does not fall back to the newest window, which would
    // show the page a place it did not ask for.
    if (!anchor) return std::unexpected(args.error_for("anchor", anchor.error().detail()));
    // The reader yields an optional of its own, empty for null, so null and a missing member come
    // out the same.
    return std::move(*anchor);
}

// A template because windows and older pages are different record types; each needs a
// page::to_ipc_body overload that takes it by move. Errors go out as serialized objects, so the
// page can read more than a display text.
template <class Record>
ipc::IpcAnswer timeline_answer(Result<Record> result) {
    if (!result) return ipc::answer_serializable(std::move(result).error());
    // The body is already finished text and is sent raw, without building a JSON value from it
    // first.
    return ipc::IpcAnswer::resolved_raw(page::to_ipc_body(std::move(*result)));
}

// Loads the session window, either the newest one or one around the anchor. The page size is
// passed on as sent, since its range is checked behind the handler and not in this layer.
platform::async::Task<ipc::IpcAnswer> chat_load_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto page_size = CO_ARG_TRY(args.u64("pageSize"));
    auto reset_window = CO_ARG_TRY(args.boolean("resetWindow"));
    auto anchor = CO_ARG_TRY(timeline_anchor_arg(args));
    // The desktop's admission is fixed here and is no argument, so the page cannot choose whose
    // reading rights apply to deleted texts.
    auto window = co_await handlers::timeline::load(ctx.shell, std::move(app_session_id), page_size, reset_window,
                                                    std::move(anchor), desktop_deleted_text_admission());
    co_return timeline_answer(std::move(window));
}

// Loads the page of rows older than a cursor. It takes neither an anchor nor a reset flag, because
// the cursor alone says where the page ends.
platform::async::Task<ipc::IpcAnswer> chat_load_page_before_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto page_size = CO_ARG_TRY(args.u64("pageSize"));
    auto before_cursor = CO_ARG_TRY(args.string("beforeCursor"));
    auto expected_boundary_token = CO_ARG_TRY(args.string("expectedBoundaryToken"));
    // Cursor and boundary token travel together and unread: this layer neither parses nor compares
    // them, so a mismatch can only come back as the handler's error.
    auto older = co_await handlers::timeline::load_page_before(ctx.shell, std::move(app_session_id), page_size,
                                                               std::move(before_cursor),
                                                               std::move(expected_boundary_token),
                                                               desktop_deleted_text_admission());
    co_return timeline_answer(std::move(older));
}

// The child-thread counterpart of chat_load_command: the same arguments plus the thread id, and
// the same form of answer, so the page can treat both windows alike.
platform::async::Task<ipc::IpcAnswer> chat_load_thread_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto thread_id = CO_ARG_TRY(args.string("threadId"));
    auto page_size = CO_ARG_TRY(args.u64("pageSize"));
    auto reset_window = CO_ARG_TRY(args.boolean("resetWindow"));
    auto anchor = CO_ARG_TRY(timeline_anchor_arg(args));
    // The function in threads has the same name as this body; the qualifier keeps the call from
    // naming the body itself.
    auto window = co_await threads::chat_load_thread_command(ctx.shell, std::move(app_session_id), std::move(thread_id),
                                                             page_size, reset_window, std::move(anchor),
                                                             desktop_deleted_text_admission());
    co_return timeline_answer(std::move(window));
}

platform::async::Task<ipc::IpcAnswer> chat_load_thread_page_before_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto thread_id = CO_ARG_TRY(args.string("threadId"));
    auto page_size = CO_ARG_TRY(args.u64("pageSize"));
    auto before_cursor = CO_ARG_TRY(args.string("beforeCursor"));
    auto expected_boundary_token = CO_ARG_TRY(args.string("expectedBoundaryToken"));
    // Qualified for the same reason as in chat_load_thread_command. The order of the two string
    // arguments at the end matters: both are plain strings, so the compiler would not notice a
    // swap of cursor and token.
    auto older = co_await threads::chat_load_thread_page_before_command(
        ctx.shell, std::move(app_session_id), std::move(thread_id), page_size, std::move(before_cursor),
        std::move(expected_boundary_token), desktop_deleted_text_admission());
    co_return timeline_answer(std::move(older));
}

// Failures reach the page as the bare display text.
platform::async::Task<ipc::IpcAnswer> chat_read_command_output_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    // Decoded from the whole argument object, not from a value taken out beforehand, yet its
    // failure is reported under "source". It is read before offset and maxBytes, so with several
    // bad arguments the page hears of the source first.
    auto source = contracts::CommandOutputReadSource::from_command(args.object());
    if (!source) co_return args.error_for("source", source.error().detail()).answer();
    auto offset = CO_ARG_TRY(args.u64("offset"));
    auto max_bytes = CO_ARG_TRY(args.u64("maxBytes"));
    // Offset and byte limit are passed on unchecked; any limit on the range has to be kept by the
    // reader behind this call.
    auto range = co_await command_output::chat_read_command_output_command(ctx.shell, std::move(app_session_id),
                                                                          std::move(*source), offset, max_bytes);
    if (!range) co_return ipc::answer_string_error(range.error());
    co_return ipc::IpcAnswer::resolved_raw(range->body());
}

// Takes a list of sessions, so the page can ask for the child agents of several with one call and
// gets one answer for all of them.
platform::async::Task<ipc::IpcAnswer> chat_list_agent_threads_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_ids = CO_ARG_TRY(args.string_array("appSessionIds"));
    auto listed = co_await threads::chat_list_agent_threads_command(ctx.shell, std::move(app_session_ids));
    if (!listed) co_return ipc::answer_serializable(std::move(listed).error());
    co_return ipc::IpcAnswer::resolved_raw(contracts::models::to_json_text(*listed));
}

// Reads the agent in two steps: the raw value first, then its meaning as a ChatAgent. A failure of
// the first is passed on as it is; one of the second is put under the name "agent", so both reach
// the page as argument errors.
ipc::ArgsResult<runtime::ChatAgent> conversation_agent_arg(const ipc::CommandArgs& args) {
    auto value = args.value("agent");
    if (!value) return std::unexpected(std::move(value).error());
    auto agent = runtime::read_chat_agent(*value);
    if (!agent) return std::unexpected(args.error_for("agent", agent.error().detail()));
    return *agent;
}

// Absent or null: none.
ipc::ArgsResult<std::optional<std::uint64_t>> optional_page_size_arg(const ipc::CommandArgs& args) {
    const auto& object = args.object();
    const auto found = object.find("pageSize");
    // Null has to be caught before args.u64, which reads a required number. A pageSize of 25
    // therefore gives 25, null gives none, and a present value of the wrong kind is still refused
    // instead of being taken for none.
    if (found == object.end() || found->is_null()) return std::nullopt;
    auto page_size = args.u64("pageSize");
    if (!page_size) return std::unexpected(std::move(page_size).error());
    return *page_size;
}

platform::async::Task<ipc::IpcAnswer> chat_list_existing_sessions_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto agent = CO_ARG_TRY(conversation_agent_arg(args));
    auto project_directory = CO_ARG_TRY(args.optional_string("projectDirectory"));
    auto page_size = CO_ARG_TRY(optional_page_size_arg(args));
    auto cursor = CO_ARG_TRY(args.optional_string("cursor"));
    // A missing page size, directory or cursor is handed on as none; what stands in for it is the
    // handler's choice, not this layer's.
    auto page = co_await handlers::conversations::list_existing_sessions(ctx.shell, agent, std::move(project_directory),
                                                                         page_size, std::move(cursor));
    if (!page) co_return ipc::answer_serializable(std::move(page).error());
    co_return ipc::IpcAnswer::resolved_raw(contracts::models::to_json_text(*page));
}

// Shows the rows of a conversation named by the agent's own conversation id. No app session id is
// involved, so it works on what the listing command returned.
platform::async::Task<ipc::IpcAnswer> chat_preview_existing_session_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto agent = CO_ARG_TRY(conversation_agent_arg(args));
    auto project_directory = CO_ARG_TRY(args.optional_string("projectDirectory"));
    auto conversation_id = CO_ARG_TRY(args.string("conversationId"));
    auto page_size = CO_ARG_TRY(args.u64("pageSize"));
    auto preview = co_await handlers::conversations::preview_existing_session(
        ctx.shell, agent, std::move(project_directory), std::move(conversation_id), page_size,
        desktop_deleted_text_admission());
    // Answered in the same way as a session window, through the shared helper, so the page can
    // draw a preview with the rows it already knows.
    co_return timeline_answer(std::move(preview));
}

platform::async::Task<ipc::IpcAnswer> chat_resolve_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto resolved = co_await handlers::conversations::resolve(ctx.shell, std::move(app_session_id));
    // A failed resolve is answered as an error object, apart from a successful answer, which is
    // the record's own text.
    if (!resolved) co_return ipc::answer_serializable(std::move(resolved).error());
    co_return ipc::IpcAnswer::resolved_raw(contracts::models::to_json_text(*resolved));
}

} // namespace

// Each body is a coroutine, so each is registered as spawned. The names are what the page calls
// and have to match it exactly. The watch command is bound here too, though its body comes from
// watch_thread.hpp.
void register_chat_timeline_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("chat_load_command", ipc::SpawnedBody(chat_load_command)));
    MUST(registry.set("chat_load_page_before_command", ipc::SpawnedBody(chat_load_page_before_command)));
    MUST(registry.set("chat_load_thread_command", ipc::SpawnedBody(chat_load_thread_command)));
    MUST(registry.set("chat_load_thread_page_before_command", ipc::SpawnedBody(chat_load_thread_page_before_command)));
    MUST(registry.set("chat_read_command_output_command", ipc::SpawnedBody(chat_read_command_output_command)));
    MUST(registry.set("chat_watch_thread_command", ipc::SpawnedBody(chat_watch_thread_command)));
    MUST(registry.set("chat_list_agent_threads_command", ipc::SpawnedBody(chat_list_agent_threads_command)));
    MUST(registry.set("chat_list_existing_sessions_command", ipc::SpawnedBody(chat_list_existing_sessions_command)));
    MUST(registry.set("chat_preview_existing_session_command",
                      ipc::SpawnedBody(chat_preview_existing_session_command)));
    MUST(registry.set("chat_resolve_command", ipc::SpawnedBody(chat_resolve_command)));
}

} // namespace tovalo::chat::entrypoints::ipc_commands
