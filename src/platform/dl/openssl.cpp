// OpenSSL's functions that the program calls (hashing, TLS, the certificate
// checks of the pinned connections), opened on the first call: start-up calls
// none of them. Boost.Asio's TLS streams call some of these directly.
#include "platform/dl/libraries.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace dl = tovalo::platform::dl;

// The constructor only stores the name pointer, so nothing is opened here. The object has to be
// constant-initialised: the forwarders below point at it, and their Listed objects put themselves
// on its list during static initialisation, in an order across source files that the language does
// not fix. constinit turns a library name that is not a constant expression into a compile error
// rather than a late initialisation that could wipe a list already begun. TOVALO_LIBCRYPTO comes
// from the build, and the qualified name needs the declaration that the included header gives.
constinit dl::OnDemandLibrary dl::libcrypto(TOVALO_LIBCRYPTO);
// A second object with its own function list, once-flag and failure, so one library can open while
// the other fails, and each answers for its own functions. Work on TLS streams calls into both.
// Objects also cross between them: SSL_CTX_get_cert_store below returns the X509_STORE that
// X509_STORE_add_cert of libcrypto fills, and SSL_set_bio takes BIOs that libcrypto made. Both
// names must therefore belong to the same OpenSSL release, as the layouts behind these pointers
// are private to it.
constinit dl::OnDemandLibrary dl::libssl(TOVALO_LIBSSL);

// Each entry makes one ForwardedFunction, its Listed object and the C function itself. A call such
// as BIO_read(b, data, 16) loads the bound address, casts it to the type of the header's BIO_read
// and passes the three arguments on. The parentheses around the parameters keep their commas
// inside one macro argument. Many OpenSSL calls are header macros over the ctrl functions:
// SSL_set_tlsext_host_name ends in SSL_ctrl, so that is the entry it needs. List only functions
// the program uses, since one that the installed library lacks makes require() fail for the whole
// library.
TOVALO_FORWARD(dl::libcrypto, long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
TOVALO_FORWARD(dl::libcrypto, size_t, BIO_ctrl_pending, (BIO * b), (b))
TOVALO_FORWARD(dl::libcrypto, int, BIO_free, (BIO * a), (a))
TOVALO_FORWARD(dl::libcrypto, int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
               (bio1, writebuf1, bio2, writebuf2))
TOVALO_FORWARD(dl::libcrypto, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
TOVALO_FORWARD(dl::libcrypto, int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))
TOVALO_FORWARD(dl::libcrypto, int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))
TOVALO_FORWARD(dl::libcrypto, void, ERR_clear_error, (void), ())
TOVALO_FORWARD(dl::libcrypto, unsigned long, ERR_get_error, (void), ())
TOVALO_FORWARD(dl::libcrypto, const char*, ERR_lib_error_string, (unsigned long e), (e))
TOVALO_FORWARD(dl::libcrypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
TOVALO_FORWARD(dl::libcrypto, int, EVP_Digest,
               (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                ENGINE* impl),
               (data, count, md, size, type, impl))
TOVALO_FORWARD(dl::libcrypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
               (ctx, md, s))
TOVALO_FORWARD(dl::libcrypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
               (ctx, type, impl))
TOVALO_FORWARD(dl::libcrypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
TOVALO_FORWARD(dl::libcrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
TOVALO_FORWARD(dl::libcrypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
TOVALO_FORWARD(dl::libcrypto, const EVP_MD*, EVP_sha256, (void), ())
TOVALO_FORWARD(dl::libcrypto, X509*, PEM_read_bio_X509, (BIO * out, X509** x, pem_password_cb* cb, void* u),
               (out, x, cb, u))
TOVALO_FORWARD(dl::libcrypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
TOVALO_FORWARD(dl::libcrypto, int, X509_STORE_add_cert, (X509_STORE * store, X509* x), (store, x))
TOVALO_FORWARD(dl::libcrypto, int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * param, const char* name, size_t namelen),
               (param, name, namelen))
TOVALO_FORWARD(dl::libcrypto, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc),
               (param, ipasc))
TOVALO_FORWARD(dl::libcrypto, void, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM * param, unsigned int flags),
               (param, flags))
TOVALO_FORWARD(dl::libcrypto, void, X509_free, (X509 * a), (a))
TOVALO_FORWARD(dl::libcrypto, const char*, X509_verify_cert_error_string, (long n), (n))

TOVALO_FORWARD(dl::libssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
TOVALO_FORWARD(dl::libssl, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
TOVALO_FORWARD(dl::libssl, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
TOVALO_FORWARD(dl::libssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
TOVALO_FORWARD(dl::libssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
TOVALO_FORWARD(dl::libssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
TOVALO_FORWARD(dl::libssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
TOVALO_FORWARD(dl::libssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
TOVALO_FORWARD(dl::libssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
TOVALO_FORWARD(dl::libssl, int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))
TOVALO_FORWARD(dl::libssl, uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
TOVALO_FORWARD(dl::libssl, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
TOVALO_FORWARD(dl::libssl, int, SSL_accept, (SSL * s), (s))
TOVALO_FORWARD(dl::libssl, int, SSL_connect, (SSL * s), (s))
TOVALO_FORWARD(dl::libssl, long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))
TOVALO_FORWARD(dl::libssl, void, SSL_free, (SSL * s), (s))
TOVALO_FORWARD(dl::libssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * s), (s))
TOVALO_FORWARD(dl::libssl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
TOVALO_FORWARD(dl::libssl, void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx))
TOVALO_FORWARD(dl::libssl, int, SSL_get_shutdown, (const SSL* s), (s))
TOVALO_FORWARD(dl::libssl, long, SSL_get_verify_result, (const SSL* s), (s))
TOVALO_FORWARD(dl::libssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
TOVALO_FORWARD(dl::libssl, int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num))
TOVALO_FORWARD(dl::libssl, void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
TOVALO_FORWARD(dl::libssl, int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data))
TOVALO_FORWARD(dl::libssl, int, SSL_shutdown, (SSL * s), (s))
TOVALO_FORWARD(dl::libssl, int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num))
TOVALO_FORWARD(dl::libssl, const SSL_METHOD*, TLS_client_method, (void), ())
TOVALO_FORWARD(dl::libssl, const SSL_METHOD*, TLS_method, (void), ())
TOVALO_FORWARD(dl::libssl, const SSL_METHOD*, TLS_server_method, (void), ())
