// The TLS policy of the signaling connection: TLS 1.2 or later, the server
// certificate verified against OpenSSL's default trust locations and the
// service host name (no partial wildcards).
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace orv::internet::transport {

// Applies the policy to `context` for `host`. False (and the context's
// verification left unchanged) for a null context, a non-null `reserved`, or
// a host that is not 1..253 of [A-Za-z0-9.-]; false when OpenSSL refuses a step.
bool configure_wss_tls(SSL_CTX* context, const std::string& host, void* reserved);

// The hook handed to the Socket.IO client: only `service_host`, compared byte
// for byte, gets a configured context. A non-empty `ca_file` is trusted
// besides the default locations; false when it cannot be loaded.
bool service_tls_hook(const std::string& service_host, void* context, const std::string& host,
                      const std::string& ca_file = {});

}  // namespace orv::internet::transport
