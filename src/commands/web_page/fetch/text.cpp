/*
 * Decides whether a body is text and which encoding reads it. Each source of an encoding yields
 * nothing when it has no answer, which passes the question to the next, and a byte order mark
 * overrides whichever one won. A declared encoding is binding, so malformed text under it is an
 * error, while an undeclared body gets a second attempt.
 */
#include "commands/web_page/fetch/text.hpp"

#include "platform/text/ascii.hpp"
#include "platform/text/web_encoding.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>

namespace tovalo::commands::web_page::fetch::text {

namespace {

constexpr std::size_t kSampleBytes = 4096;

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// Known image and RIFF signatures decide at once; otherwise more than 2% control bytes in the
// sample does. Tab, line feed and carriage return are not counted. In a full sample of 4096 bytes,
// 81 control bytes still pass and 82 do not. The caller has already returned for an empty body, so
// the divisor is not zero.
bool looks_binary(std::string_view bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n") || starts_with(bytes, "\xFF\xD8\xFF") || starts_with(bytes, "GIF87a") ||
        starts_with(bytes, "GIF89a") || starts_with(bytes, "RIFF")) {
        return true;
    }
    const auto sample = bytes.substr(0, kSampleBytes);
    const auto controls = std::count_if(sample.begin(), sample.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b <= 8 || b == 11 || b == 12 || (b >= 14 && b <= 31);
    });
    return static_cast<float>(controls) / static_cast<float>(sample.size()) > 0.02f;
}

// Walks the pieces between semicolons. In text/html; charset="UTF-8" the first piece has no equals
// sign and is skipped, and the second yields UTF-8 once its quotes are stripped.
std::optional<std::string_view> encoding_from_header(std::string_view content_type) {
    std::size_t start = 0;
    while (start <= content_type.size()) {
        auto end = content_type.find(';', start);
        if (end == std::string_view::npos) end = content_type.size();
        const auto piece = content_type.substr(start, end - start);
        // Advanced before the continue statements, so a skipped piece cannot be visited again.
        // After the last piece it lies past the end and stops the loop.
        start = end + 1;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (!platform::text::ascii_iequals(utils::text::trim(piece.substr(0, eq)), "charset")) continue;
        auto value = utils::text::trim(piece.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
        while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
        // The first charset parameter decides, even when its label is unknown.
        return platform::text::encoding_for_label(value);
    }
    return std::nullopt;
}

bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Looks for the first "charset" anywhere in the sample, without parsing the HTML. For <meta
// charset="utf-8"> it skips the equals sign and quote, then takes label characters up to the
// closing quote.
std::optional<std::string_view> encoding_from_page(std::string_view bytes) {
    std::string sample(bytes.substr(0, kSampleBytes));
    for (char& c : sample) {
        const auto b = static_cast<unsigned char>(c);
        // Each byte outside ASCII becomes one space, so it cannot become part of a label.
        if (b >= 0x80) c = ' ';
        else c = platform::text::ascii_lower(c);
    }
    auto at = sample.find("charset");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 7;
    while (i < sample.size() && !alnum(sample[i])) ++i;
    std::size_t end = i;
    while (end < sample.size() && label_char(sample[end])) ++end;
    if (end == i) return std::nullopt;
    return platform::text::encoding_for_label(std::string_view(sample).substr(i, end - i));
}

// A byte order mark overrides any encoding: the encoding and the bytes after it.
std::pair<std::string_view, std::string_view> apply_bom(std::string_view encoding, std::string_view bytes) {
    if (bytes.size() >= 3 && starts_with(bytes, "\xEF\xBB\xBF")) return {"utf-8", bytes.substr(3)};
    // No size test is needed: a shorter body gives a shorter prefix, which cannot be equal.
    if (starts_with(bytes, "\xFF\xFE")) return {"utf-16le", bytes.substr(2)};
    if (starts_with(bytes, "\xFE\xFF")) return {"utf-16be", bytes.substr(2)};
    return {encoding, bytes};
}

} // namespace

Result<std::string> decode_web_page_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.empty()) return std::string();
    if (looks_binary(bytes)) return Err(AppError::invalid_response("Page response is not readable text."));
    std::optional<std::string_view> declared;
    if (content_type) declared = encoding_from_header(*content_type);
    if (!declared) declared = encoding_from_page(bytes);
    if (declared) {
        const auto [encoding, body] = apply_bom(*declared, bytes);
        auto decoded = platform::text::decode_with_encoding(encoding, body);
        if (decoded.malformed) {
            return Err(AppError::invalid_response("Page is not valid text for its declared character encoding."));
        }
        return std::move(decoded.text);
    }
    const auto [encoding, body] = apply_bom("utf-8", bytes);
    auto decoded = platform::text::decode_with_encoding(encoding, body);
    if (!decoded.malformed) return std::move(decoded.text);
    // A byte order mark wins here as well, so a marked body keeps its marked encoding instead of
    // windows-1252. The malformed flag is not consulted on this last attempt.
    const auto [fallback, fallback_body] = apply_bom("windows-1252", bytes);
    return std::move(platform::text::decode_with_encoding(fallback, fallback_body).text);
}

} // namespace tovalo::commands::web_page::fetch::text
