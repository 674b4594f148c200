// gumbo is opened on the first HTML parse (platform/dl/on_demand.hpp); its
// default options are data, which the program cannot forward as it forwards
// functions.
#pragma once

#include <gumbo.h>

namespace tovalo::platform::dl {

// A copy of gumbo's kGumboDefaultOptions.
GumboOptions gumbo_default_options();

} // namespace tovalo::platform::dl
