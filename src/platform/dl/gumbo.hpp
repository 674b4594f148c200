// gumbo is opened on the first HTML parse (platform/dl/on_demand.hpp); its
// default options are data, which the program cannot forward as it forwards
// functions.
#pragma once

#include "error/app_error.hpp"

#include <gumbo.h>

namespace tovalo::platform::dl {

// A copy of gumbo's kGumboDefaultOptions. Every parse starts from it, so
// taking it is where gumbo is required: its error names the library that
// cannot be opened, and afterwards every gumbo function the program calls is
// bound, none on its first call.
Result<GumboOptions> gumbo_default_options();

} // namespace tovalo::platform::dl
