// gumbo's functions, opened on the first HTML parse: start-up parses no HTML.
#include "platform/dl/gumbo.hpp"

#include "platform/dl/on_demand.hpp"

namespace {

tovalo::platform::dl::OnDemandLibrary libgumbo(TOVALO_LIBGUMBO);

} // namespace

namespace tovalo::platform::dl {

GumboOptions gumbo_default_options() {
    static const auto* defaults = static_cast<const GumboOptions*>(libgumbo.symbol("kGumboDefaultOptions"));
    return *defaults;
}

} // namespace tovalo::platform::dl

TOVALO_FORWARD(libgumbo, GumboAttribute*, gumbo_get_attribute, (const GumboVector* attributes, const char* name),
               (attributes, name))
TOVALO_FORWARD(libgumbo, const char*, gumbo_normalize_svg_tagname, (const GumboStringPiece* tag), (tag))
TOVALO_FORWARD(libgumbo, const char*, gumbo_normalized_tagname, (GumboTag tag), (tag))
TOVALO_FORWARD(libgumbo, GumboOutput*, gumbo_parse_with_options,
               (const GumboOptions* options, const char* buffer, size_t length), (options, buffer, length))
TOVALO_FORWARD(libgumbo, GumboTag, gumbo_tag_enum, (const char* tag), (tag))
TOVALO_FORWARD(libgumbo, void, gumbo_tag_from_original_text, (GumboStringPiece * text), (text))
