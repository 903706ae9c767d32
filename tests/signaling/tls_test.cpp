// The TLS policy: argument checks, the service-host hook, and real handshakes
// with the test service for the host-name rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connection_support.h"
#include "wss_tls.h"

namespace orv::test {
namespace {

using orv::internet::transport::configure_wss_tls;
using orv::internet::transport::service_tls_hook;

// Owns one client context. Each case makes its own, so settings cannot carry over and a refusal
// can be checked against OpenSSL's fresh defaults. It must not be copied, since both copies would
// free the same context.
struct Ctx {
  Ctx() : ctx(SSL_CTX_new(TLS_client_method())) {}
  ~Ctx() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

// Whether a TLS handshake with the server on 127.0.0.1:port succeeds, sending `sni`.
bool handshake(SSL_CTX* ctx, int port, const std::string& sni) {
  // The connection goes to the loopback address whatever sni says, so names such as svc.orv.test
  // need no DNS entry.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    SSL_set_fd(ssl, fd);
    // The connection inherits the context's verify mode, trusted CAs and expected host name, so
    // with SSL_VERIFY_PEER a certificate that fails those checks makes this false.
    ok = SSL_connect(ssl) == 1;
    // SSL_set_fd leaves the socket with the caller, so it is closed separately below.
    SSL_free(ssl);
  }
  close(fd);
  return ok;
}

TEST(WssTls, RefusesBadArgumentsWithoutTouchingTheContext) {
  struct Case {
    const char* name;
    std::string host;
    bool reserved;
  };
  // 254 characters is one more than the longest host accepted in AppliesThePolicy, which uses 253.
  // The last row has a good host name, so only the non-null third argument can cause its refusal.
  const Case cases[] = {
      {"underscore", "signal_ing.example", false},
      {"254 characters", std::string(254, 'a'), false},
      {"empty", "", false},
      {"space", "a b", false},
      {"reserved argument", "signal.example", true},
  };
  for (const auto& c : cases) {
    Ctx ctx;
    int reserved = 0;
    EXPECT_FALSE(configure_wss_tls(ctx.ctx, c.host, c.reserved ? &reserved : nullptr)) << c.name;
    // These are the values of a fresh context; finding them unchanged shows that the arguments are
    // checked before any setting is made.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.ctx), SSL_VERIFY_NONE) << c.name;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.ctx), 0) << c.name;
  }
  EXPECT_FALSE(configure_wss_tls(nullptr, "signal.example", nullptr));
}

TEST(WssTls, AppliesThePolicy) {
  Ctx ctx;
  ASSERT_TRUE(configure_wss_tls(ctx.ctx, std::string(253, 'a'), nullptr));
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.ctx), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.ctx), TLS1_2_VERSION);
}

TEST(WssTls, HookAcceptsOnlyTheServiceHostByteForByte) {
  struct Case {
    const char* host;
    bool expected;
  };
  const Case cases[] = {{"signal.example", true}, {"Signal.example", false}, {"signal.example.", false},
                        {"evil.example", false}};
  for (const auto& c : cases) {
    Ctx ctx;
    // A different case or a trailing dot is enough for a refusal, even though DNS would treat
    // those names as the same host. The next line checks that a refused host also leaves peer
    // verification off.
    EXPECT_EQ(service_tls_hook("signal.example", ctx.ctx, c.host), c.expected) << c.host;
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.ctx), c.expected ? SSL_VERIFY_PEER : SSL_VERIFY_NONE) << c.host;
  }
}

// A CA file given to the hook is trusted beside the default locations (here
// SSL_CERT_FILE, naming the other test CA); one that cannot be loaded refuses.
TEST(WssTls, HookTrustsItsCaFileBesideTheDefaults) {
  auto& p = pki();
  const Session session;
  // This server's certificate comes from the CA that the default locations do not include.
  auto service = start_service(session, p.stranger.issue("stranger-localhost", {"localhost"}));
  {
    Ctx ctx;
    ASSERT_TRUE(service_tls_hook("localhost", ctx.ctx, "localhost"));
    EXPECT_FALSE(handshake(ctx.ctx, service->port(), "localhost")) << "the other CA is not trusted by default";
  }
  {
    Ctx ctx;
    ASSERT_TRUE(service_tls_hook("localhost", ctx.ctx, "localhost", p.stranger.cert_file()));
    EXPECT_TRUE(handshake(ctx.ctx, service->port(), "localhost"));
  }
  {
    Ctx ctx;
    ASSERT_TRUE(service_tls_hook("localhost", ctx.ctx, "localhost", p.stranger.cert_file()));
    // Same hook arguments as the block before, but a server certified by the default CA: adding a
    // CA file must not replace the defaults.
    auto trusted_only = start_service(session, p.localhost);
    EXPECT_TRUE(handshake(ctx.ctx, trusted_only->port(), "localhost")) << "the default locations still count";
  }
  Ctx missing;
  // A CA file that is named but absent is an error, not a reason to go on with the defaults alone.
  EXPECT_FALSE(service_tls_hook("localhost", missing.ctx, "localhost", p.stranger.cert_file() + ".absent"));
}

// Handshakes against the real test service with certificates for several names.
TEST(WssTls, HostNameRules) {
  auto& p = pki();
  const Session session;
  struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    std::string host;
    bool expected;
  };
  // A wildcard stands for exactly one whole label: *.orv.test covers svc.orv.test, but neither
  // a.svc.orv.test nor orv.test. The "s*" row would match under OpenSSL's own rules, as the
  // control test below shows.
  const Case cases[] = {
      {"exact name", {"svc.orv.test"}, "svc.orv.test", true},
      {"wildcard for one label", {"*.orv.test"}, "svc.orv.test", true},
      {"wildcard for two labels", {"*.orv.test"}, "a.svc.orv.test", false},
      {"wildcard for no label", {"*.orv.test"}, "orv.test", false},
      {"partial wildcard", {"s*.orv.test"}, "svc.orv.test", false},
      {"other name", {"other.orv.test"}, "svc.orv.test", false},
      {"name differs in case", {"SVC.orv.test"}, "svc.orv.test", true},  // DNS names compare without case
  };
  int stem = 0;
  for (const auto& c : cases) {
    // The stems h0, h1 and so on give each case its own certificate and key files.
    auto service = start_service(session, p.trusted.issue("h" + std::to_string(stem++), c.cert_names));
    Ctx ctx;
    // The same host is used as the expected certificate name here and as the SNI below.
    ASSERT_TRUE(configure_wss_tls(ctx.ctx, c.host, nullptr));
    EXPECT_EQ(handshake(ctx.ctx, service->port(), c.host), c.expected) << c.name;
  }
}

// Without the policy the same partial wildcard and TLS 1.1 server would pass:
// the refusals above come from the policy, not from the test set-up.
TEST(WssTls, ControlsWithoutThePolicy) {
  auto& p = pki();
  const Session session;
  {
    auto service = start_service(session, p.trusted.issue("partial", {"s*.orv.test"}));
    Ctx ctx;
    // A fresh context trusts no CA, so without this line the handshake would fail for a reason
    // unrelated to the wildcard.
    SSL_CTX_set_default_verify_paths(ctx.ctx);
    // No host flags are set, which leaves OpenSSL's matching of partial wildcards on.
    X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx.ctx), "svc.orv.test", 0);
    SSL_CTX_set_verify(ctx.ctx, SSL_VERIFY_PEER, nullptr);
    EXPECT_TRUE(handshake(ctx.ctx, service->port(), "svc.orv.test"));
  }
  {
    // Security level 0 on the server and on both clients keeps OpenSSL's own level from being what
    // blocks TLS 1.1.
    auto service = start_service(session, p.localhost,
                                 {{"minVersion", "TLSv1.1"}, {"maxVersion", "TLSv1.1"}, {"ciphers", "DEFAULT:@SECLEVEL=0"}});
    // This context does not verify the peer, so the handshake depends on the protocol settings
    // alone.
    Ctx open;
    SSL_CTX_set_security_level(open.ctx, 0);
    SSL_CTX_set_min_proto_version(open.ctx, TLS1_1_VERSION);
    EXPECT_TRUE(handshake(open.ctx, service->port(), "localhost"));
    // Differs from the open context only through configure_wss_tls. The localhost certificate
    // passes in the CA file test above, which leaves the TLS 1.2 minimum as the reason for the
    // refusal.
    Ctx strict;
    SSL_CTX_set_security_level(strict.ctx, 0);
    ASSERT_TRUE(configure_wss_tls(strict.ctx, "localhost", nullptr));
    EXPECT_FALSE(handshake(strict.ctx, service->port(), "localhost"));
  }
}

}  // namespace
}  // namespace orv::test
