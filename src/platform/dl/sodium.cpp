// libsodium's hash, opened on the first content digest: start-up takes none.
#include "platform/dl/on_demand.hpp"

#include <sodium.h>

namespace {

tovalo::platform::dl::OnDemandLibrary libsodium(TOVALO_LIBSODIUM);

} // namespace

TOVALO_FORWARD(libsodium, int, crypto_generichash,
               (unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
                const unsigned char* key, size_t keylen),
               (out, outlen, in, inlen, key, keylen))
