// OpenSSL frees its global state from an exit handler by default. The
// transfer threads of URL sessions are not joined at exit, and one still
// ending then (its engine closing connections) would use that state after it
// was freed. The library leaves OpenSSL's state to the end of the process
// instead. This must run before anything else initialises OpenSSL: the first
// initialisation decides whether the exit handler is registered, and this
// library's static initialisers run before any code that links it.
#include <openssl/crypto.h>

namespace platform::detail {
namespace {

[[maybe_unused]] const bool gOpenSSLKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
}  // namespace platform::detail
