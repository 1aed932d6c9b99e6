// The system's trusted root certificates for wss connections. OpenSSL's
// default paths serve on Linux; on macOS the roots live in the keychain.
#pragma once

#include <openssl/ssl.h>

namespace tvx::relay {

// Makes ctx trust the system's roots (call once, before the first handshake).
void useSystemRoots(SSL_CTX* ctx);

}  // namespace tvx::relay
