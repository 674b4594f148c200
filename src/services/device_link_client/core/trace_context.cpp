/*
 * Parses, checks and formats the two trace headers and links them to spans. Incoming text flows
 * through extract_remote_parent, which checks the tracestate and then the traceparent, and
 * set_remote_parent hands the result to the span. Outgoing text comes from inject_span, which
 * formats the span's own context. The helpers work on views into the caller's strings and keep no
 * state.
 */
#include "services/device_link_client/core/trace_context.hpp"

#include "utils/text/unicode.hpp"

#include <algorithm>
#include <vector>

namespace tovalo::services::device_link_client::core::trace_context {

namespace {

constexpr std::size_t kMaxTracestateBytes = 512;
constexpr std::size_t kMaxTracestateMembers = 32;
constexpr std::size_t kMaxValueChars = 256;

// Upper-case digits give -1 as well, which makes read_hex refuse them.
int lower_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Needs exactly two digits per byte: "4b" becomes 4 * 16 + 11 = 75. On failure `out` may be partly
// written, so callers must discard it.
template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != N * 2) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = lower_hex(text[2 * i]);
        const int lo = lower_hex(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

template <std::size_t N>
void write_hex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool key_char(char c) { return lower_or_digit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// `digit_first` lets the part start with a digit; the characters after the first follow the same
// set either way. The empty test must come first, since front() needs a character.
bool key_part(std::string_view part, std::size_t max, bool digit_first) {
    if (part.empty() || part.size() > max) return false;
    const char first = part.front();
    if (!((first >= 'a' && first <= 'z') || (digit_first && first >= '0' && first <= '9'))) return false;
    return std::all_of(part.begin() + 1, part.end(), key_char);
}

// Range tests refuse control characters and non-ASCII bytes whether char is signed or not. An
// empty value is accepted, and back() is reached only when there is a last character.
bool valid_value(std::string_view value) {
    if (value.size() > kMaxValueChars) return false;
    for (char c : value) {
        if (c < 0x20 || c > 0x7E || c == ',' || c == '=') return false;
    }
    return value.empty() || value.back() != ' ';
}

} // namespace

bool is_valid(const SpanContext& context) { return !all_zero(context.trace_id) && !all_zero(context.span_id); }

std::optional<SpanContext> parse_traceparent(std::string_view text) {
    // 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters make up the four fields; this minimum keeps the
    // fixed offsets below in bounds.
    if (text.size() < 55) return std::nullopt;
    std::array<std::uint8_t, 1> version{};
    if (!read_hex(text.substr(0, 2), version) || version[0] == 0xFF) return std::nullopt;
    // Version 00 must end at 55 characters. For version 01, 55 are enough, and a longer text needs
    // a hyphen at index 55; what follows it is not examined.
    if (version[0] == 0 ? text.size() != 55 : text.size() > 55 && text[55] != '-') return std::nullopt;
    if (text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
    SpanContext context;
    std::array<std::uint8_t, 1> flags{};
    if (!read_hex(text.substr(3, 32), context.trace_id) || !read_hex(text.substr(36, 16), context.span_id) ||
        !read_hex(text.substr(53, 2), flags)) {
        return std::nullopt;
    }
    context.flags = flags[0];
    if (!is_valid(context)) return std::nullopt;
    return context;
}

// Writes version 00 whatever version the context was parsed from, and does not check the ids;
// inject_span does that before calling.
std::string format_traceparent(const SpanContext& context) {
    std::string out = "00-";
    write_hex(out, context.trace_id);
    out.push_back('-');
    write_hex(out, context.span_id);
    out.push_back('-');
    write_hex(out, std::array<std::uint8_t, 1>{context.flags});
    return out;
}

bool valid_tracestate_key(std::string_view key) {
    if (key.empty() || key.size() > 256) return false;
    const auto at = key.find('@');
    // Without "@" the key must start with a letter: "1ab" is refused, while "1ab@sys" passes
    // because the part before "@" may start with a digit.
    if (at == std::string_view::npos) return key_part(key, 256, false);
    // A second "@" is refused here; 241 + 1 + 14 = 256 matches the overall limit above.
    if (key.find('@', at + 1) != std::string_view::npos) return false;
    return key_part(key.substr(0, at), 241, true) && key_part(key.substr(at + 1), 14, false);
}

std::optional<std::string_view> normalized_tracestate_member(std::string_view piece, std::size_t index,
                                                             std::size_t last) {
    if (index == 0) {
        if (piece.empty() || space_or_tab(piece.front())) return std::nullopt;
    } else {
        while (!piece.empty() && space_or_tab(piece.front())) piece.remove_prefix(1);
    }
    // The last piece keeps its trailing blanks, and valid_value then refuses them: "a=1 ,b=2" is
    // valid, "a=1,b=2 " is not.
    if (index != last) {
        while (!piece.empty() && space_or_tab(piece.back())) piece.remove_suffix(1);
    }
    if (piece.empty()) return std::nullopt;
    return piece;
}

bool valid_tracestate(std::string_view tracestate) {
    if (tracestate.size() > kMaxTracestateBytes) return false;
    std::vector<std::string_view> pieces;
    // Yields one piece more than there are commas, so "a=1," gives a second, empty piece, which is
    // refused below.
    for (std::size_t start = 0;;) {
        const auto comma = tracestate.find(',', start);
        pieces.push_back(tracestate.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (pieces.size() > kMaxTracestateMembers) return false;
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto member = normalized_tracestate_member(pieces[i], i, pieces.size() - 1);
        if (!member) return false;
        // Splits at the first "="; a further one lands in the value and is refused there.
        const auto equals = member->find('=');
        if (equals == std::string_view::npos) return false;
        const auto key = member->substr(0, equals);
        if (!valid_tracestate_key(key) || !valid_value(member->substr(equals + 1))) return false;
        // Keys are compared after the blanks around the members are gone, so "a=1, a=2" counts as
        // a repeat.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
        keys.push_back(key);
    }
    return true;
}

std::optional<RemoteParent> extract_remote_parent(const std::optional<std::string>& traceparent,
                                                  const std::optional<std::string>& tracestate) {
    if (!traceparent) return std::nullopt;
    RemoteParent parent;
    // A blank tracestate is treated as absent; valid_tracestate would refuse it and cost the
    // request its parent.
    if (tracestate && !utils::text::trim(*tracestate).empty()) {
        if (!valid_tracestate(*tracestate)) return std::nullopt;
        parent.tracestate = *tracestate;
    }
    const auto context = parse_traceparent(*traceparent);
    if (!context) return std::nullopt;
    parent.context = *context;
    return parent;
}

bool set_remote_parent(runtime::Span& span, const std::optional<std::string>& traceparent,
                       const std::optional<std::string>& tracestate) {
    auto parent = extract_remote_parent(traceparent, tracestate);
    if (!parent) return false;
    // An absent tracestate reaches the span as an empty string.
    return span.set_remote_parent(parent->context, parent->tracestate.value_or(std::string()));
}

InjectedContext inject_span(const runtime::Span& span) {
    const auto context = span.context();
    // Returns before the trace state is read, so a tracestate never goes out without a
    // traceparent.
    if (!is_valid(context)) return {};
    InjectedContext injected;
    injected.traceparent = format_traceparent(context);
    if (auto state = span.trace_state(); !state.empty()) injected.tracestate = std::move(state);
    return injected;
}

} // namespace tovalo::services::device_link_client::core::trace_context
