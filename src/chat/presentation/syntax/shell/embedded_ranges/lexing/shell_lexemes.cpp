#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"

#include "utils/text/unicode.hpp"

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing {

std::vector<std::size_t> utf16_offsets_by_byte(std::string_view text) {
    std::vector<std::size_t> table(text.size() + 1, 0);
    std::size_t units = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 0;
        const auto cp = utils::text::decode_utf8(text, offset, length);
        table[offset] = units;
        units += cp && *cp > 0xFFFF ? 2 : 1;
        offset += length;
    }
    table[text.size()] = units;
    return table;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing
