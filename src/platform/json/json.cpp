/*
 * Parses JSON text strictly into nlohmann values, writes it back, and reads typed values out of it
 * with error texts that describe the offending input. Text enters through parse_with, which
 * refuses byte order marks and NUL bytes and then drives StrictSax, whose handlers build the tree
 * and apply the rules on repeated keys, depth and discarded paths. A repeated key may leave a mark
 * in place of its object, and the functions that open objects and variants look for that mark
 * before judging the type. ObjectReader then serves records written as objects or as arrays
 * through the same getters.
 */
#include "platform/json/json.hpp"

#include "error/app_error.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <utility>

namespace tovalo::platform::json {

namespace {

// A repeat mark is a byte string, a kind that no JSON text can produce,
// holding the repeated key under a subtype of its own.
constexpr std::uint64_t kRepeatMarkSubtype = 0x7265'7065'6174; // "repeat"

// Keeps the key byte for byte, so repeated_key_of can give it back unchanged.
Json repeat_mark(std::string_view key) {
    return Json::binary(std::vector<std::uint8_t>(key.begin(), key.end()), kRepeatMarkSubtype);
}

struct Location {
    std::size_t line = 1;
    std::size_t column = 0;
};

// 1-based line and the column of the byte at `position` (the count of bytes
// read on that line), as the error texts quote them.
Location locate(std::string_view text, std::size_t position) {
    Location loc;
    const std::size_t end = std::min(position, text.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++loc.line;
            line_start = i + 1;
        }
    }
    loc.column = end - line_start;
    return loc;
}

// Turns nlohmann's long parse-error text into a short reason.
std::string short_reason(const std::string& what) {
    // "unexpected end of input" contains "expected end of input": test it first.
    if (what.find("unexpected end of input") != std::string::npos) return "EOF while parsing a value";
    if (what.find("expected end of input") != std::string::npos) return "trailing characters";
    std::string reason = what;
    if (reason.starts_with("[json.exception.")) {
        if (auto close = reason.find("] "); close != std::string::npos) reason = reason.substr(close + 2);
    }
    // The first ": " is the one after the position, ahead of any colon inside the echoed token, so
    // this cut has to look from the front.
    if (auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    if (reason.starts_with("number overflow")) return "number out of range";
    // The echoed token can be a whole (possibly huge or ill-formed) string.
    if (auto echo = reason.find("; last read:"); echo != std::string::npos) reason.erase(echo);
    static constexpr std::string_view kPrefix = "syntax error while parsing ";
    if (reason.starts_with(kPrefix)) {
        if (auto dash = reason.find(" - "); dash != std::string::npos) reason = reason.substr(dash + 3);
    }
    return reason;
}

// Builds the value like nlohmann's DOM parser, refusing repeated keys and deep
// nesting. nlohmann's SAX driver keeps its own explicit stack, so a hostile
// document cannot exhaust the call stack before the depth check refuses it.
class StrictSax {
public:
    // The text and both filters are held by view or pointer, so they must outlive the parse.
    StrictSax(std::string_view text, Duplicates duplicates, const DiscardFilter* discard = nullptr,
              const PathFilter* last_wins_in = nullptr)
        : text_(text), duplicates_(duplicates), discard_(discard), last_wins_in_(last_wins_in) {}

    // A handler returns true to go on. Returning false makes nlohmann stop at once, and error_
    // then holds the reason.
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
    // The number's source spelling is dropped; only the double is kept.
    bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
    bool string(Json::string_t& v) { return add(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key) {
        // Keys inside a discarded container are not recorded, so repeats in there go unnoticed.
        if (skip_depth_ > 0) return true;
        auto& members = stack_.back()->get_ref<Json::object_t&>();
        // The member starts as a null placeholder that put() fills when the value arrives. If the
        // key exists already, emplace changes nothing and `it` points at the earlier member.
        auto [it, inserted] = members.emplace(key, nullptr);
        if (!inserted) {
            const bool at_root = stack_.size() == 1;
            // The later value wins if the mode says so everywhere, if the mode says so for the
            // root and this is the root, or if the filter accepts path_. At this point path_ leads
            // to the object itself, not to the member.
            const bool last_wins = duplicates_ == Duplicates::LastWins ||
                                   ((duplicates_ == Duplicates::LastWinsAtRoot ||
                                     duplicates_ == Duplicates::MarkRepeats) && at_root) ||
                                   (last_wins_in_ && (*last_wins_in_)(path_));
            // Tested before the refusal, since last_wins may be false here and a marked repeat
            // must not end the parse. Only the first repeated key is remembered:
            // {"x":{"a":1,"a":2,"b":3,"b":4}} marks x with "a".
            if (duplicates_ == Duplicates::MarkRepeats && !at_root) {
                // The object is read to its end and then replaced by the mark.
                if (!repeats_.back()) repeats_.back() = it->first;
            } else if (!last_wins) {
                error_ = fmt::format("duplicate field `{}`", error::cap_input(key));
                return false;
            }
            it->second = nullptr;
        }
        slot_ = &it->second;
        // A view of the key stored in the object, not of the parser's argument, which does not
        // last beyond this call.
        slot_key_ = it->first;
        return true;
    }

    // Called for faults that nlohmann finds itself. When one of the handlers above refuses,
    // nlohmann stops without coming here, so the handler's own text in error_ survives.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        const auto loc = locate(text_, position);
        error_ = fmt::format("{} at line {} column {}", short_reason(ex.what()), loc.line, loc.column);
        return false;
    }

    // Moves the tree out, so it is good for one call after a successful parse.
    Json take() { return std::move(root_); }
    const std::optional<std::string>& error() const { return error_; }

private:
    bool add(Json value) {
        if (skip_depth_ > 0) return true;
        // A discarded value leaves a placeholder of type discarded instead of vanishing. The
        // elements after it in an array therefore keep the index they have in the text.
        if (discard_ && discarded_here()) value = Json(Json::value_t::discarded);
        put(std::move(value));
        return true;
    }

    // The step from the innermost open container to the value about to be added.
    std::optional<PathStep> next_step() const {
        // The root has no parent and so no step: the filter sees it as the empty path.
        if (stack_.empty()) return std::nullopt;
        const Json* parent = stack_.back();
        // The value is not in the array yet, so the current size is its index: after two elements
        // the next one is step 2.
        if (parent->is_array()) return PathStep{parent->size(), {}};
        return PathStep{std::nullopt, slot_key_};
    }

    bool discarded_here() {
        const auto step = next_step();
        // The path is extended just for the question and restored afterwards, because path_ has to
        // name the innermost kept container again.
        if (step) path_.push_back(*step);
        const bool discard = (*discard_)(path_);
        if (step) path_.pop_back();
        return discard;
    }

    // Returns where the value now lives, which open() pushes as the new innermost container. An
    // array's elements may move when it grows, but a parent does not grow while its child is open,
    // so the pointers on the stack stay valid.
    Json* put(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json* parent = stack_.back();
        if (parent->is_array()) {
            auto& elements = parent->get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(Json container) {
        // Skipped levels count as well, so discarding a container does not let its contents nest
        // deeper. Exactly kMaxDepth containers may be open; the next one is refused.
        if (stack_.size() + skip_depth_ >= static_cast<std::size_t>(kMaxDepth)) {
            error_ = "recursion limit exceeded";
            return false;
        }
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        // The container is replaced by one placeholder, and from here on open() and close() merely
        // count levels until skip_depth_ is back at 0.
        if (discard_) {
            if (discarded_here()) {
                put(Json(Json::value_t::discarded));
                skip_depth_ = 1;
                return true;
            }
        }
        // The step is taken before put(), which would raise an array parent's size and make the
        // index one too high, and before the push, after which the new container would pass for
        // the parent.
        if (tracks_path()) {
            if (auto step = next_step()) path_.push_back(*step);
        }
        stack_.push_back(put(std::move(container)));
        repeats_.emplace_back();
        return true;
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // stack_.back() points at the object's place inside its parent, so the assignment swaps
        // the whole object for the mark. It has to happen before the pops. Arrays never have a
        // repeat recorded, since key() is called for objects.
        if (repeats_.back()) *stack_.back() = repeat_mark(*repeats_.back());
        repeats_.pop_back();
        stack_.pop_back();
        // The root has no step, so the path is one shorter than the stack.
        if (tracks_path() && !path_.empty()) path_.pop_back();
        return true;
    }

    // The path costs work per container, so it is kept only when a filter will look at it.
    bool tracks_path() const { return discard_ != nullptr || last_wins_in_ != nullptr; }

    std::string_view text_;
    Duplicates duplicates_;
    Json root_;
    // The open containers, outermost first, as pointers into the tree below root_.
    std::vector<Json*> stack_;
    // Per open container: the first key it repeated (MarkRepeats only).
    std::vector<std::optional<std::string>> repeats_;
    // Where the next member value of the innermost object goes. Each key() sets it anew, so what
    // it holds after a nested object closes does not matter.
    Json* slot_ = nullptr;
    std::optional<std::string> error_;
    // Discarding: the filter, the path of the innermost kept container, and how
    // deep the parser is inside a discarded container (0: not inside one).
    const DiscardFilter* discard_ = nullptr;
    // The objects in which a repeated key keeps the later value; the path is tracked for it too.
    const PathFilter* last_wins_in_ = nullptr;
    std::string_view slot_key_;
    std::vector<PathStep> path_;
    std::size_t skip_depth_ = 0;
};

std::string format_float(double d) {
    std::string text = fmt::format("{}", d);
    // A whole double prints without a point, so 3.0 comes out as "3" and gets ".0" to tell it from
    // an integer. Texts with a point, an exponent or letters, such as "1.5" or "1e+30", stay as
    // they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

// Three names a, b and c give "expected one of `a`, `b`, `c`"; the shorter lists have wordings of
// their own.
std::string name_list(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    std::string list = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += ", ";
        list += fmt::format("`{}`", names[i]);
    }
    return list;
}

Result<Json> parse_with(std::string_view text, Duplicates duplicates, const DiscardFilter* discard,
                        const PathFilter* last_wins_in = nullptr) {
    // nlohmann skips a leading byte order mark; JSON texts exchanged here carry none.
    if (text.starts_with("\xEF\xBB\xBF")) return Err(AppError::json_error("expected value at line 1 column 1"));
    // nlohmann's lexer takes a NUL byte for the end of the input and would
    // ignore whatever follows it; a raw NUL is never valid JSON.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // The part before the NUL is parsed on its own to see which fault comes first. It holds no
        // NUL, so this recurses just once.
        auto before = parse_with(text.substr(0, nul), duplicates, discard, last_wins_in);
        const auto loc = locate(text, nul + 1);
        if (before) return Err(AppError::json_error(fmt::format("trailing characters at line {} column {}", loc.line, loc.column)));
        // An error where the text before the NUL runs out is the NUL's fault.
        const auto end = locate(text, nul);
        // An error that does not end at the prefix's last position, or that has no position, such
        // as the depth limit, came earlier and is returned unchanged. For "[1," and a NUL, the
        // prefix fails at its end, column 3, so the NUL is reported at column 4.
        if (!before.error().detail().ends_with(fmt::format(" at line {} column {}", end.line, end.column))) return before;
        return Err(AppError::json_error(fmt::format("unexpected NUL byte at line {} column {}", loc.line, loc.column)));
    }
    try {
        StrictSax sax(text, duplicates, discard, last_wins_in);
        const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
        if (!ok || sax.error()) {
            return Err(AppError::json_error(sax.error().value_or("invalid JSON")));
        }
        return sax.take();
    } catch (const std::exception& e) {
        // Covers what is thrown rather than reported through the handlers, such as a failed
        // allocation; callers see an ordinary error.
        return Err(AppError::json_error(e.what()));
    }
}

} // namespace

Result<Json> parse(std::string_view text, Duplicates duplicates) { return parse_with(text, duplicates, nullptr); }

Result<Json> parse_discarding(std::string_view text, const DiscardFilter& discard, Duplicates duplicates) {
    return parse_with(text, duplicates, &discard);
}

// Repeats are refused except in objects whose own path the filter accepts. There {"a":1,"a":2}
// reads as 2 for a.
Result<Json> parse_last_wins_in(std::string_view text, const PathFilter& last_wins_in) {
    return parse_with(text, Duplicates::Refuse, nullptr, &last_wins_in);
}

std::optional<std::string> repeated_key_of(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    // The subtype tells a mark from other binary values that a caller may have put into a Json.
    if (!bytes.has_subtype() || bytes.subtype() != kRepeatMarkSubtype) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

std::optional<std::pair<std::size_t, std::size_t>> error_position(const AppError& error) {
    static constexpr std::string_view kLine = " at line ";
    static constexpr std::string_view kColumn = " column ";
    const std::string_view detail = error.detail();
    // Searched from the back, because the position comes last and the reason before it may contain
    // similar words.
    const auto at = detail.rfind(kLine);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = detail.substr(at + kLine.size());
    const auto column_at = rest.find(kColumn);
    if (column_at == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<std::size_t> {
        // Everything after " column " has to be digits, so a text that goes on after the number
        // does not count as a position.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::size_t n = 0;
        for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
        return n;
    };
    const auto line = number(rest.substr(0, column_at));
    const auto column = number(rest.substr(column_at + kColumn.size()));
    if (!line || !column) return std::nullopt;
    return std::pair{*line, *column};
}

// Indent -1 writes one compact line, and non-ASCII characters stay as UTF-8. Ill-formed UTF-8
// becomes the replacement character; nlohmann's default handler would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::string: return "string " + error::quote_input(value.get_ref<const std::string&>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(value.get<double>()));
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        case Json::value_t::binary:
            // A mark is described as the map it stands for, so the reader of the error never hears
            // of a byte array that the text did not contain.
            if (auto key = repeated_key_of(value)) return fmt::format("map with duplicate field `{}`", error::cap_input(*key));
            return "byte array";
        case Json::value_t::discarded: return "value";
    }
    return "value";
}

AppError missing_field(std::string_view key) {
    return AppError::json_error(fmt::format("missing field `{}`", key));
}

// For a value of the wrong kind, while invalid_value is for the right kind out of range. read_u32
// reports `true` through this one and -1 as "invalid value: integer `-1`, expected u32".
AppError invalid_type(const Json& got, std::string_view expected) {
    return AppError::json_error(fmt::format("invalid type: {}, expected {}", describe(got), expected));
}

AppError unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
    // The list's backing array lives until the call is over, and the message is complete by then,
    // so passing a span on is enough.
    return unknown_variant(got, std::span<const std::string_view>(expected.begin(), expected.size()));
}

AppError unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
    return AppError::json_error(fmt::format("unknown variant `{}`, {}", error::cap_input(got), name_list(expected)));
}

AppError invalid_value(const Json& got, std::string_view expected) {
    return AppError::json_error(fmt::format("invalid value: {}, expected {}", describe(got), expected));
}

AppError invalid_length(std::size_t got, std::string_view expected) {
    return AppError::json_error(fmt::format("invalid length {}, expected {}", got, expected));
}

AppError duplicate_field(std::string_view key) {
    return AppError::json_error(fmt::format("duplicate field `{}`", error::cap_input(key)));
}

AppError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    // name_list words its empty case for variants, so a type without fields is handled here first.
    const std::string list = expected.empty() ? std::string("there are no fields") : name_list(expected);
    return AppError::json_error(fmt::format("unknown field `{}`, {}", error::cap_input(key), list));
}

// Accepts the bare name or an object whose single member is the name with a null value. With the
// names a and b, both "b" and {"b":null} give index 1.
Result<std::size_t> read_variant(const Json& v, std::span<const std::string_view> names) {
    // A marked object is a binary value, so without this test it would be reported as a type error
    // instead of a duplicate field.
    if (auto key = repeated_key_of(v)) return Err(duplicate_field(*key));
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = &v.begin().key();
    } else {
        return Err(invalid_type(v, "a variant name"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name) return i;
    }
    return Err(unknown_variant(*name, names));
}

// Finds the tag, looks it up among the variants, and opens the whole value as a record of that
// variant's fields. The tag is a member of the object form and the first element of the array
// form.
Result<Tagged> open_tagged(const Json& value, std::string_view type_name, std::string_view tag,
                           std::span<const std::string_view> variants,
                           std::span<const std::span<const std::string_view>> fields) {
    if (auto key = repeated_key_of(value)) return Err(duplicate_field(*key));
    const Json* tag_value = nullptr;
    if (value.is_array()) {
        if (value.empty()) return Err(invalid_length(0, fmt::format("{} with its tag first", type_name)));
        tag_value = &value.front();
    } else if (value.is_object()) {
        auto it = value.find(tag);
        if (it == value.end()) return Err(missing_field(tag));
        tag_value = &*it;
    } else {
        return Err(invalid_type(value, type_name));
    }
    if (!tag_value->is_string()) return Err(invalid_type(*tag_value, "a variant name"));
    const auto& name = tag_value->get_ref<const std::string&>();
    // variants and fields run in parallel. The array is opened with its tag still in it, so a
    // variant's field list has to name the tag first: ["circle", 2] needs two names there.
    for (std::size_t i = 0; i < variants.size() && i < fields.size(); ++i) {
        if (variants[i] != name) continue;
        auto members = ObjectReader::open_record(value, type_name, fields[i]);
        if (!members) return Err(std::move(members).error());
        return Tagged{i, *members};
    }
    return Err(unknown_variant(name, variants));
}

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return Err(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

// nlohmann's is_number_integer() is also true for unsigned values, so the
// unsigned case is tested first everywhere below.
Result<std::int64_t> read_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // nlohmann stores non-negative literals as unsigned, so the upper bound is checked here:
        // 9223372036854775807 passes and 9223372036854775808 is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Err(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return Err(invalid_type(v, "i64"));
}

Result<std::uint64_t> read_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // Parsed text reaches this branch only with a leading minus, so in practice it refuses
        // negatives; "-0" still reads as 0.
        if (i < 0) return Err(invalid_value(v, "u64"));
        return static_cast<std::uint64_t>(i);
    }
    return Err(invalid_type(v, "u64"));
}

Result<std::uint32_t> read_u32(const Json& v) {
    // Floats are the wrong type even when whole: 5.0 is refused as u32.
    if (!v.is_number_integer()) return Err(invalid_type(v, "u32"));
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max()) return Err(invalid_value(v, "u32"));
        return static_cast<std::uint32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return Err(invalid_value(v, "u32"));
    }
    return static_cast<std::uint32_t>(i);
}

Result<std::int32_t> read_i32(const Json& v) {
    if (!v.is_number_integer()) return Err(invalid_type(v, "i32"));
    if (v.is_number_unsigned()) {
        // Compared as unsigned 64-bit before narrowing; casting first could turn 4294967297 into 1
        // and let it pass.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return Err(invalid_value(v, "i32"));
        }
        return static_cast<std::int32_t>(v.get<std::uint64_t>());
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
        return Err(invalid_value(v, "i32"));
    }
    return static_cast<std::int32_t>(i);
}

// Integers are accepted as well. Above 2^53 they may be rounded to the nearest double.
Result<double> read_f64(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return Err(invalid_type(v, "f64"));
}

Result<ObjectReader> ObjectReader::open(const Json& value, std::string_view type_name) {
    if (auto key = repeated_key_of(value)) return Err(duplicate_field(*key));
    if (!value.is_object()) return Err(invalid_type(value, type_name));
    // The reader points at the value, which therefore has to outlive it.
    return ObjectReader(&value);
}

Result<ObjectReader> ObjectReader::open_record(const Json& value, std::string_view type_name,
                                               std::span<const std::string_view> fields) {
    // In this form each field is required when the record is an array.
    return open_record(value, type_name, fields, fields.size());
}

// An array stands for the record by position, and fields after min_fields may be left off its end.
// With three fields and min_fields 2, one element fails as "expected T with 2 to 3 elements" for a
// type named T.
Result<ObjectReader> ObjectReader::open_record(const Json& value, std::string_view type_name,
                                               std::span<const std::string_view> fields, std::size_t min_fields) {
    // Everything but an array goes to open(), which reports marks and wrong types. Missing members
    // of an object are not noticed here but when they are asked for.
    if (!value.is_array()) return open(value, type_name);
    const std::size_t count = value.size();
    if (count < min_fields || count > fields.size()) {
        const std::string expected = min_fields == fields.size()
                                         ? fmt::format("{} element{}", fields.size(), fields.size() == 1 ? "" : "s")
                                         : fmt::format("{} to {} elements", min_fields, fields.size());
        return Err(invalid_length(count, fmt::format("{} with {}", type_name, expected)));
    }
    return ObjectReader(&value, fields);
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

const Json* ObjectReader::find(std::string_view key) const {
    if (value_->is_array()) {
        const auto& elements = value_->get_ref<const Json::array_t&>();
        // The i-th name belongs to the i-th element. Stopping at the shorter list makes fields
        // left off the end count as absent.
        for (std::size_t i = 0; i < fields_.size() && i < elements.size(); ++i) {
            if (fields_[i] == key) return &elements[i];
        }
        return nullptr;
    }
    const auto& members = value_->get_ref<const Json::object_t&>();
    auto it = members.find(key);
    // A member that is present but null gives a pointer to that null, so callers can tell it from
    // an absent one.
    return it == members.end() ? nullptr : &it->second;
}

Result<void> ObjectReader::refuse_unknown(std::span<const std::string_view> known) const {
    // An array has no names to check, and open_record has already limited its length.
    if (!value_->is_object()) return {};
    for (const auto& [key, member] : value_->items()) {
        (void)member;
        bool found = false;
        for (auto name : known) found = found || name == key;
        if (!found) return Err(unknown_field(key, known));
    }
    return {};
}

// Tests for presence alone: an explicit null passes, and the typed reader then reports it as a
// wrong type, not as a missing field.
Result<const Json*> ObjectReader::required(std::string_view key) const {
    const Json* member = find(key);
    if (!member) return Err(missing_field(key));
    return member;
}

namespace {

// The lookup error is returned as it is; otherwise the result is whatever `read` makes of the
// member.
template <class F>
auto read_required(const ObjectReader& reader, std::string_view key, F&& read)
    -> decltype(read(std::declval<const Json&>())) {
    const Json* member = TRY(reader.required(key));
    return read(*member);
}

template <class F>
auto read_optional(const ObjectReader& reader, std::string_view key, F&& read)
    -> Result<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>> {
    const Json* member = reader.find(key);
    // Absent and null both mean no value, but a present value of the wrong type is still an error:
    // for optional_u32, null gives nullopt and "x" fails.
    if (!member || member->is_null()) return std::nullopt;
    return TRY(read(*member));
}

} // namespace

Result<std::string> ObjectReader::string(std::string_view key) const { return read_required(*this, key, read_string); }
Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
    return read_optional(*this, key, read_string);
}
Result<bool> ObjectReader::boolean(std::string_view key) const { return read_required(*this, key, read_bool); }
Result<std::optional<bool>> ObjectReader::optional_boolean(std::string_view key) const {
    return read_optional(*this, key, read_bool);
}
Result<std::int64_t> ObjectReader::i64(std::string_view key) const { return read_required(*this, key, read_i64); }
Result<std::optional<std::int64_t>> ObjectReader::optional_i64(std::string_view key) const {
    return read_optional(*this, key, read_i64);
}
Result<std::uint64_t> ObjectReader::u64(std::string_view key) const { return read_required(*this, key, read_u64); }
Result<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key) const {
    return read_optional(*this, key, read_u64);
}
Result<std::uint32_t> ObjectReader::u32(std::string_view key) const { return read_required(*this, key, read_u32); }
Result<std::optional<std::uint32_t>> ObjectReader::optional_u32(std::string_view key) const {
    return read_optional(*this, key, read_u32);
}
Result<double> ObjectReader::f64(std::string_view key) const { return read_required(*this, key, read_f64); }
Result<std::optional<double>> ObjectReader::optional_f64(std::string_view key) const {
    return read_optional(*this, key, read_f64);
}
// The array itself is required, so an absent key is an error and not an empty list.
Result<std::vector<std::string>> ObjectReader::string_array(std::string_view key) const {
    const Json* member = TRY(required(key));
    return read_array(*member, read_string);
}

} // namespace tovalo::platform::json
