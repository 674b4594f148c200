// libsodium's hash, opened on the first content digest: start-up takes none.
#include "platform/dl/libraries.hpp"

#include <sodium.h>

namespace dl = tovalo::platform::dl;

constinit dl::OnDemandLibrary dl::libsodium(TOVALO_LIBSODIUM);

TOVALO_FORWARD(dl::libsodium, int, crypto_generichash,
               (unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
                const unsigned char* key, size_t keylen),
               (out, outlen, in, inlen, key, keylen))
