/*
 * Exercises the HTTP side of the stream engine, from URL parsing and request building to the last
 * body byte, mostly against a ScriptServer whose lambda writes raw bytes to the client's socket.
 * The usual path is open(), which connects and sends the request, then wait_for_header(), then
 * drain(), which empties Buffer1 and returns the bytes with the reader's end code. The engine
 * keeps its state in the globals g_connection, g_reader and g_buffer1, while rec collects what the
 * engine asks of its controller. Several table tests therefore reset rec and g_connection between
 * cases, and close the connection before the case's server goes away.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "script_server.h"
#include "stream_harness.h"
#include "tests/support/eventually.h"

namespace streamtest {
namespace {

using testsupport::eventually;

// Ends with the blank line, so a body can be appended directly. The length is only announced:
// tests pass a value that differs from what they send in order to imitate a short or overlong
// body.
std::string ok_header(size_t length, const char* type = "audio/flac") {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

using HttpStream = StreamTest;

TEST_F(HttpStream, BodyArrivesByteExactThroughAFullBufferOne) {
  // The extra 13 bytes keep the body from being a whole number of buffers, so the last piece is a
  // partial one and the ring has to wrap correctly several times.
  const std::string body = pattern(1024 * 1024 + 13);  // four times Buffer1
  ScriptServer server([&](ScriptServer&, int fd, const std::string&) {
    ScriptServer::send_all(fd, ok_header(body.size()) + body);
  });
  std::string url = server.url("/music/a b.flac");
  ASSERT_TRUE(open(url));
  wait_for_header();
  ASSERT_EQ(g_connection.phase, kPhaseHeaderAccepted);
  Drained d = drain();
  EXPECT_EQ(d.end_code, kEndNormal);
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not a megabyte of
  // binary data.
  EXPECT_TRUE(d.bytes == body) << "received " << d.bytes.size() << " of " << body.size();
  EXPECT_EQ(rec.current.content_length, body.size());
  ASSERT_EQ(rec.selected.size(), 1u);
  EXPECT_EQ(rec.selected[0].letter, kDecoderFlac);
  // The controller sees the URL as it was given, with the space; only the request line below
  // carries it as %20.
  EXPECT_EQ(rec.selected_urls[0], url);
  EXPECT_TRUE(logged("end of stream (" + std::to_string(body.size()) + " bytes)"));

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0];
  EXPECT_EQ(req.rfind("GET /music/a%20b.flac HTTP/1.0\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n"),
            std::string::npos);
  // open() without offsets asks for the whole file, so no Range header may be sent.
  EXPECT_EQ(req.find("Range:"), std::string::npos);
}

TEST_F(HttpStream, ASeekRestartAsksForARangeAndPutsTheSavedHeaderInFront) {
  const std::string file = pattern(5000, 2);
  ScriptServer server([&](ScriptServer&, int fd, const std::string&) {
    std::string part = file.substr(1000);
    ScriptServer::send_all(fd,
                           "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n"
                           "Content-Length: 4000\r\n\r\n" +
                               part);
  });
  g_connection.byte_offset_open = true;
  // The resumed bytes start in the middle of the file and cannot identify the format, so the
  // decoder is given beforehand.
  g_connection.forced_choice.letter = kDecoderPcm;
  g_connection.seek_header = {'H', 'D', 'R'};
  // An end of 0 leaves the range open, which gives "bytes=1000-" in the request.
  ASSERT_TRUE(open(server.url("/t.wav"), 1000, 0));
  g_connection.byte_offset_open = true;  // the controller's seek state survives the open
  wait_for_header();
  Drained d = drain();
  EXPECT_EQ(d.end_code, kEndNormal);
  // The 3 saved header bytes come first, then the 4000 bytes from offset 1000, so the decoder sees
  // a header although the server never sent one.
  EXPECT_TRUE(d.bytes == "HDR" + file.substr(1000));
  // The total comes from the "/5000" of Content-Range. Content-Length gives only the 4000 bytes of
  // this part and would make the track look too short.
  EXPECT_EQ(rec.current.content_length, 5000u);
  EXPECT_TRUE(g_connection.format_known);
  EXPECT_FALSE(g_connection.byte_offset_open);
  ASSERT_EQ(rec.selected.size(), 1u);
  EXPECT_EQ(rec.selected[0].letter, kDecoderPcm);
  EXPECT_NE(server.requests()[0].find("\r\nRange: bytes=1000-\r\n"), std::string::npos);
}

TEST_F(HttpStream, AServerThatIgnoresTheRangePlaysFromTheStart) {
  const std::string file = pattern(3000, 3);
  ScriptServer server([&](ScriptServer&, int fd, const std::string&) {
    ScriptServer::send_all(fd, ok_header(file.size(), "audio/wav") + file);
  });
  g_connection.byte_offset_open = true;
  // Both ends are given this time, so the request asks for "bytes=1000-1999".
  ASSERT_TRUE(open(server.url("/t.wav"), 1000, 1999));
  g_connection.byte_offset_open = true;
  wait_for_header();
  EXPECT_TRUE(logged("server ignored the seek request (answered 200) - playing from the start"));
  // The audio restarts at byte 0, so the position has to be reset, exactly once, or it would still
  // show the seek target.
  EXPECT_EQ(rec.position_resets, 1);
  // The answer is treated like a fresh stream: the format counts as unknown again and the decoder
  // is chosen from the content type.
  EXPECT_FALSE(g_connection.format_known);
  ASSERT_EQ(rec.selected.size(), 1u);
  EXPECT_EQ(rec.selected[0].letter, kDecoderPcm);  // the normal choice from the type
  EXPECT_TRUE(drain().bytes == file);
  EXPECT_NE(server.requests()[0].find("\r\nRange: bytes=1000-1999\r\n"), std::string::npos);
}

TEST_F(HttpStream, FiveRedirectsAreFollowedAndTheSixthEndsTheTrack) {
  // With 5, the redirects from /r/5 to /r/1 use up the limit and /r/0 plays. With 6, the answer of
  // /r/1 is the sixth redirect and is refused, so /r/0 is never requested.
  for (int hops : {5, 6}) {
    rec = Recorder{};
    g_connection = StreamConnection{};
    // The request starts with "GET /r/", which is 7 characters, so atoi starts at the number and
    // stops at the space after it.
    ScriptServer server([&](ScriptServer& s, int fd, const std::string& req) {
      // "/r/N" sends the client to "/r/N-1" (alternately absolute and relative); "/r/0" plays.
      int n = std::atoi(req.c_str() + 7);
      if (n == 0) {
        ScriptServer::send_all(fd, ok_header(4) + "fLaC");
        return;
      }
      std::string next = "/r/" + std::to_string(n - 1);
      if (n % 2) next = s.url(next);
      ScriptServer::send_all(fd, "HTTP/1.0 302 Found\r\nLocation: " + next + "\r\n\r\n");
    });
    open_following_redirects(server.url("/r/" + std::to_string(hops)));
    if (hops == 5) {
      EXPECT_TRUE(rec.failed.empty());
      // The slot ends up with the full address of the last hop, not the one first asked for.
      EXPECT_EQ(rec.current.working_uri, server.url("/r/0"));
      EXPECT_EQ(drain().bytes, "fLaC");
    } else {
      EXPECT_EQ(rec.failed, std::vector<std::string>{"redirect not followed"});
    }
  }
}

// Passes header text straight to handle_headers(), without a server, and reads the decision from
// what it left in rec and g_connection.
TEST_F(HttpStream, HeaderAnswersTable) {
  struct Case {
    const char* header;
    // The slot decides how an error is reported: for the current track it fails the track, for the
    // next one it only drops the prepared connection.
    int slot;
    const char* working_uri;
    const char* outcome;  // "reopen <uri>", "fail <reason>", "drop <reason>", "accept"
  } cases[] = {
      {"HTTP/1.1 301 Moved\r\nLocation: https://cdn.example/x.flac\r\n\r\n", kConnCurrent,
       "http://h:8200/a", "reopen https://cdn.example/x.flac"},
      {"HTTP/1.0 302 Found\r\nlocation:   /b/c.flac?t=1\r\n\r\n", kConnCurrent,
       "http://h:8200/a/b?x", "reopen http://h:8200/b/c.flac?t=1"},
      {"HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", kConnNext, "https://h?q", "reopen https://h/b"},
      {"HTTP/1.0 302 Found\r\nLocation: b.flac\r\n\r\n", kConnCurrent, "http://h/a",
       "fail redirect not followed"},
      {"HTTP/1.0 302 Found\r\nLocation: //other/x\r\n\r\n", kConnNext, "http://h/a",
       "drop redirect not followed"},
      {"HTTP/1.0 302 Found\r\n\r\n", kConnCurrent, "http://h/a", "fail HTTP error"},
      {"HTTP/1.0 404 Not Found\r\n\r\n", kConnCurrent, "http://h/a", "fail HTTP error"},
      {"HTTP/1.0 500 Oops\r\n\r\n", kConnNext, "http://h/a", "drop HTTP error"},
      {"garbage", kConnCurrent, "http://h/a", "fail HTTP error"},
      {"HTTP/1.0 206 Partial\r\nContent-Range: bytes 100-199/*\r\n\r\n", kConnCurrent,
       "http://h/a", "accept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    rec = Recorder{};
    g_connection = StreamConnection{};
    g_connection.slot = c.slot;
    // Starts in a phase other than kPhaseHeaderAccepted, so that "accept" below can only come from
    // handle_headers().
    g_connection.phase = kPhaseConnecting;
    StreamSlot& slot = c.slot == kConnNext ? rec.next : rec.current;
    slot.working_uri = c.working_uri;
    handle_headers(c.header);
    std::string got;
    if (!rec.open_requests.empty())
      got = "reopen " + slot.working_uri;
    else if (!rec.failed.empty())
      got = "fail " + rec.failed[0];
    else if (!rec.dropped.empty())
      got = "drop " + rec.dropped[0];
    else if (g_connection.phase == kPhaseHeaderAccepted)
      got = "accept";
    EXPECT_EQ(got, c.outcome);
    if (got == "accept") {
      EXPECT_EQ(slot.content_length, 0u) << "an unknown total stays unknown";
    }
    if (std::string(c.outcome).rfind("reopen", 0) == 0) {
      // The old connection has to be given up by the time the reopen is requested.
      EXPECT_EQ(g_connection.slot, kConnNone);
    }
  }
  // Checked after the loop, although rec was reset for every row: the log is kept apart from rec
  // and still holds the line from the 404 row.
  EXPECT_TRUE(logged("server answered 404"));
}

TEST_F(HttpStream, MisbehavingServersEndTheStreamWithItsCode) {
  // Short limits in milliseconds, so the servers that stall end their cases in a fraction of a
  // second.
  net_set_timeouts(300, 300, 300);
  stream_open_set_header_wait(400);
  std::string long_header = "HTTP/1.0 200 OK\r\nX-Pad: ";
  // Padded by the length already there, to exactly 4095 bytes. A complete header of that size is
  // still accepted in AHeaderAtTheLimitIsAcceptedWithTheBodyBytesThatCameWithIt; this one fails
  // because the limit is reached without a blank line.
  long_header += std::string(4095 - long_header.size(), 'a');  // 4095 bytes, no blank line
  struct Case {
    const char* name;
    std::function<void(ScriptServer&, int)> answer;
    // Doubles as the switch for the checks below: a non-empty text means that the header was never
    // accepted, so there is no body to drain.
    const char* failure;   // the track's failure, "" when the header was accepted
    int end_code;          // the reader's end code once the body ends (-1: not checked)
    const char* log;
  } cases[] = {
      {"header too long", [&](ScriptServer&, int fd) { ScriptServer::send_all(fd, long_header); },
       "no response from server", -1, "response headers too long"},
      {"never answers", [](ScriptServer& s, int fd) { s.stall(fd); }, "no response from server",
       -1, ""},
      {"closes inside the header",
       [](ScriptServer&, int fd) { ScriptServer::send_all(fd, "HTTP/1.0 200 OK\r\nCont"); },
       "no response from server", -1, ""},
      {"short body",
       [](ScriptServer&, int fd) { ScriptServer::send_all(fd, ok_header(1000) + std::string(500, 'x')); },
       "", kEndConnection, "stream ended after 500 of 1000 announced bytes"},
      {"stalls in the body",
       [](ScriptServer& s, int fd) {
         ScriptServer::send_all(fd, ok_header(1000) + std::string(10, 'x'));
         // Holding the socket open after 10 of 1000 bytes makes the reader run into its time-out;
         // closing it would give kEndConnection, as in the row above.
         s.stall(fd);
       },
       "", kEndTimeout, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec = Recorder{};
    g_connection = StreamConnection{};
    ScriptServer server([&](ScriptServer& s, int fd, const std::string&) { c.answer(s, fd); });
    ASSERT_TRUE(open(server.url("/a.flac")));
    wait_for_header();
    if (*c.failure) {
      EXPECT_EQ(rec.failed, std::vector<std::string>{c.failure});
    } else {
      EXPECT_TRUE(rec.failed.empty());
      Drained d = drain();
      EXPECT_EQ(d.end_code, c.end_code);
      // The controller's step reports a broken stream.
      g_connection.phase = kPhaseHeaderAccepted;
      // The reader only records its end code. It is this step that turns the code into
      // stream_ended and stream_broken.
      step_connection(engine_tick32());
      EXPECT_TRUE(g_connection.stream_ended);
      EXPECT_TRUE(g_connection.stream_broken);
      EXPECT_TRUE(logged("stream closed unexpectedly (code " + std::to_string(c.end_code) + ")"));
    }
    if (*c.log) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
    // Ends the connection before the server, which is local to this pass, is destroyed.
    net_close();
  }
}

// The announced length alone has to end the body: the reader may neither pass on bytes beyond it
// nor wait for the server to close.
TEST_F(HttpStream, TheBodyEndsAtTheAnnouncedLength) {
  struct Case {
    const char* name;
    bool extra_bytes;
    bool keeps_open;
  } cases[] = {{"trailing bytes", true, false},
               {"connection kept open", false, true},
               {"both, in the header's packet", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](ScriptServer& s, int fd, const std::string&) {
      // Announces 6 bytes, exactly "fLaC!!"; the 4 bytes of JUNK must not reach the decoder.
      ScriptServer::send_all(fd, ok_header(6) + "fLaC!!" + (c.extra_bytes ? "JUNK" : ""));
      if (c.keeps_open) s.stall(fd);
    });
    ASSERT_TRUE(open(server.url("/a")));
    wait_for_header();
    auto t0 = std::chrono::steady_clock::now();
    Drained d = drain(3000);
    // drain() would wait up to 3 seconds, so finishing within 2 shows that the end came from the
    // byte count and not from a wait that ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(d.bytes, "fLaC!!");
    EXPECT_EQ(d.end_code, kEndNormal);
    step_connection(engine_tick32());
    EXPECT_TRUE(g_connection.stream_ended);
    // An end at the announced length is a normal one even if the server still holds the connection
    // open.
    EXPECT_FALSE(g_connection.stream_broken);
    net_close();
  }
}

TEST_F(HttpStream, TheFirstBytesOverruleALabelOnceAndNameTheCodec) {
  struct Case {
    const char* content_type;
    // The RIFF text contains zero bytes, so its length of 16 is passed explicitly; otherwise the
    // string would end after the fifth byte.
    std::string body;
    // A label that contradicts the first bytes costs a second request: the first pass picks by
    // label, finds the mismatch and asks for a reopen, and the second pass keeps the decoder found
    // in the bytes.
    int opens;           // requests the track took
    const char* codec;   // "" when the track failed
    char letter;
  } cases[] = {
      {"audio/mpeg", "fLaC" + std::string(200, '\x01'), 2, "FLAC", kDecoderFlac},
      {"audio/flac", "fLaC" + std::string(200, '\x01'), 1, "FLAC", kDecoderFlac},
      {"application/octet-stream", std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + std::string(100, '\0'), 2, "WAV",
       kDecoderPcm},
      {"text/html", "<html>", 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    rec = Recorder{};
    g_connection = StreamConnection{};
    ScriptServer server([&](ScriptServer&, int fd, const std::string&) {
      ScriptServer::send_all(fd, ok_header(c.body.size(), c.content_type) + c.body);
    });
    rec.current.working_uri = server.url("/track");
    // One pass more than the largest expected count, so a decoder choice that keeps asking for
    // reopens shows up as 3 requests instead of looping forever.
    for (int pass = 0; pass < 3; ++pass) {
      // Emptied before each pass, because a new entry after choose_decoder() is the sign that
      // another pass is needed.
      rec.open_requests.clear();
      ASSERT_TRUE(open(rec.current.working_uri));
      wait_for_header();
      // The data step: wait for 64 bytes or the end of the stream, then choose.
      ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> hold(g_buffer1.lock);
        // The "<html>" body has only 6 bytes and never reaches 64, so the end of the reader has to
        // count too. The lock is needed because the reader fills the buffer at the same time.
        return ring_readable(&g_buffer1) >= 64 || g_reader.state == READER_ENDED;
      })) << "pass " << pass;
      choose_decoder();
      if (rec.open_requests.empty()) break;
    }
    EXPECT_EQ(static_cast<int>(server.requests().size()), c.opens);
    if (*c.codec) {
      EXPECT_TRUE(rec.failed.empty());
      EXPECT_EQ(g_connection.phase, kPhaseDecoderChosen);
      EXPECT_EQ(rec.current.codec_name, c.codec);
      EXPECT_EQ(rec.current.decoder_letter, c.letter);
      // The decoder is pinned only when the bytes overruled the label; a label that was right
      // leaves it open.
      EXPECT_EQ(rec.current.decoder_fixed, c.opens == 2);
    } else {
      EXPECT_EQ(rec.failed, std::vector<std::string>{"unsupported format"});
      EXPECT_TRUE(logged("no decoder for content type 'text/html' (control point said '')"));
    }
    net_close();
  }
}

TEST_F(HttpStream, AHeaderAtTheLimitIsAcceptedWithTheBodyBytesThatCameWithIt) {
  std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nX-Pad: ";
  // Leaves room for the 4 bytes of the closing CR LF CR LF, so the complete header is 4095 bytes
  // long.
  header += std::string(4095 - header.size() - 4, 'b') + "\r\n\r\n";
  ASSERT_EQ(header.size(), 4095u);
  ScriptServer server([&](ScriptServer&, int fd, const std::string&) {
    // Sent in one call, so the body bytes can arrive together with the end of the header; they
    // must go on to Buffer1 and not be lost with the header text.
    ScriptServer::send_all(fd, header + "fLaC!!");
  });
  ASSERT_TRUE(open(server.url("/a")));
  wait_for_header();
  EXPECT_TRUE(rec.failed.empty());
  Drained d = drain();
  EXPECT_EQ(d.bytes, "fLaC!!");
  EXPECT_EQ(d.end_code, kEndNormal);
}

TEST_F(HttpStream, ConnectFailuresAreReportedWithinTheConnectTimeOut) {
  // The first value is the connect limit, 300 ms, which the timing check at the end relies on.
  net_set_timeouts(300, 0, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;

  // A bound port that does not listen refuses the connection.
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  ::bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The socket was bound to port 0, so the system picked a free port; this reads it back into a.
  getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len);
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  EXPECT_FALSE(open(refused));
  EXPECT_EQ(g_reader.end_code, kEndNoConnection);
  EXPECT_TRUE(logged("unable to connect to 127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  ::close(bound);

  // A listener whose accept queue is full drops new connections: the connect times out.
  ScriptServer full([](ScriptServer&, int, const std::string&) {}, 0);
  // Only the port changes; a still holds the loopback address from above.
  a.sin_port = htons(full.port);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect to a full queue would otherwise hold up the test itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(open(full.url("/x")));
  EXPECT_EQ(g_reader.end_code, kEndTimeout);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  // At least 250 ms shows that the attempt waited and was not refused at once; less than 3000 ms
  // shows that the 300 ms limit ended it and not the system's much longer one.
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  // Closed only now: the fillers have to stay connected during the measurement to keep the queue
  // full.
  for (int f : fillers) ::close(f);
}

TEST_F(HttpStream, ControlCharactersInAUrlNeverReachTheServer) {
  ScriptServer server([](ScriptServer&, int fd, const std::string&) {
    ScriptServer::send_all(fd, ok_header(4) + "good");
  });
  // The first four contain control characters; a CR LF passed on unchanged would add a header line
  // of its own to the request. The others have a scheme that is not HTTP, no host, port 0, a port
  // above 65535 and a port that is not a number.
  for (std::string bad : {server.url("/a\r\nX-Injected: 1"), server.url("/a\n"),
                          server.url("/a\tb"), server.url("/a\x7f"), std::string("ftp://h/a"),
                          std::string("http://:80/a"), std::string("http://h:0/a"),
                          std::string("http://h:99999/a"), std::string("http://h:8x/a")}) {
    EXPECT_FALSE(open(bad)) << bad;
  }
  EXPECT_TRUE(logged("unsupported or malformed URL"));
  // A good URL after them: once its answer is read, anything sent before it has reached
  // the server too.
  ASSERT_TRUE(open(server.url("/good")));
  wait_for_header();
  EXPECT_EQ(drain().bytes, "good");
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
  const std::vector<std::string> seen = server.requests();
  // Exactly one request: none of the four bad URLs that name this server led to a request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("GET /good HTTP/1.0\r\n", 0), 0u) << seen[0];
}

TEST_F(HttpStream, RequestLinesAndHostValues) {
  struct Case {
    const char* url;
    // 0 and 0 ask for the whole file without a Range line, 5 and 0 give "bytes=5-", and 0 and 9
    // give "bytes=0-9", the first ten bytes.
    uint64_t start, end;
    const char* request;
  } cases[] = {
      {"http://h/a b", 0, 0,
       "GET /a%20b HTTP/1.0\r\nHost: h\r\nUser-Agent: Quenrick/0.5.9\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"HTTP://nas:8200?id=1", 0, 0,
       "GET /?id=1 HTTP/1.0\r\nHost: nas:8200\r\nUser-Agent: Quenrick/0.5.9\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"https://h:443/x", 5, 0,
       "GET /x HTTP/1.0\r\nHost: h\r\nUser-Agent: Quenrick/0.5.9\r\nAccept: */*\r\n"
       "Range: bytes=5-\r\nConnection: close\r\n\r\n"},
      {"https://h:80", 0, 9,
       "GET / HTTP/1.0\r\nHost: h:80\r\nUser-Agent: Quenrick/0.5.9\r\nAccept: */*\r\n"
       "Range: bytes=0-9\r\nConnection: close\r\n\r\n"},
  };
  // The rows also fix the Host rule: a port is left out only if it is the default of the URL's own
  // scheme, so https drops 443 but keeps 80. The scheme is matched in any case, and a missing path
  // becomes "/", also in front of a query.
  for (const Case& c : cases) {
    std::optional<StreamUrl> u = parse_stream_url(c.url);
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(build_stream_request(*u, c.start, c.end), c.request) << c.url;
  }
  std::string at_limit = "http://h/" + std::string(2042, 'p');
  EXPECT_TRUE(parse_stream_url(at_limit.c_str()));
  EXPECT_FALSE(parse_stream_url((at_limit + "p").c_str()));
}

TEST_F(HttpStream, ANewOpenWhileTheReaderWaitsForRoomLeavesBufferOneToTheNewStream) {
  // At 4 MiB far larger than Buffer1, so the first stream cannot finish and its reader is sure to
  // get stuck waiting for room.
  const std::string endless = pattern(4 * 1024 * 1024, 5);
  ScriptServer first([&](ScriptServer&, int fd, const std::string&) {
    ScriptServer::send_all(fd, ok_header(endless.size()) + endless);
  });
  ScriptServer second([](ScriptServer&, int fd, const std::string&) {
    ScriptServer::send_all(fd, ok_header(8) + "SECOND!!");
  });
  ASSERT_TRUE(open(first.url("/1")));
  wait_for_header();
  // Nobody reads Buffer1: the reader fills it and waits for room.
  ASSERT_TRUE(eventually([] {
    // The flag is set on the reader's side, so it is read under the lock of the buffer.
    std::lock_guard<std::mutex> hold(g_buffer1.lock);
    return g_reader.writer_waiting;
  }));
  // Clears only the slot, so nothing recorded for the first track is carried into the second.
  rec.current = StreamSlot{};
  ASSERT_TRUE(open(second.url("/2")));
  wait_for_header();
  // Exactly these 8 bytes: whatever the first stream had left in Buffer1 is gone, and its reader,
  // which was waiting to write, added nothing after the switch.
  EXPECT_EQ(drain().bytes, "SECOND!!");
}

}  // namespace
}  // namespace streamtest
