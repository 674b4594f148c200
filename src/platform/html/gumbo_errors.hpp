// The parse errors gumbo 0.10.1 records. Its public header keeps the error
// record opaque (GumboOutput::errors holds GumboError pointers), so the one
// declaration of that release's layout lives here, and a test parses known
// faults to check that type and position read back as declared.
#pragma once

#include "platform/html/document.hpp"

#include <gumbo.h>

#include <optional>
#include <string_view>

namespace tovalo::platform::html::gumbo_errors {

// The error of gumbo's `GumboOutput::errors` turned into our record, or
// nothing where today's HTML parsing rules report no error (gumbo 0.10.1
// follows older ones, and records a few errors of its own); `source` is the
// text that was parsed. `doctype_allowed` says that the document's doctype
// is the legacy-compatible one (<!DOCTYPE html SYSTEM "about:legacy-compat">),
// for which gumbo records an error once; it is cleared once that error is read.
std::optional<ParseError> read(const void* gumbo_error, std::string_view source, bool& doctype_allowed);

} // namespace tovalo::platform::html::gumbo_errors
