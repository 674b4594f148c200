/*
 * Writes a message from one chat session to another as tagged text, and reads such text back into
 * its sender and body. envelope() escapes the session id and title and puts them in the opening
 * tag; incoming_session_message() peels off the header line, the tag, the attributes and the body
 * in that same fixed order, and gives up at the first piece that does not fit. The two must change
 * together, since the reader accepts only the layout that the writer produces.
 */
#include "chat/session_messages/envelope/envelope.hpp"

#include "runtime/chat_agent.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::chat::session_messages::envelope {

namespace {

// Builds the result in one pass and never rescans what it inserted, so replacing "&" with "&amp;"
// ends: "a&b" gives "a&amp;b". from must not be empty, or the search position would never advance.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (auto found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
        out.append(text, at, found - at);
        out.append(to);
        at = found + from.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

std::string unescape(std::string_view value) {
    std::string text(value);
    // The reverse of escape(): "&amp;" last, so that an escaped entity such as
    // "&amp;lt;" comes back as "&lt;" and not as "<".
    replace_every(text, "&quot;", "\"");
    replace_every(text, "&lt;", "<");
    replace_every(text, "&gt;", ">");
    replace_every(text, "&amp;", "&");
    return text;
}

constexpr std::string_view kSessionIdPrefix = " from_session_id=\"";
constexpr std::string_view kTitlePrefix = " from_title=\"";
constexpr std::string_view kAgentPrefix = " from_agent=\"";
constexpr std::string_view kBodyStart = ">\n";
// Must spell the same tag as kClosingTag, which envelope() writes after a newline.
constexpr std::string_view kBodyEnd = "\n</session_message>";

} // namespace

// Makes a value fit between quotes on one line. Control characters, line breaks among them, become
// spaces and do not come back on reading; a two-byte C1 control becomes one space.
std::string escape(std::string_view value) {
    std::string blanked;
    blanked.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7F) {
            blanked += ' ';
        } else if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls, in their two-byte UTF-8 form.
            blanked += ' ';
            ++i;
        } else {
            blanked += value[i];
        }
    }
    // The ampersand goes first; later it would also hit the entities just written and turn
    // "&quot;" into "&amp;quot;".
    replace_every(blanked, "&", "&amp;");
    replace_every(blanked, "\"", "&quot;");
    replace_every(blanked, "<", "&lt;");
    replace_every(blanked, ">", "&gt;");
    return blanked;
}

// The body is trimmed but not escaped, so it reaches the receiver as readable text.
std::string envelope(const SessionMessageOrigin& origin, std::string_view message) {
    return fmt::format("{} {}\n{}{}{}\"{}{}\"{}{}\">\n{}\n{}", kHeader, kInstruction, kOpeningTag, kSessionIdPrefix,
                       escape(origin.sender.session_id), kTitlePrefix, escape(origin.sender.title), kAgentPrefix,
                       runtime::wire_name(origin.sender.agent), utils::text::trim(message), kClosingTag);
}

// Reads one attribute at the very start of text and returns its unescaped value with the view that
// follows the closing quote, where the next attribute must begin. The first quote ends the value,
// which works because escape() leaves none inside. The returned view points into text.
std::optional<std::pair<std::string, std::string_view>> attribute(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    const auto rest = text.substr(prefix.size());
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    return std::pair{unescape(rest.substr(0, quote)), rest.substr(quote + 1)};
}

std::optional<IncomingSessionMessage> incoming_session_message(const std::optional<std::string>& operation_id,
                                                               std::string_view text) {
    // An id with another prefix rules the text out whatever it looks like; without an id the text
    // alone decides.
    if (operation_id && !operation_id->starts_with(kSessionMessageOperationPrefix)) return std::nullopt;
    auto rest = utils::text::trim(text);
    if (!rest.starts_with(kHeader)) return std::nullopt;
    // The rest of the first line (normally the instruction) is not examined.
    const auto line_end = rest.find('\n', kHeader.size());
    if (line_end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(line_end + 1);
    if (!rest.starts_with(kOpeningTag)) return std::nullopt;
    rest.remove_prefix(kOpeningTag.size());

    auto session_id = attribute(rest, kSessionIdPrefix);
    if (!session_id) return std::nullopt;
    auto title = attribute(session_id->second, kTitlePrefix);
    if (!title) return std::nullopt;
    auto agent = attribute(title->second, kAgentPrefix);
    if (!agent) return std::nullopt;

    // Only the end of the text closes the message, so a body that itself holds
    // a closing tag on an inner line still reads whole.
    rest = agent->second;
    // The length check keeps the two markers from sharing a newline. ">\n</session_message>" has
    // 20 characters and passes both other tests, but the markers need 2 + 19 = 21, and the
    // subtraction below would wrap around.
    if (rest.size() < kBodyStart.size() + kBodyEnd.size() || !rest.starts_with(kBodyStart) ||
        !rest.ends_with(kBodyEnd)) {
        return std::nullopt;
    }
    const auto body = rest.substr(kBodyStart.size(), rest.size() - kBodyStart.size() - kBodyEnd.size());

    runtime::ChatAgent sender_agent;
    if (agent->first == "codex") {
        sender_agent = runtime::ChatAgent::Codex;
    } else if (agent->first == "claude") {
        sender_agent = runtime::ChatAgent::Claude;
    } else {
        return std::nullopt;
    }
    // A blank title is accepted; a sender without an id or a message without content is not.
    if (utils::text::is_blank(session_id->first) || utils::text::is_blank(body)) return std::nullopt;
    return IncomingSessionMessage{
        ChatSessionPeer{std::move(session_id->first), std::move(title->first), sender_agent}, std::string(body)};
}

} // namespace tovalo::chat::session_messages::envelope
