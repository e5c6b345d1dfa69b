// The TLS client against a local HTTPS server: the certificate chain and the host name or
// address are checked when verification is on, and a rejection is told apart from a peer
// that does not speak TLS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/net/tcp_connect.h"
#include "platform/net/stream_socket.h"
#include "platform/tls/tls_client.h"
#include "tests/support/test_certificates.h"

namespace {

using platform::TlsHandshakeFailure;

// A server on a free loopback port answering GET /hello with "hello".
struct LocalServer {
  std::unique_ptr<httplib::Server> server;
  std::thread serving;
  int port = 0;
  explicit LocalServer(std::unique_ptr<httplib::Server> s) : server(std::move(s)) {
    server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    // The port is bound before the thread starts, so it is known as soon as the constructor
    // returns.
    port = server->bind_to_any_port("127.0.0.1");
    // The thread keeps a pointer to this object, which therefore has to stay where it was built.
    serving = std::thread([this] { server->listen_after_bind(); });
  }
  ~LocalServer() {
    // stop makes listen_after_bind return; without it the join would wait forever.
    server->stop();
    serving.join();
  }
};

// Owns what one attempt opened, whether or not the handshake succeeded. The connection is freed
// before its socket is closed, because it works on top of that socket.
struct Handshake {
  platform::TlsConnection* connection = nullptr;
  TlsHandshakeFailure failure = TlsHandshakeFailure::kNone;
  std::string reason;
  platform::SocketHandle socket = platform::kNoSocket;
  ~Handshake() {
    platform::tls_free(connection);
    if (socket != platform::kNoSocket) platform::stream_close(socket);
  }
};

// The ASSERT macros need a function that returns void, and they leave only this function: after a
// failed check the caller carries on with connection still null. The socket goes straight into h,
// so it is closed in that case as well.
void handshake(platform::TlsContext* context, int port, const std::string& name, bool verify,
               Handshake& h) {
  platform::ConnectFailure why;
  int error = 0;
  // The connection goes to the loopback address whatever name is to be checked, so media.example
  // needs no lookup.
  h.socket = platform::tcp_connect("127.0.0.1", port, 5000, why, error);
  ASSERT_NE(h.socket, platform::kNoSocket);
  ASSERT_TRUE(platform::stream_set_timeouts(h.socket, 5000));
  h.connection = platform::tls_connect(context, h.socket, name, verify, h.failure, h.reason);
}

TEST(TlsClient, CertificateChainAndHostNameAreCheckedWhenVerifying) {
  testsupport::TestCertificates certs;
  ASSERT_TRUE(certs.made) << "the openssl tool could not make the test certificates";
  // Each row pairs a server certificate with what the client trusts and asks for. The last row
  // connects despite an expired certificate and a foreign name together, because verify is false.
  struct Case {
    const char* what;
    const char* cert;
    const char* key;
    bool verify;
    bool test_ca;     // trust the test CA, else only the system's certificates
    const char* name;  // what the client asks for
    bool connects;
    // Matched as a part of the reported reason, and not read for the rows that connect.
    const char* reason;
  } cases[] = {
      {"signed, by address", "both.pem", "srv.key", true, true, "127.0.0.1", true, ""},
      {"signed, by name", "both.pem", "srv.key", true, true, "localhost", true, ""},
      {"address not in the certificate", "name.pem", "srv.key", true, true, "127.0.0.1", false,
       "IP address mismatch"},
      {"another host name", "both.pem", "srv.key", true, true, "media.example", false,
       "hostname mismatch"},
      {"expired", "expired.pem", "srv.key", true, true, "localhost", false,
       "certificate has expired"},
      {"self-signed", "self.pem", "self.key", true, true, "localhost", false, "self-signed"},
      {"test CA not in the system store", "both.pem", "srv.key", true, false, "localhost", false,
       "unable to get local issuer certificate"},
      {"self-signed, checks off", "self.pem", "self.key", false, true, "localhost", true, ""},
      {"another host name, checks off", "expired.pem", "srv.key", false, true, "media.example",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServer local(std::make_unique<httplib::SSLServer>(certs.file(c.cert).c_str(),
                                                           certs.file(c.key).c_str()));
    ASSERT_GT(local.port, 0);
    // Starts at -1 so that a count left unwritten cannot pass for 0 or 1. The single CA file
    // counts as 1 when verifying; with checks off the count is 0 even though the same file is
    // passed.
    int loaded = -1;
    platform::TlsContext* context =
        platform::tls_context_create(c.verify, c.test_ca ? certs.file("ca.pem") : "", &loaded);
    ASSERT_NE(context, nullptr);
    if (c.verify && c.test_ca) {
      EXPECT_EQ(loaded, 1);
    }
    if (!c.verify) {
      EXPECT_EQ(loaded, 0);
    }
    {
      // The inner block ends the handshake's life, and with it the connection, before the context
      // it was made from is freed.
      Handshake h;
      handshake(context, local.port, c.name, c.verify, h);
      if (c.connects) {
        ASSERT_NE(h.connection, nullptr) << h.reason;
        EXPECT_EQ(h.failure, TlsHandshakeFailure::kNone);
        // Under HTTP/1.0, with no request to keep the connection, the server closes after its
        // answer. That close ends the read loop below, which would otherwise wait for more data
        // until the timeout.
        const std::string request = "GET /hello HTTP/1.0\r\nHost: x\r\n\r\n";
        EXPECT_EQ(platform::tls_write(h.connection, request.data(), request.size()),
                  static_cast<long>(request.size()));
        std::string answer;
        char buf[4096];
        long n;
        while ((n = platform::tls_read(h.connection, buf, sizeof buf)) > 0) answer.append(buf, n);
        EXPECT_EQ(n, 0) << "the server's close is a clean end";
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
      } else {
        EXPECT_EQ(h.connection, nullptr);
        EXPECT_EQ(h.failure, TlsHandshakeFailure::kRejected);
        EXPECT_NE(h.reason.find(c.reason), std::string::npos) << h.reason;
      }
    }
    platform::tls_context_free(context);
  }
}

TEST(TlsClient, APeerThatDoesNotSpeakTlsFailsTheHandshakeWithoutARejection) {
  LocalServer plain(std::make_unique<httplib::Server>());
  ASSERT_GT(plain.port, 0);
  testsupport::TestCertificates certs;
  ASSERT_TRUE(certs.made);
  platform::TlsContext* context = platform::tls_context_create(true, certs.file("ca.pem"), nullptr);
  ASSERT_NE(context, nullptr);
  {
    Handshake h;
    // Verification is on and a CA is loaded, so a rejection would be possible here. A peer that
    // never presents a certificate must give kFailed instead, still with a reason to show.
    handshake(context, plain.port, "localhost", true, h);
    EXPECT_EQ(h.connection, nullptr);
    EXPECT_EQ(h.failure, TlsHandshakeFailure::kFailed);
    EXPECT_FALSE(h.reason.empty());
  }
  platform::tls_context_free(context);
}

}  // namespace
