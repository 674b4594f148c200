// The libraries whose functions platform/dl forwards (on_demand.hpp): a
// feature requires the ones it calls at its entry.
#pragma once

#include "platform/dl/on_demand.hpp"

namespace tovalo::platform::dl {

// OpenSSL: libssl needs libcrypto, which is then open too; both handles name
// one loaded copy of each library.
extern OnDemandLibrary libcrypto;
extern OnDemandLibrary libssl;
extern OnDemandLibrary libsodium;
extern OnDemandLibrary libgif;
// cmark-gfm and its extensions, which register with the copy opened by the first.
extern OnDemandLibrary libcmark;
extern OnDemandLibrary libcmark_extensions;
extern OnDemandLibrary libcurl;

} // namespace tovalo::platform::dl
