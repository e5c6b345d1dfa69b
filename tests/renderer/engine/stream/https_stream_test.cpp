/*
 * Serves one body over HTTPS from a server inside the test, once for each mix of certificate, host
 * and TLS settings, and checks that it either plays or is turned away. Each round restarts the
 * reader with its own settings, opens the stream and waits for the header, then drains the body or
 * looks for the failure. Where a case names a log text, that must have appeared too.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "stream_harness.h"
#include "tests/support/test_certificates.h"

namespace streamtest {
namespace {

using Certificates = testsupport::TestCertificates;
using HttpsStream = StreamTest;

TEST_F(HttpsStream, PeersAreCheckedAgainstTheTrustedCertificatesUnlessTurnedOff) {
  Certificates certs;
  ASSERT_TRUE(certs.made) << "the openssl tool could not make the test certificates";
  // At 307200 bytes the body is larger than the 262144-byte Buffer1, so it arrives whole only if
  // the reader waits for room and then resumes.
  const std::string body = pattern(300 * 1024, 6);
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    bool verify;
    bool use_test_ca;
    const char* host;
    bool plays;
    const char* log;
  } cases[] = {
      {"signed, by address", "both.pem", "srv.key", true, true, "127.0.0.1", true,
       "certificates loaded"},
      {"signed, by name", "both.pem", "srv.key", true, true, "localhost", true, ""},
      {"self-signed", "self.pem", "self.key", true, true, "127.0.0.1", false,
       "127.0.0.1's certificate was rejected"},
      {"self-signed, checks off", "self.pem", "self.key", false, true, "127.0.0.1", true,
       "server certificates are NOT being checked"},
      {"address not in the certificate", "name.pem", "srv.key", true, true, "127.0.0.1", false,
       "certificate was rejected"},
      {"test CA not in the system store", "both.pem", "srv.key", true, false, "localhost", false,
       "certificate was rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp or the previous round left a reader running with other TLS settings, so it goes before
    // the new one starts.
    net_shutdown();
    rec = Recorder{};
    NetTlsSettings tls;
    tls.verify = c.verify;
    if (c.use_test_ca) tls.ca_file = certs.file("ca.pem");
    start_reader(tls);

    httplib::SSLServer server(certs.file(c.cert).c_str(), certs.file(c.key).c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get("/t.flac", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "audio/flac");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    std::string url = "https://" + std::string(c.host) + ":" + std::to_string(port) + "/t.flac";
    bool opened = open(url);
    if (opened) wait_for_header();
    if (c.plays) {
      ASSERT_TRUE(opened);
      EXPECT_TRUE(rec.failed.empty());
      Drained d = drain();
      EXPECT_EQ(d.end_code, kEndNormal);
      EXPECT_TRUE(d.bytes == body) << d.bytes.size();
    } else {
      // A rejected certificate may show in open itself or only later as a missing header, and
      // either counts.
      EXPECT_TRUE(!opened || rec.failed == std::vector<std::string>{"no response from server"});
    }
    if (*c.log) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
    // The client closes first so that the server has no open connection to wait for; stop() then
    // lets listen_after_bind return and the join finish.
    net_close();
    server.stop();
    serving.join();
  }
}

}  // namespace
}  // namespace streamtest
