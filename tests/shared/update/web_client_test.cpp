/*
 * Checks the start-up check-in with the update website over real TLS on loopback, and the URL
 * splitter beneath it. A fixture runs a local HTTPS service with test certificates and puts the
 * test signer's public key into ProductInfo, so startup_check_in can verify signed manifests end
 * to end. Tests set the reply first, then make the call and compare the outcome, the exact error
 * text and, in places, what the service or proxy received. Proxy tests override the fixture's
 * no_proxy for a limited scope.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "shared/update/web_client.h"
#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/update_service.h"
#include "tests/support/update_signing.h"

namespace {

using testsupport::TestCertificates;
using testsupport::TestSigner;
using testsupport::UpdateServiceStandIn;

// Builds the JSON that gets signed. The version is spliced in between quotes without escaping, so
// it must be plain text such as 0.5.10.
std::string manifest_text(const std::string& renderer_version) {
  return R"({"suite":"1.4.0","date":"2026-12-01","products":{"renderer":")" + renderer_version +
         R"("},"installer":{"url":"https://127.0.0.1/files/s","sha256":")" + std::string(64, 'a') +
         R"(","size":10}})";
}

// A loopback port nothing listens on (it was free a moment ago).
int closed_loopback_port() {
  // The zeroed address asks for port 0, so the kernel picks a free port at bind and getsockname
  // reads it back. As listen is not called, a later connection to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Making certificates and a key pair is done once per suite; each test gets its own service, so
// recorded requests do not carry over.
class WebClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new TestCertificates;
    signer = new TestSigner;
  }
  static void TearDownTestSuite() {
    delete certs;
    delete signer;
  }
  void SetUp() override {
    if (!certs->made || !signer->ok()) GTEST_FAIL() << "openssl is needed";
    service = std::make_unique<UpdateServiceStandIn>(*certs);
    ASSERT_TRUE(service->ok());
    info.product = "renderer";
    info.version = "0.5.9";
    info.web_base = service->origin();
    info.ca_file = certs->file("ca.pem");
    // Without this key the envelopes made by the test signer would fail verification.
    std::memcpy(info.signing_key, signer->public_key, 64);
  }
  static TestCertificates* certs;
  static TestSigner* signer;
  // Whatever proxy the machine names, the stand-in is reached directly.
  hosttest::ScopedEnv no_proxy{"no_proxy", "127.0.0.1"};
  std::unique_ptr<UpdateServiceStandIn> service;
  ProductInfo info;
};
TestCertificates* WebClientTest::certs = nullptr;
TestSigner* WebClientTest::signer = nullptr;

TEST_F(WebClientTest, AGoodSignedManifestComesBackVerified) {
  service->reply_envelope(signer->envelope(manifest_text("0.5.10")));
  CheckInResult r = startup_check_in(info);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.manifest.valid);
  EXPECT_EQ(r.manifest.products["renderer"], "0.5.10");
  ASSERT_EQ(service->requests().size(), 1u);
  // The body is compared whole, so any further field sent to the website would break this test.
  EXPECT_EQ(service->requests()[0], R"({"product":"renderer","version":"0.5.9"})");
}

TEST_F(WebClientTest, EveryReplyCaseIsClassified) {
  const std::string good = signer->envelope(manifest_text("0.5.10"));
  std::string altered_payload = manifest_text("0.5.11");
  // The signature covers version 0.5.10 but is attached to a payload that says 0.5.11, giving a
  // well-formed envelope whose content was changed after signing.
  std::string der = signer->sign(manifest_text("0.5.10"));
  const std::string altered = signer->envelope(altered_payload, &der);
  // The envelope is itself JSON but travels as a string inside manifest_file, so its quotes and
  // backslashes need escaping. The "envelope as an object" row shows that an unquoted one is
  // refused even with a good signature.
  auto quoted = [](const std::string& e) {
    std::string q;
    for (char c : e) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q;
  };
  std::string exact(kMaxUpdateReplyBytes, ' ');
  // The message object is exactly 15 characters long, so the replacement keeps the total at
  // kMaxUpdateReplyBytes. One more blank then crosses the limit, while the JSON remains valid in
  // both rows.
  exact.replace(0, 15, "{\"message\":\"x\"}");
  // The fields ok and valid are independent, so callers must look at both. A 404 with a message is
  // ok without a manifest, while a 503 carrying a good envelope is not ok although its manifest
  // verifies. The two HTTP 500 rows differ in wording: HTML is an unexpected reply, whereas a JSON
  // object yields the plain status.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    bool ok;
    std::string error;
    bool valid;
  } cases[] = {
      {"altered payload", 200, "{\"manifest_file\":\"" + quoted(altered) + "\"}", "application/json", false,
       kUnverifiedManifestText, false},
      {"envelope as an object", 200, "{\"manifest_file\":" + good + "}", "application/json", false,
       kUnverifiedManifestText, false},
      {"404 with a message", 404, R"({"message":"unknown product"})", "application/json", true, "", false},
      {"500 with HTML", 500, "<html>oops</html>", "text/html", false,
       "unexpected reply from the Orvane Audio website (HTTP 500)", false},
      {"an array", 200, "[1]", "application/json", false,
       "unexpected reply from the Orvane Audio website (HTTP 200)", false},
      {"trailing character", 200, "{}x", "application/json", false,
       "unexpected reply from the Orvane Audio website (HTTP 200)", false},
      {"trailing blanks", 200, "{}\r\n  ", "application/json", true, "", false},
      {"503 with a manifest", 503, "{\"manifest_file\":\"" + quoted(good) + "\"}", "application/json", false,
       "Orvane Audio website: HTTP 503", true},
      {"500 with an empty message", 500, R"({"message":""})", "application/json", false,
       "Orvane Audio website: HTTP 500", false},
      {"exactly 2 MiB", 200, exact, "application/json", true, "", false},
      {"2 MiB and one byte", 200, exact + " ", "application/json", false, "reply too large", false},
  };
  for (const auto& c : cases) {
    service->reply(c.status, c.body, c.type);
    CheckInResult r = startup_check_in(info);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.manifest.valid, c.valid) << c.name;
  }
}

TEST_F(WebClientTest, OnlyHttpsWithATrustedCertificateForTheHost) {
  service->reply_envelope(signer->envelope(manifest_text("0.5.10")));
  ProductInfo plain = info;
  // The scheme is refused before any connection; otherwise the error would speak of a failed
  // connect to port 1.
  plain.web_base = "http://127.0.0.1:1";
  CheckInResult r = startup_check_in(plain);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid or non-https URL");

  // The system's store does not know the test CA: nothing is ever accepted unchecked.
  ProductInfo system_store = info;
  // An empty ca_file means the system's certificate store is used.
  system_store.ca_file.clear();
  r = startup_check_in(system_store);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the certificate of the update service was refused (unable to get local issuer certificate)");

  // The first value selects the certificate the service presents: one for another name, or a
  // self-signed one. The second is the reason expected in brackets.
  const std::pair<const char*, std::string> wrongs[] = {{"name", "it is not made out to 127.0.0.1"},
                                                        {"self", "self-signed certificate"}};
  for (const auto& [which, why] : wrongs) {
    UpdateServiceStandIn wrong(*certs, which);
    wrong.reply_envelope(signer->envelope(manifest_text("0.5.10")));
    ProductInfo w = info;
    w.web_base = wrong.origin();
    r = startup_check_in(w);
    EXPECT_FALSE(r.ok) << which;
    EXPECT_FALSE(r.manifest.valid) << which;
    EXPECT_EQ(r.error, "the certificate of the update service was refused (" + why + ")") << which;
    // No request arrived, so the product and version are not sent until the certificate has been
    // accepted.
    EXPECT_TRUE(wrong.requests().empty()) << which;
  }

  // The earlier refusals leave no state behind: the same service still works with the right CA.
  r = startup_check_in(info);
  EXPECT_TRUE(r.ok) << r.error;
}

// A failed connection says in words what went wrong, never a bare error number.
TEST_F(WebClientTest, ConnectFailuresAreNamedInWords) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_loopback_port());
  struct Case {
    const char* name;
    // The .invalid domain is reserved and does not resolve, so this row needs no network.
    std::string origin;
    std::string proxy;  // https_proxy, or empty
    std::string error;
  } cases[] = {
      {"unknown name", "https://updates.invalid", "",
       "could not connect to the update service (name not resolved)"},
      {"nothing listening", "https://" + closed, "", "could not connect to the update service (connection refused)"},
      {"proxy not listening", info.web_base, "http://" + closed,
       "could not connect to the proxy " + closed + " for the update service (connection refused)"},
  };
  for (const auto& c : cases) {
    hosttest::ScopedEnv via("https_proxy", c.proxy), via_upper("HTTPS_PROXY", ""), direct("no_proxy", ""),
        direct_upper("NO_PROXY", "");
    ProductInfo p = info;
    // In the proxy row this is the running service, so the failure can come only from the proxy,
    // and the message must name that address.
    p.web_base = c.origin;
    CheckInResult r = startup_check_in(p);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST_F(WebClientTest, TheEnvironmentsProxyCarriesTheRequest) {
  service->reply_envelope(signer->envelope(manifest_text("0.5.10")));
  testsupport::ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  hosttest::ScopedEnv via("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  {
    // Limited to this block: once it ends, the fixture's no_proxy is in force again for the second
    // call, while https_proxy stays set.
    hosttest::ScopedEnv direct("no_proxy", ""), direct_upper("NO_PROXY", "");
    CheckInResult r = startup_check_in(info);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.manifest.valid);
    ASSERT_EQ(proxy.connects().size(), 1u);
    EXPECT_EQ(proxy.connects()[0], "CONNECT 127.0.0.1:" + info.web_base.substr(info.web_base.rfind(':') + 1) + " HTTP/1.1");
  }
  // Listed in no_proxy: straight to the service.
  CheckInResult r = startup_check_in(info);
  EXPECT_TRUE(r.ok) << r.error;
  // The count stays at one, so the second check-in did not pass through the proxy.
  EXPECT_EQ(proxy.connects().size(), 1u);
}

TEST(HttpsUrl, SplitsHostPortAndPath) {
  // A missing port becomes 443 and a missing path "/", so "example.com?q" gives "/?q". The scheme
  // may be upper-case, and "u:p@" does not end up in the host. Ports 0 and 99999 lie outside 1 to
  // 65535 and are refused.
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://example.com", true, "example.com", 443, "/"},
      {"https://example.com:8443/a/b?x=1", true, "example.com", 8443, "/a/b?x=1"},
      {"HTTPS://u:p@example.com?q", true, "example.com", 443, "/?q"},
      {"http://example.com/", false, "", 0, ""},
      {"https:///path", false, "", 0, ""},
      {"https://example.com:0/", false, "", 0, ""},
      {"https://example.com:99999/", false, "", 0, ""},
      {"ftp://example.com/", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    platform::HttpsUrl u;
    ASSERT_EQ(crack_https_url(c.url, u), c.ok) << c.url;
    // After a refusal the output fields are not looked at, so callers should not rely on them.
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
  platform::HttpsUrl u;
  // Over-long parts are refused, not cut: here a host of 256 characters, then a path of 2049
  // counting its slash.
  EXPECT_FALSE(crack_https_url("https://" + std::string(256, 'a') + "/", u));
  EXPECT_FALSE(crack_https_url("https://a/" + std::string(2048, 'p'), u));
}

}  // namespace
