/*
 * Prepares an OpenSSL context so that a handshake needs TLS 1.2 or later and a verified
 * certificate for the host. The hook compares the host first, then configures the context, then
 * adds any extra CA file. Steps done before a failure stay applied, so a context that got false
 * must not be used.
 */
#include "wss_tls.h"

#include <openssl/x509v3.h>

namespace orv::internet::transport {
namespace {

bool valid_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool configure_wss_tls(SSL_CTX* context, const std::string& host, void* reserved) {
  if (context == nullptr || reserved != nullptr) return false;
  if (!valid_host(host)) return false;
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_default_verify_paths(context) != 1) return false;
  // Borrowed from the context, which keeps ownership, so it must not be freed here.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  if (param == nullptr) return false;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1) return false;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return true;
}

bool service_tls_hook(const std::string& service_host, void* context, const std::string& host,
                      const std::string& ca_file) {
  if (host != service_host) return false;
  auto* ssl_context = static_cast<SSL_CTX*>(context);
  if (!configure_wss_tls(ssl_context, host, nullptr)) return false;
  // An empty name counts as success without asking OpenSSL to load anything.
  return ca_file.empty() || SSL_CTX_load_verify_locations(ssl_context, ca_file.c_str(), nullptr) == 1;
}

}  // namespace orv::internet::transport
