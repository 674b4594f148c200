/*
 * Turns byte spans found by the scanner into ranges counted in UTF-16 units, and writes such
 * ranges as JSON. Conversion goes through a per-byte offset table, and a span that does not fit
 * the table ends the program instead of yielding a wrong range.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges {

namespace {

using contracts::writer::embed;

// Children are built with the same `J` as their parent, so with an ordered JSON type the members
// keep this order at every depth.
template <class J>
J build(const ShellEmbeddedCodeRange& range) {
    J out = J::object();
    out["startUtf16"] = range.start_utf16;
    out["endUtf16"] = range.end_utf16;
    out["language"] = recursive::name(range.language);
    J children = J::array();
    for (const auto& child : range.children) children.push_back(build<J>(child));
    out["children"] = std::move(children);
    out["decoded"] = range.decoded ? embed<J>(*range.decoded) : J(nullptr);
    return out;
}

// The start of a character as the table counts characters: offsets 0 and the
// end always; elsewhere exactly the bytes whose table entry is not 0.
bool on_boundary(std::span<const std::size_t> table, std::size_t offset) {
    // Offset 0 needs its own case since its entry is 0 although a character starts there. With a
    // table of {0, 0, 1, 2}, offset 1 is refused while 0, 2 and 3 pass.
    if (offset >= table.size()) return false;
    return offset == 0 || offset + 1 == table.size() || table[offset] != 0;
}

[[noreturn]] void scanner_fault() {
    std::fputs("internal error: entered unreachable code: scanner ranges end at UTF-8 scalar boundaries\n", stderr);
    std::abort();
}

} // namespace

std::vector<ShellEmbeddedCodeRange> ranges_from_spans(std::string_view text, std::span<const std::size_t> utf16_table,
                                                      std::span<const LanguageSpan> spans) {
    // The table has one entry more than the text has bytes, so that a span ending at the end of
    // the text can be looked up.
    if (utf16_table.size() != text.size() + 1) scanner_fault();
    std::vector<ShellEmbeddedCodeRange> out;
    out.reserve(spans.size());
    for (const auto& [span, language] : spans) {
        // The boundary test also refuses offsets beyond the table, which keeps the two lookups
        // below in bounds. An empty span passes; leaving those out is up to the caller.
        if (span.start > span.end || !on_boundary(utf16_table, span.start) || !on_boundary(utf16_table, span.end)) {
            scanner_fault();
        }
        out.push_back({utf16_table[span.start], utf16_table[span.end], language, {}, std::nullopt});
    }
    return out;
}

std::vector<LanguageSpan> with_language(std::span<const ByteSpan> spans, ShellEmbeddedCodeLanguage language) {
    std::vector<LanguageSpan> out;
    out.reserve(spans.size());
    for (const auto& span : spans) out.emplace_back(span, language);
    return out;
}

void shift_ranges(std::vector<ShellEmbeddedCodeRange>& ranges, std::uint64_t by) {
    for (auto& range : ranges) {
        range.start_utf16 += by;
        range.end_utf16 += by;
    }
}

void sort_ranges(std::vector<ShellEmbeddedCodeRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ShellEmbeddedCodeRange& a, const ShellEmbeddedCodeRange& b) { return a.start_utf16 < b.start_utf16; });
}

TOVALO_CHAT_RECORD_WRITERS(ShellEmbeddedCodeRange)
TOVALO_CHAT_ORDERED_WRITER(ShellEmbeddedCodeRange)

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges
