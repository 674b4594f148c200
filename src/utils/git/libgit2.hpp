// libgit2, opened on first use (platform/dl/on_demand.hpp): its functions are
// forwarded in libgit2.cpp.
#pragma once

#include "platform/dl/on_demand.hpp"

namespace tovalo::utils::git {

extern platform::dl::OnDemandLibrary libgit2;

} // namespace tovalo::utils::git
