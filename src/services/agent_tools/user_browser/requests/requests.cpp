/*
 * Turns the raw JSON of a call into a checked request or a one-sentence refusal, stopping at the
 * first rule that fails. The parse function reads the action, works on its own copy of the
 * arguments, drops the routing keys, tests the kind of each listed property that is present, then
 * applies the rules of the action. Only after that does it fill in a screenshot mode and hand over
 * the upload paths. The kind tests let null through, so the later steps test types again before
 * they read a value. The route is written separately, into a request that already exists.
 */
#include "services/agent_tools/user_browser/requests/requests.hpp"

#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/tool_calls/arguments.hpp"
#include "services/agent_tools/user_browser/upload/upload.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace tovalo::services::agent_tools::user_browser {

using nlohmann::json;

// Arguments that are not an object are left as they are, since indexing them by key would throw.
// In a parsed request the agent's own values of both keys are already gone, so without a project
// directory in the route the key stays absent.
void UserBrowserToolRequest::add_route(const route::AppToolRoute& route) {
    if (!arguments.is_object()) return;
    arguments["sessionId"] = route.session_id;
    if (route.project_directory) arguments["projectDirectory"] = *route.project_directory;
}

} // namespace tovalo::services::agent_tools::user_browser

namespace tovalo::services::agent_tools::user_browser::requests {

namespace {

using spec::PropertyTag;
using std::string_view;

// kViewportMessage spells this limit out as text, so the two have to change together.
constexpr std::int64_t kMaxViewportSide = 10'000;

std::string joined(std::span<const string_view> values) { return fmt::format("{}", fmt::join(values, ", ")); }

// The comparison is exact, so letter case and surrounding blanks count.
bool contains(std::span<const string_view> values, string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Copies only the views, so the result is valid as long as the strings behind the groups are.
std::vector<string_view> flattened(std::span<const std::span<const string_view>> groups) {
    std::vector<string_view> all;
    for (auto group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
}

// A JSON integer (no fraction or exponent in the text) that fits 64 signed bits.
std::optional<std::int64_t> whole_number(const json& value) {
    // nlohmann reports is_number_integer for unsigned values too, and its parser stores a
    // non-negative integer as unsigned. A parsed -5 is therefore read here and a parsed 5 in the
    // next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Without this test 9223372036854775808, one above the signed maximum, would turn negative
        // in the cast.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    // Floating-point values end here, even 5.0.
    return std::nullopt;
}

// An empty array passes, because all_of holds for an empty range. A null element fails the number
// and string tests, although null is accepted in place of the whole list.
bool all_elements(const json& value, bool (json::*test)() const noexcept) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [&](const json& e) { return (e.*test)(); });
}

// Keys other than the four named ones are refused, so a misspelled optional key is reported and
// not ignored.
bool viewport_ok(const json& value) {
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    for (const auto& [key, _] : value.items()) {
        if (key != "width" && key != "height" && key != "deviceScaleFactor" && key != "mobile") return false;
    }
    // Both sides are required. A width of 10000 passes, while 10001, 0 and 800.0 do not.
    for (const char* side : {"width", "height"}) {
        auto it = value.find(side);
        if (it == value.end()) return false;
        auto n = whole_number(*it);
        if (!n || *n < 1 || *n > kMaxViewportSide) return false;
    }
    if (auto it = value.find("deviceScaleFactor"); it != value.end()) {
        if (!it->is_number()) return false;
        const double scale = it->get<double>();
        // Written as a negated range so that a NaN, which fails both comparisons, is refused as
        // well.
        if (!(scale >= 0 && scale <= 10)) return false;
    }
    if (auto it = value.find("mobile"); it != value.end() && !it->is_boolean()) return false;
    return true;
}

constexpr string_view kViewportMessage =
    "viewport must be null or {width, height} with whole numbers from 1 to 10000, an optional deviceScaleFactor from "
    "0 to 10, and an optional mobile flag.";

// A missing key, a value of another type and a string of blanks all count as not given.
bool non_blank_string(const json& arguments, string_view key) {
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() && !utils::text::is_blank(it->get_ref<const std::string&>());
}

bool is_number_at(const json& arguments, string_view key) {
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_number();
}

// The schemes are matched in lower case only.
bool web_address(string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

constexpr string_view kWebAddressMessage = "url must start with http:// or https://.";

// Runs after the kind tests, and still looks at types because null has passed those: a null
// "checked" is refused here for check. An action without a branch of its own meets only the
// address rule.
std::optional<std::string> check_action(string_view action, const json& args) {
    if (action == "open") {
        auto url = required_string(args, "url");
        if (!url) return url.error();
        if (!web_address(*url)) return std::string(kWebAddressMessage);
        return std::nullopt;
    }
    // Every action that takes an address goes to a web page, never to a local
    // file, a script or a browser page.
    if (auto it = args.find("url"); it != args.end() && it->is_string()) {
        const auto& url = it->get_ref<const std::string&>();
        // An empty url is let through as if it were not given; only open insists on one.
        if (!url.empty() && !web_address(url)) return std::string(kWebAddressMessage);
    }
    if (action == "search") {
        if (auto q = required_string(args, "query"); !q) return q.error();
    } else if (action == "type") {
        if (auto t = required_string(args, "text"); !t) return t.error();
    } else if (action == "check") {
        if (auto missing = require_locator(args, "check")) return missing;
        if (auto it = args.find("checked"); it == args.end() || !it->is_boolean())
            return std::string("checked is required for check.");
    } else if (action == "hover") {
        return require_locator(args, "hover");
    } else if (action == "drag") {
        // The source locator sits at the top level of the arguments and the destination inside
        // "to", so the same locator rule is applied twice with different subjects.
        if (auto missing = require_locator(args, "drag")) return missing;
        auto to = args.find("to");
        if (to == args.end() || !to->is_object())
            return std::string("drag requires to, an object with the destination locator or x/y.");
        return require_locator(*to, "The drag destination to");
    } else if (action == "upload") {
        if (auto missing = require_locator(args, "upload")) return missing;
        auto paths = args.find("filePaths");
        if (paths == args.end() || !paths->is_array()) return std::string("filePaths is required for upload.");
        if (paths->empty()) return std::string("filePaths must include at least one path.");
        // The count is settled here, before the parse function goes on to look up the paths.
        if (paths->size() > upload::kMaxUploadFiles)
            return fmt::format("filePaths cannot include more than {} files.", upload::kMaxUploadFiles);
    } else if (action == "dialog") {
        if (auto it = args.find("accept"); it == args.end() || !it->is_boolean())
            return std::string("accept is required for dialog.");
    } else if (action == "scroll") {
        // A OneOfGroups kind accepts a value from any of its groups, so a navigate direction could
        // get this far and has to be turned away here. A missing or null direction is accepted.
        if (auto it = args.find("direction"); it != args.end() && it->is_string()) {
            if (!contains(spec::scroll_directions(), it->get_ref<const std::string&>()))
                return fmt::format("scroll direction must be one of: {}.", joined(spec::scroll_directions()));
        }
    } else if (action == "navigate") {
        // Unlike scroll, navigate cannot do without a direction, so missing, null and wrong-group
        // values share one refusal.
        auto it = args.find("direction");
        if (it == args.end() || !it->is_string() ||
            !contains(spec::navigate_directions(), it->get_ref<const std::string&>()))
            return fmt::format("navigate requires direction: {}.", joined(spec::navigate_directions()));
    } else if (action == "emulate") {
        // Only the presence of a key counts. A null viewport has to satisfy this rule because it
        // is the request to reset the viewport.
        if (!args.contains("colorScheme") && !args.contains("reducedMotion") && !args.contains("viewport"))
            return std::string("emulate requires colorScheme, reducedMotion, or viewport (null resets the viewport).");
    }
    return std::nullopt;
}

// A mode or a fullPage key that is already present wins, even with the value null or false.
// Otherwise the tests run in order: marks true with a clip of 300 by 200 gives "viewport", the
// same clip without marks gives "clip", and a clipWidth alone gives "fullPage".
void fill_screenshot_mode(json& args) {
    if (args.contains("screenshotMode") || args.contains("fullPage")) return;
    const auto backend = args.find("backend");
    const auto marks = args.find("marks");
    // The boolean test must come before get<bool>, which throws on the null that the kind check
    // accepts.
    const bool viewport = (backend != args.end() && *backend == "visibleTab") || (marks != args.end() && marks->is_boolean() && marks->get<bool>());
    if (viewport) args["screenshotMode"] = "viewport";
    else if (is_number_at(args, "clipWidth") && is_number_at(args, "clipHeight")) args["screenshotMode"] = "clip";
    else args["screenshotMode"] = "fullPage";
}

} // namespace

// Null is refused here like any other non-string, which matters for list elements: they reach this
// test without the null exception of check_kind.
std::optional<std::string> one_of(string_view name, const json& value, std::span<const string_view> allowed) {
    if (value.is_string() && contains(allowed, value.get_ref<const std::string&>())) return std::nullopt;
    return fmt::format("{} must be one of: {}.", name, joined(allowed));
}

// Works together with check_kind, which calls it for a locator and is called back for each field.
// An empty object passes, since this tests only names and kinds; require_locator decides whether a
// target is actually named.
std::optional<std::string> check_locator_object(string_view name, const json& value) {
    if (!value.is_object()) return fmt::format("{} must be an object with a locator or x/y.", name);
    // nlohmann keeps object members sorted by key, so they are visited in sorted order.
    for (const auto& [key, field] : value.items()) {
        if (!contains(spec::locator_fields(), key)) {
            return fmt::format("{} takes only the locator fields {}; {} is not one of them.", name,
                               joined(spec::locator_fields()), key);
        }
        // The lookup is dereferenced unchecked, so each locator field needs a row in the property
        // table. The prefix shows the nesting: for a text field ref inside to, "ref must be a
        // string." becomes "to.ref must be a string."
        if (auto refused = check_kind(*spec::find_property(key), field)) return fmt::format("{}.{}", name, *refused);
    }
    return std::nullopt;
}

// Null is accepted before the kind is looked at, so passing this check does not prove that a value
// has the type of its property.
std::optional<std::string> check_kind(const spec::Property& property, const json& value) {
    if (value.is_null()) return std::nullopt;
    const auto name = property.name;
    const auto& kind = property.kind;
    const auto must_be = [&](bool ok, string_view what) -> std::optional<std::string> {
        if (ok) return std::nullopt;
        return fmt::format("{} must be {}.", name, what);
    };
    switch (kind.tag) {
    case PropertyTag::Boolean: return must_be(value.is_boolean(), "true or false");
    case PropertyTag::Number: return must_be(value.is_number(), "a number");
    case PropertyTag::Text: return must_be(value.is_string(), "a string");
    case PropertyTag::NumberList: return must_be(all_elements(value, &json::is_number), "a list of numbers");
    case PropertyTag::TextList: return must_be(all_elements(value, &json::is_string), "a list of strings");
    case PropertyTag::Integer: {
        auto n = whole_number(value);
        if (n && *n >= kind.minimum && *n <= kind.maximum) return std::nullopt;
        // An open upper end gets its own sentence, so that the huge limit is not shown. A minimum
        // of 1 gives "of 1 or more", and a range of 1 to 3 gives "from 1 to 3".
        if (kind.maximum == spec::kNoMaximum)
            return fmt::format("{} must be a whole number of {} or more.", name, kind.minimum);
        return fmt::format("{} must be a whole number from {} to {}.", name, kind.minimum, kind.maximum);
    }
    case PropertyTag::OneOf: return one_of(name, value, kind.values);
    case PropertyTag::OneOfGroups: {
        // Kept in a named local because one_of reads it through a span; the refusal it returns is
        // a string of its own.
        const auto all = flattened(kind.groups);
        return one_of(name, value, all);
    }
    case PropertyTag::ListOf:
        if (!value.is_array()) return fmt::format("{} must be a list of: {}.", name, joined(kind.values));
        // The first wrong element ends the test, and an empty list passes.
        for (const auto& element : value)
            if (auto refused = one_of(name, element, kind.values)) return refused;
        return std::nullopt;
    case PropertyTag::Locator: return check_locator_object(name, value);
    case PropertyTag::Viewport:
        if (viewport_ok(value)) return std::nullopt;
        return std::string(kViewportMessage);
    }
    return std::nullopt;
}

// One usable field is enough, and a role counts without a name. Coordinates count only as a pair,
// so x without y is refused.
std::optional<std::string> require_locator(const json& arguments, string_view subject) {
    if (arguments.is_object()) {
        for (const char* key : {"ref", "selector", "label", "role", "placeholder", "targetText", "text"})
            if (non_blank_string(arguments, key)) return std::nullopt;
        if (is_number_at(arguments, "x") && is_number_at(arguments, "y")) return std::nullopt;
    }
    return fmt::format("{} requires a ref, selector, label, role/name, placeholder, text, or x/y locator.", subject);
}

// The order of the steps matters: later ones rely on the earlier ones having passed, and the path
// lookup, which can block, comes last.
std::expected<UserBrowserToolRequest, std::string> parse_user_browser_tool_arguments(const json& arguments) {
    auto action_text = required_string(arguments, "action");
    if (!action_text) return std::unexpected(std::move(action_text).error());
    // Blanks around the action are removed before it is compared with the list, and the request
    // carries this trimmed text.
    const std::string action(utils::text::trim(*action_text));
    if (!contains(spec::actions(), action))
        return std::unexpected(fmt::format("Unsupported user browser action: {}.", action));

    // The caller's arguments stay unchanged; the erasures, the screenshot mode and the upload
    // paths all go into this copy.
    json args = arguments;
    for (auto key : kRoutingKeys) args.erase(std::string(key));

    // Follows the table and not the arguments, so with several wrong values the refusal names the
    // one whose row comes first.
    for (const auto& property : spec::properties()) {
        auto it = args.find(property.name);
        if (it == args.end()) continue;
        if (auto refused = check_kind(property, *it)) return std::unexpected(std::move(*refused));
    }
    if (auto refused = check_action(action, args)) return std::unexpected(std::move(*refused));
    if (action == "screenshot") fill_screenshot_mode(args);
    if (auto refused = upload::validate_and_normalize_upload_paths(action, args))
        return std::unexpected(std::move(*refused));
    return UserBrowserToolRequest{action, std::move(args)};
}

} // namespace tovalo::services::agent_tools::user_browser::requests
