// gumbo's functions, opened on the first HTML parse: start-up parses no HTML.
#include "platform/dl/gumbo.hpp"

#include "platform/dl/libraries.hpp"

#include <fmt/format.h>

namespace dl = tovalo::platform::dl;

// Defines the gumbo handle, forwards the parser's functions to it and fetches its default options,
// which are a variable and need a symbol lookup of their own. Callers take the options first,
// since that step can report a failure.
constinit dl::OnDemandLibrary dl::libgumbo(TOVALO_LIBGUMBO);

namespace tovalo::platform::dl {

Result<GumboOptions> gumbo_default_options() {
    // Checked apart from the lookup because symbol() returns null in both cases, and only
    // require() carries the reason the library could not be used.
    if (auto required = libgumbo.require(); !required) return Err(required.error());
    const auto* defaults = static_cast<const GumboOptions*>(libgumbo.symbol("kGumboDefaultOptions"));
    if (!defaults)
        return Err(AppError::initialization_error(fmt::format("{} has no kGumboDefaultOptions", libgumbo.file())));
    // Returned by value, so a caller can change its options without touching the library's own.
    return *defaults;
}

} // namespace tovalo::platform::dl

TOVALO_FORWARD(dl::libgumbo, GumboAttribute*, gumbo_get_attribute, (const GumboVector* attributes, const char* name),
               (attributes, name))
TOVALO_FORWARD(dl::libgumbo, const char*, gumbo_normalize_svg_tagname, (const GumboStringPiece* tag), (tag))
TOVALO_FORWARD(dl::libgumbo, const char*, gumbo_normalized_tagname, (GumboTag tag), (tag))
TOVALO_FORWARD(dl::libgumbo, GumboOutput*, gumbo_parse_with_options,
               (const GumboOptions* options, const char* buffer, size_t length), (options, buffer, length))
TOVALO_FORWARD(dl::libgumbo, GumboTag, gumbo_tag_enum, (const char* tag), (tag))
