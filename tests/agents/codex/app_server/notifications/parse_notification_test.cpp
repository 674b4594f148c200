// Notifications read into their typed records: every known method, the ones
// read by name, and the reading rules of their fields.
#include "agents/codex/app_server/notifications/parse_notification.hpp"
#include "agents/codex/app_server/notifications/settings.hpp"
#include "agents/codex/app_server/notifications/turn_lifecycle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>
#include <vector>

namespace tovalo::agents::codex::app_server::notifications {
namespace {

using json = nlohmann::json;
using namespace types::notifications;
using chat::approvals::models::ChatApprovalRequestId;
using types::terminal_failures::TerminalStatusKind;

// Wraps params in the message shape the parser reads. Tests that need a message without params or
// method build the JSON themselves.
json note(std::string method, json params) { return json{{"method", std::move(method)}, {"params", std::move(params)}}; }

// A goal that passes every check, used as the base that tests break one field at a time. The
// tokenBudget holds text on purpose: its type is not checked, so it must not make the goal
// unreadable.
json valid_goal() {
    return json{{"threadId", "t"},     {"objective", "o"}, {"status", "active"}, {"tokensUsed", 1},
                {"timeUsedSeconds", 2}, {"createdAt", 3},   {"updatedAt", 4},     {"tokenBudget", "anything"}};
}

// Which alternative a record holds, by its place in the variant.
std::size_t kind_of(const json& message) { return parse_notification(message).value.index(); }

template <class T, std::size_t I = 0>
constexpr std::size_t kind() {
    // Walks the variant's alternatives from index 0 until one is T, all at compile time. A type
    // that is not in the variant runs past the end and fails to compile, so a wrong expectation
    // cannot turn into a wrong index.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, CodexAppServerNotification::Variant>, T>) {
        return I;
    } else {
        return kind<T, I + 1>();
    }
}

// Checks the method table in both directions: from a message to the type of its record, and from a
// method name to its kind and back.
TEST(ParseNotification, EveryKnownMethodGivesItsRecord) {
    const json scoped = {{"threadId", "t"}, {"turnId", "u"}};
    // Adds members to a copy of the two ids, so no row changes the params of another.
    auto with = [&](json extra) {
        json params = scoped;
        params.update(extra);
        return params;
    };
    struct Case {
        std::string method;
        json params;
        std::size_t expected;
    };
    // The rows carry little more than their methods need, so a field that becomes required shows
    // up here as Ignored. Near misses such as a capital letter or a trailing blank must not match,
    // since names are neither trimmed nor folded.
    const std::vector<Case> cases = {
        {"item/agentMessage/delta", with({{"itemId", "i"}}), kind<AgentMessageDelta>()},
        {"item/commandExecution/outputDelta", with({{"itemId", "i"}}), kind<CommandExecutionOutputDelta>()},
        {"error", scoped, kind<ErrorReported>()},
        {"item/fileChange/patchUpdated", with({{"itemId", "i"}, {"changes", json::array()}}), kind<FileChangePatchUpdated>()},
        {"hook/completed", scoped, kind<TurnActivity>()},
        {"hook/started", scoped, kind<TurnActivity>()},
        {"rawResponseItem/completed", scoped, kind<TurnActivity>()},
        {"item/completed", with({{"item", json::object()}}), kind<ItemCompleted>()},
        {"item/started", with({{"item", json::object()}}), kind<ItemStarted>()},
        {"model/rerouted", scoped, kind<TurnActivity>()},
        {"model/verification", scoped, kind<TurnActivity>()},
        {"item/mcpToolCall/progress", scoped, kind<TurnActivity>()},
        {"item/plan/delta", scoped, kind<TurnActivity>()},
        {"item/reasoning/summaryPartAdded", scoped, kind<TurnActivity>()},
        {"item/reasoning/summaryTextDelta", scoped, kind<TurnActivity>()},
        {"item/reasoning/textDelta", scoped, kind<TurnActivity>()},
        {"serverRequest/resolved", {{"threadId", "t"}, {"requestId", 1}}, kind<ServerRequestResolved>()},
        {"item/commandExecution/terminalInteraction", scoped, kind<TurnActivity>()},
        {"thread/tokenUsage/updated", with({{"tokenUsage", json::object()}}), kind<TokenUsageUpdated>()},
        {"thread/started", {{"thread", {{"id", "t"}}}}, kind<ThreadStarted>()},
        {"thread/status/changed", {{"threadId", "t"}}, kind<ThreadStatusChanged>()},
        {"thread/goal/cleared", {{"threadId", "t"}}, kind<ThreadGoalCleared>()},
        {"thread/goal/updated", {{"threadId", "t"}, {"goal", valid_goal()}}, kind<ThreadGoalUpdated>()},
        {"turn/diff/updated", scoped, kind<TurnActivity>()},
        {"turn/plan/updated", scoped, kind<TurnActivity>()},
        {"turn/completed", {{"threadId", "t"}, {"turn", {{"id", "u"}}}}, kind<TurnCompleted>()},
        {"turn/started", {{"threadId", "t"}, {"turn", {{"id", "u"}}}}, kind<TurnActivity>()},
        {"item/autoApprovalReview/started", scoped, kind<TurnActivity>()},
        {"item/autoApprovalReview/completed", scoped, kind<TurnActivity>()},
        // Read by name before the table; the table itself ignores them.
        {"thread/settings/updated", scoped, kind<Ignored>()},
        {"account/login/completed", {{"success", true}}, kind<Ignored>()},
        {"thread/closed", scoped, kind<Ignored>()},
        {"thread/deleted", scoped, kind<Ignored>()},
        // Exact names only.
        {"Error", scoped, kind<Ignored>()},
        {"turn/completed ", {{"threadId", "t"}, {"turn", {{"id", "u"}}}}, kind<Ignored>()},
        {"", scoped, kind<Ignored>()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(note(c.method, c.params)), c.expected) << c.method;
        const auto method = CodexAppServerNotificationMethod::from_method_name(c.method);
        // Other covers all unknown names and so has no single name to map back to. The remaining
        // kinds must give back exactly the name they were read from.
        if (method.kind != NotificationMethodKind::Other) {
            EXPECT_EQ(method_name(method.kind), c.method);
        }
    }
    // The unknown name itself is kept beside the kind, so it can still be reported.
    EXPECT_EQ(CodexAppServerNotificationMethod::from_method_name("Error").other, "Error");
}

TEST(ParseNotification, TurnScopedMethodsNeedBothIdsAsStrings) {
    // These four lead to different records but share the check on the ids. The itemId is present
    // throughout, so only the turn id can be the cause of Ignored.
    for (const char* method : {"item/plan/delta", "hook/started", "item/agentMessage/delta", "error"}) {
        EXPECT_EQ(kind_of(note(method, {{"threadId", "t"}, {"itemId", "i"}})), kind<Ignored>()) << method;
        // A number is not turned into text: turnId 5 counts as missing.
        EXPECT_EQ(kind_of(note(method, {{"threadId", "t"}, {"turnId", 5}, {"itemId", "i"}})), kind<Ignored>()) << method;
    }
    // A message without params or method at all.
    EXPECT_EQ(kind_of(json{{"method", "item/plan/delta"}}), kind<Ignored>());
    // An empty object has no method to look up and gives Ignored; the parser does not throw.
    EXPECT_EQ(kind_of(json::object()), kind<Ignored>());
    // Ids are taken as sent: empty and padded ids stay.
    auto activity = parse_notification(note("hook/started", {{"threadId", ""}, {"turnId", " u "}}));
    // The ids form the route key, so trimming " u " here would send the activity to a different
    // turn.
    EXPECT_EQ(activity, (CodexAppServerNotification{TurnActivity{"", " u "}}));
}

TEST(ParseNotification, ItemFieldsFollowTheirReadingRules) {
    const json scope = {{"threadId", "t"}, {"turnId", "u"}};
    auto params = [&](json extra) {
        json p = scope;
        p.update(extra);
        return p;
    };
    // Agent message item ids are trimmed and must not be blank; the delta defaults to empty.
    EXPECT_EQ(kind_of(note("item/agentMessage/delta", params({{"itemId", "   "}}))), kind<Ignored>());
    // " w " becomes "w", and the missing delta becomes empty text instead of making the message
    // unreadable.
    EXPECT_EQ(parse_notification(note("item/agentMessage/delta", params({{"itemId", " w "}}))),
              (CodexAppServerNotification{AgentMessageDelta{"t", "u", "w", ""}}));
    EXPECT_EQ(parse_notification(note("item/agentMessage/delta", params({{"itemId", "w"}, {"delta", "hi"}}))),
              (CodexAppServerNotification{AgentMessageDelta{"t", "u", "w", "hi"}}));
    // Command output item ids are untrimmed and may be empty.
    EXPECT_EQ(parse_notification(note("item/commandExecution/outputDelta", params({{"itemId", ""}, {"delta", 3}}))),
              (CodexAppServerNotification{CommandExecutionOutputDelta{"t", "u", "", ""}}));

    // A time is kept only if it is a JSON integer that fits a signed 64-bit value. The largest
    // such value and -5 pass; 1.5, the text "7" and the unsigned maximum do not.
    struct TimeCase {
        json started_at;
        std::optional<std::int64_t> expected;
    };
    for (const auto& c : std::vector<TimeCase>{{1.5, std::nullopt},
                                               {json(18446744073709551615ULL), std::nullopt},
                                               {json(9223372036854775807LL), 9223372036854775807LL},
                                               {-5, -5},
                                               {"7", std::nullopt},
                                               {nullptr, std::nullopt}}) {
        auto parsed = parse_notification(note("item/started", params({{"item", 1}, {"startedAtMs", c.started_at}})));
        // An unreadable time empties only its own field; the record survives. The item is the
        // plain number 1 here, as any JSON value is accepted for it.
        ASSERT_TRUE(parsed.is<ItemStarted>()) << c.started_at;
        EXPECT_EQ(parsed.get_if<ItemStarted>()->started_at_ms, c.expected) << c.started_at;
    }
    auto completed = parse_notification(note("item/completed", params({{"item", {{"a", 1}}}, {"completedAtMs", 9}})));
    EXPECT_EQ(completed, (CodexAppServerNotification{ItemCompleted{9, "t", "u", json{{"a", 1}}}}));

    // "item": null is an item; a missing one is not.
    auto null_item = parse_notification(note("item/started", params({{"item", nullptr}})));
    // Asserted before the next line, which dereferences the pointer that get_if returns.
    ASSERT_TRUE(null_item.is<ItemStarted>());
    EXPECT_TRUE(null_item.get_if<ItemStarted>()->item.is_null());
    EXPECT_EQ(kind_of(note("item/started", scope)), kind<Ignored>());
    EXPECT_EQ(kind_of(note("item/completed", scope)), kind<Ignored>());

    // The changes must be an array. An object is refused as a whole, not wrapped as a single
    // change.
    EXPECT_EQ(kind_of(note("item/fileChange/patchUpdated", params({{"itemId", "i"}, {"changes", json::object()}}))),
              kind<Ignored>());
    // The item id keeps its leading blank, unlike that of an agent message, and the array's
    // elements are taken over unchecked, whatever their types.
    EXPECT_EQ(parse_notification(note("item/fileChange/patchUpdated",
                                      params({{"itemId", " i"}, {"changes", json::array({1, "x"})}}))),
              (CodexAppServerNotification{FileChangePatchUpdated{"t", "u", " i", {json(1), json("x")}}}));
    // As with items, a missing tokenUsage makes the message unreadable while an explicit null is
    // kept as the value.
    EXPECT_EQ(kind_of(note("thread/tokenUsage/updated", scope)), kind<Ignored>());
    EXPECT_EQ(parse_notification(note("thread/tokenUsage/updated", params({{"tokenUsage", nullptr}}))),
              (CodexAppServerNotification{TokenUsageUpdated{"t", "u", json()}}));
}

// An id of 7 and an id of "7" name different requests. Reading both into one form would let a
// resolution match the wrong request.
TEST(ParseNotification, ServerResolutionsKeepTheKindOfTheirRequestId) {
    auto integer = parse_notification(note("serverRequest/resolved", {{"threadId", "t"}, {"requestId", 7}}));
    auto text = parse_notification(note("serverRequest/resolved", {{"threadId", "t"}, {"requestId", "7"}}));
    EXPECT_EQ(integer, (CodexAppServerNotification{ServerRequestResolved{"t", ChatApprovalRequestId::integer(7)}}));
    EXPECT_EQ(text, (CodexAppServerNotification{ServerRequestResolved{"t", ChatApprovalRequestId::text("7")}}));
    EXPECT_NE(integer, text);
    // Neither a fraction, a null nor an array can be a request id, so the whole notification is
    // ignored.
    for (const json& id : {json(7.5), json(nullptr), json::array()}) {
        EXPECT_EQ(kind_of(note("serverRequest/resolved", {{"threadId", "t"}, {"requestId", id}})), kind<Ignored>()) << id;
    }
    EXPECT_EQ(kind_of(note("serverRequest/resolved", {{"requestId", 1}})), kind<Ignored>());
    // The record names a thread but no turn, so it cannot be sent along a turn route.
    EXPECT_FALSE(integer.route_key());
}

// The goal decides whether the notification is accepted, but the record holds only the thread id
// and an optional turn id.
TEST(ParseNotification, GoalUpdatesAreCheckedButNotKept) {
    // The extra members land beside the goal and not inside it, which is where the turn id is read
    // from.
    auto goal_note = [](json goal, json extra = json::object()) {
        json params = {{"threadId", "t"}, {"goal", std::move(goal)}};
        params.update(extra);
        return note("thread/goal/updated", params);
    };
    EXPECT_EQ(parse_notification(goal_note(valid_goal(), {{"turnId", "u"}})),
              (CodexAppServerNotification{ThreadGoalUpdated{"t", "u"}}));
    auto without_turn = parse_notification(goal_note(valid_goal()));
    EXPECT_EQ(without_turn, (CodexAppServerNotification{ThreadGoalUpdated{"t", std::nullopt}}));
    // Without a turn id there is no complete key, so the update has no turn route.
    EXPECT_FALSE(without_turn.route_key());
    // The turn id is optional here, so one of the wrong type is treated as absent. In turn-scoped
    // methods the same mistake makes the message Ignored.
    EXPECT_EQ(parse_notification(goal_note(valid_goal(), {{"turnId", 3}})),
              (CodexAppServerNotification{ThreadGoalUpdated{"t", std::nullopt}}));

    // One replaced field per row, so a failure points to the check that is missing.
    struct Broken {
        const char* key;
        json value;
    };
    // Counts and times must be JSON integers within the signed 64-bit range: 2.0 fails even though
    // its value is whole. The status is matched by case, so "Active" fails.
    for (const auto& b : std::vector<Broken>{{"tokensUsed", 2.0},
                                             {"timeUsedSeconds", "1"},
                                             {"createdAt", json(18446744073709551615ULL)},
                                             {"status", "Active"},
                                             {"status", 1},
                                             {"objective", nullptr},
                                             {"threadId", 4}}) {
        json goal = valid_goal();
        goal[b.key] = b.value;
        EXPECT_EQ(kind_of(goal_note(goal)), kind<Ignored>()) << b.key << " " << b.value;
    }
    json missing = valid_goal();
    // A required member that is absent is refused just like one of the wrong type.
    missing.erase("updatedAt");
    EXPECT_EQ(kind_of(goal_note(missing)), kind<Ignored>());
    // The notification reading of the status tolerates surrounding blanks.
    json padded = valid_goal();
    padded["status"] = " paused ";
    // Blanks around the status are removed before it is matched, but its case is not changed.
    EXPECT_EQ(kind_of(goal_note(padded)), kind<ThreadGoalUpdated>());
    EXPECT_EQ(kind_of(note("thread/goal/updated", {{"threadId", "t"}})), kind<Ignored>());

    // Clearing a goal still needs the thread id, although it needs no goal.
    EXPECT_EQ(kind_of(note("thread/goal/cleared", json::object())), kind<Ignored>());
}

// These two methods give a record even when members are missing or of the wrong type, where most
// others give Ignored. Readers of the records must therefore expect an empty thread id.
TEST(ParseNotification, ThreadRecordsToleratesMissingMembers) {
    EXPECT_EQ(parse_notification(note("thread/started", {{"thread", {{"id", "c"}, {"parentThreadId", "p"}, {"path", "/r"}}}})),
              (CodexAppServerNotification{ThreadStarted{"c", "p", "/r"}}));
    // The required id falls back to empty text, while the optional parent and path fall back to
    // nullopt.
    EXPECT_EQ(parse_notification(note("thread/started", {{"thread", {{"id", 1}, {"parentThreadId", 2}}}})),
              (CodexAppServerNotification{ThreadStarted{"", std::nullopt, std::nullopt}}));
    // Without params the result equals a default record, so the reader copes with a missing thread
    // object too.
    EXPECT_EQ(parse_notification(json{{"method", "thread/started"}}), (CodexAppServerNotification{ThreadStarted{}}));

    struct StatusCase {
        json status;
        CodexAppServerThreadActivityStatus expected;
    };
    using S = CodexAppServerThreadActivityStatus;
    // The status is an object whose type member is matched exactly. "Idle" differs in case and a
    // bare "idle" is not an object, so both end as Unrecognised and the thread's notification is
    // still delivered.
    for (const auto& c : std::vector<StatusCase>{{{{"type", "active"}}, S::Active},
                                                 {{{"type", "idle"}}, S::Idle},
                                                 {{{"type", "notLoaded"}}, S::NotLoaded},
                                                 {{{"type", "systemError"}}, S::SystemError},
                                                 {{{"type", "Idle"}}, S::Unrecognised},
                                                 {"idle", S::Unrecognised}}) {
        EXPECT_EQ(parse_notification(note("thread/status/changed", {{"threadId", "t"}, {"status", c.status}})),
                  (CodexAppServerNotification{ThreadStatusChanged{"t", c.expected}}))
            << c.status;
    }
    EXPECT_EQ(parse_notification(note("thread/status/changed", json::object())),
              (CodexAppServerNotification{ThreadStatusChanged{"", S::Unrecognised}}));
}

// An error report and a turn's end read the error value the same way but differ in the fallback:
// the report fills in a default message, the turn's end leaves the error empty.
TEST(ParseNotification, TurnEndsAndErrors) {
    using types::terminal_failures::CodexAppServerTurnError;
    using types::terminal_failures::CodexAppServerTurnTerminalStatus;
    auto error_of = [](json params) { return parse_notification(note("error", std::move(params))); };
    const json scope = {{"threadId", "t"}, {"turnId", "u"}};

    // With no error and no willRetry, the message is the default one and the retry flag is false,
    // which makes the report terminal.
    EXPECT_EQ(error_of(scope), (CodexAppServerNotification{
                                   ErrorReported{"t", "u", {"Codex App Server returned an error", std::nullopt}, false}}));
    json bare = scope;
    // An error sent as plain text becomes the message itself.
    bare["error"] = "boom";
    bare["willRetry"] = true;
    EXPECT_EQ(error_of(bare), (CodexAppServerNotification{ErrorReported{"t", "u", {"boom", std::nullopt}, true}}));
    json object = scope;
    object["error"] = {{"message", "m"}, {"codex_error_info", "usageLimitExceeded"}};
    // Only the JSON value true means a retry. The text "yes" reads as false, so the error ends the
    // turn.
    object["willRetry"] = "yes";
    EXPECT_EQ(error_of(object),
              (CodexAppServerNotification{ErrorReported{"t", "u", {"m", "usageLimitExceeded"}, false}}));
    json unreadable = scope;
    // A message that is not text makes the error unreadable, and the default message takes its
    // place.
    unreadable["error"] = {{"message", 5}};
    EXPECT_EQ(error_of(unreadable).get_if<ErrorReported>()->error.message, "Codex App Server returned an error");

    // The turn id sits inside the turn object here, not beside the thread id as in the turn-scoped
    // methods.
    auto completed = [](json turn) {
        return parse_notification(note("turn/completed", {{"threadId", "t"}, {"turn", std::move(turn)}}));
    };
    // A known status is expressed by its kind alone, so the text beside it stays empty.
    EXPECT_EQ(completed({{"id", "u"}, {"status", "failed"}, {"error", {{"message", "bad"}}}}),
              (CodexAppServerNotification{TurnCompleted{"t", "u", CodexAppServerTurnTerminalStatus{TerminalStatusKind::Failed, ""},
                                                        CodexAppServerTurnError{"bad", std::nullopt}}}));
    // An unknown status keeps the text as it was sent; a known one would have lost nothing by
    // dropping it.
    EXPECT_EQ(completed({{"id", "u"}, {"status", "Done"}}).get_if<TurnCompleted>()->status,
              (CodexAppServerTurnTerminalStatus{TerminalStatusKind::Other, "Done"}));
    // A status of the wrong type is left out, but the turn still counts as completed. Ignoring the
    // message would hide the turn's end.
    EXPECT_EQ(completed({{"id", "u"}, {"status", 3}}).get_if<TurnCompleted>()->status, std::nullopt);
    // Without the turn's id nobody could be told which turn ended, so a status alone is not
    // enough.
    EXPECT_EQ(kind_of(note("turn/completed", {{"threadId", "t"}, {"turn", {{"status", "failed"}}}})), kind<Ignored>());
    // A turnId beside the thread id does not help: turn/started reads the id from the turn object
    // only.
    EXPECT_EQ(kind_of(note("turn/started", {{"threadId", "t"}, {"turnId", "u"}})), kind<Ignored>());
}

TEST(ParseNotification, RouteKeysTerminalsAndAgentCommunications) {
    using types::terminal_failures::CodexAppServerTurnError;
    // The two reports differ only in the retry flag, so it alone explains the different results
    // below.
    const CodexAppServerNotification error_once{ErrorReported{"t", "u", {"m", std::nullopt}, false}};
    const CodexAppServerNotification error_retried{ErrorReported{"t", "u", {"m", std::nullopt}, true}};
    const CodexAppServerNotification completed{TurnCompleted{"t", "u", std::nullopt, std::nullopt}};
    EXPECT_TRUE(error_once.is_terminal());
    EXPECT_FALSE(error_retried.is_terminal());
    EXPECT_TRUE(completed.is_terminal());
    EXPECT_FALSE((CodexAppServerNotification{TurnActivity{"t", "u"}}).is_terminal());

    EXPECT_EQ(completed.route_key(), (TurnRouteKey{"t", "u"}));
    // Being terminal and having a route are separate questions: a retried error still goes to its
    // turn.
    EXPECT_EQ(error_retried.route_key(), (TurnRouteKey{"t", "u"}));
    // Approval records carry no ids of their own; the key comes from the request they hold. The
    // different values rt and ru show that each id lands in its own place.
    chat::approvals::models::ChatApprovalRequest request;
    request.thread_id = "rt";
    request.turn_id = "ru";
    EXPECT_EQ((CodexAppServerNotification{ApprovalRequested{request}}).route_key(), (TurnRouteKey{"rt", "ru"}));
    EXPECT_EQ((CodexAppServerNotification{ApprovalResolved{request, std::nullopt}}).route_key(), (TurnRouteKey{"rt", "ru"}));
    // A thread id alone is not enough: none of these records names a turn, so none has a key.
    for (const CodexAppServerNotification& unrouted :
         {CodexAppServerNotification{ThreadStarted{"t", std::nullopt, std::nullopt}},
          CodexAppServerNotification{ThreadStatusChanged{"t", CodexAppServerThreadActivityStatus::Idle}},
          CodexAppServerNotification{ThreadGoalCleared{}}, CodexAppServerNotification{Ignored{}}}) {
        EXPECT_FALSE(unrouted.route_key());
    }

    auto item_completed = [](json item) {
        return parse_notification(note("item/completed", {{"threadId", "t"}, {"turnId", "u"}, {"item", std::move(item)},
                                                          {"completedAtMs", 11}}));
    };
    const json communication = {{"type", "interAgentCommunication"}, {"text", "hi"}};
    // The whole item is carried over, including the text and the completion time of 11, so a
    // receiver needs nothing from the original record.
    EXPECT_EQ(item_completed(communication).completed_agent_communication(),
              (CodexAppServerUnroutedAgentCommunication{11, "t", "u", communication}));
    // The type is matched by case, and it must be a member of an object: the same word as a bare
    // string does not count.
    EXPECT_FALSE(item_completed({{"type", "InterAgentCommunication"}}).completed_agent_communication());
    EXPECT_FALSE(item_completed("interAgentCommunication").completed_agent_communication());
    // Only a completed item counts; the same communication in item/started would otherwise be
    // reported twice.
    EXPECT_FALSE(parse_notification(note("item/started", {{"threadId", "t"}, {"turnId", "u"}, {"item", communication}}))
                     .completed_agent_communication());

    // The raw form used by the transport's pending queue.
    EXPECT_TRUE(turn_lifecycle::is_terminal_notification(note("error", {{"threadId", "t"}, {"turnId", "u"}})));
    // The raw check follows the same retry rule as the parsed record. If the two disagreed, a
    // queue could discard an error that ends the turn.
    EXPECT_FALSE(turn_lifecycle::is_terminal_notification(
        note("error", {{"threadId", "t"}, {"turnId", "u"}, {"willRetry", true}})));
}

// The argument is a pointer so that an absent error can be told from a present one. A null pointer
// and a JSON null both give no error at all.
TEST(TurnError, MessageMemberOrTheValueItself) {
    using turn_lifecycle::turn_error;
    using types::terminal_failures::CodexAppServerTurnError;
    const json bare = "plain";
    const json object = {{"message", "m"}, {"codex_error_info", 4}};
    const json not_text = {{"other", "m"}};
    const json null_value;
    EXPECT_EQ(turn_error(&bare), (CodexAppServerTurnError{"plain", std::nullopt}));
    // Error info of the wrong type is left out without spoiling the message that could be read.
    EXPECT_EQ(turn_error(&object), (CodexAppServerTurnError{"m", std::nullopt}));
    // An object without a message gives nothing, even if another member holds text; the text is
    // not searched for elsewhere.
    EXPECT_EQ(turn_error(&not_text), std::nullopt);
    EXPECT_EQ(turn_error(&null_value), std::nullopt);
    EXPECT_EQ(turn_error(nullptr), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::app_server::notifications
