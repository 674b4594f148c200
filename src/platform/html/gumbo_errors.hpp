// The parse errors gumbo 0.10.1 records. Its public header keeps the error
// record opaque (GumboOutput::errors holds GumboError pointers), so the one
// declaration of that release's layout lives here, and a test parses known
// faults to check that type and position read back as declared.
#pragma once

#include "platform/html/document.hpp"

#include <gumbo.h>

#include <string_view>

namespace tovalo::platform::html::gumbo_errors {

// The error of gumbo's `GumboOutput::errors` turned into our record; `source`
// is the text that was parsed.
ParseError read(const void* gumbo_error, std::string_view source);

} // namespace tovalo::platform::html::gumbo_errors
