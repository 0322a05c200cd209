// The wire through the daemon's socket: a frame that stops half way is
// closed after the limit while an idle connection stays; request ids come
// back as the client sent them, in replies that are always valid JSON; texts
// the acceptance rules refuse are refused.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

// Milliseconds until the daemon closes c (a read returns 0), or -1 when it
// has not within wait_ms.
long long ms_until_closed(conn_t &c, int wait_ms) {
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
  };
  while (elapsed() < wait_ms) {
    struct pollfd pfd = {c.fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char b;
    if (read(c.fd, &b, 1) <= 0) return elapsed();
  }
  return -1;
}

TEST(WireTest, IncompleteFrameIsClosedAfterTheLimit) {
  const int limit_ms = 1000;
  daemon_proc d;
  d.prepare();
  scoped_env rest("VORND_TEST_FRAME_REST_MS", std::to_string(limit_ms));
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  std::string ping = op_req("ping");
  unsigned char hdr[4] = {0, 0, static_cast<unsigned char>(ping.size() >> 8),
                          static_cast<unsigned char>(ping.size())};

  // Half a header, then nothing: closed after the limit, long before the
  // daemon's usual one.
  conn_t half(d.sock);
  ASSERT_EQ(half.send_raw(hdr, 2), 0);
  long long closed = ms_until_closed(half, 8000);
  EXPECT_GE(closed, limit_ms - 50);
  EXPECT_GE(closed, 0) << "an incomplete frame held its connection";

  // A header two bytes at a time with a pause, then the payload: answered.
  conn_t paced(d.sock);
  ASSERT_EQ(paced.send_raw(hdr, 2), 0);
  usleep(100000);
  ASSERT_EQ(paced.send_raw(hdr + 2, 2), 0);
  ASSERT_EQ(paced.send_raw(ping.data(), ping.size()), 0);
  EXPECT_EQ(paced.next(), "{\"id\":\"t\",\"ok\":true,\"result\":{\"pong\":true}}");

  // Waiting for a frame to begin has no limit.
  conn_t idle(d.sock);
  usleep(limit_ms * 1500);
  EXPECT_EQ(idle.ask(ping), "{\"id\":\"t\",\"ok\":true,\"result\":{\"pong\":true}}");
}

// Each id is written into the request as raw JSON text; the reply's id must
// be that string again (escapes as sent, nothing escaped twice), cut whole
// escapes at 63 bytes, and UTF-8.
TEST(WireTest, IdsComeBackAsTheClientSentThem) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  std::string a60(60, 'a');
  struct {
    std::string id_json, id_back;
  } cases[] = {
      {"\"plain\"", "plain"},
      {"\"a\\\"b\\\\c\\/\\u00e9\\n\\uD83D\\uDE00\"", "a\\\"b\\\\c\\/\\u00e9\\n\\uD83D\\uDE00"},
      {"\"x\xffy\xc3\"", "x\xef\xbf\xbdy\xef\xbf\xbd"},  // not UTF-8
      {"\"c\x01\x1f\"", "c\\u0001\\u001f"},              // raw control bytes
      {"\"" + a60 + "\\u00e9\"", a60},                   // the escape cut at 63 bytes is dropped
      {"\"" + a60 + "xy\\n\"", a60 + "xy"},
      {"\"" + a60 + "\\ud83d\\ude00\"", a60},
      {"\"" + std::string(61, 'b') + "\\\\\"", std::string(61, 'b') + "\\\\"},
      {"7", "7"},
      {"1\"a", "1\\\"a"},  // a primitive's bytes
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.id_json);
    std::string reply = c.ask("{\"id\":" + k.id_json + ",\"op\":\"ping\"}");
    EXPECT_EQ(reply, "{\"id\":\"" + k.id_back + "\",\"ok\":true,\"result\":{\"pong\":true}}");
    EXPECT_EQ(json_is_value(reply.data(), reply.size()), 1);
    // Error replies and event frames carry the id the same way.
    reply = c.ask("{\"id\":" + k.id_json + ",\"op\":\"no_such_op\"}");
    EXPECT_EQ(reply, "{\"id\":\"" + k.id_back + "\",\"ok\":false,\"code\":\"ENOOP\",\"error\":\"unknown op\"}");
    auto frames = stream_all(c, "{\"id\":" + k.id_json + ",\"op\":\"exec\",\"args\":{\"cmd\":\"/bin/true\"}}");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().rfind("{\"id\":\"" + k.id_back + "\",\"event\":\"done\"", 0), 0u) << frames.back();
  }
}

// A '"' inside a primitive belongs to it: the primitive ends at the ':', and
// what follows cannot start a token.
TEST(WireTest, TextsTheRulesRefuseAreRefused) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  const std::string eproto = "{\"id\":\"\",\"ok\":false,\"code\":\"EPROTO\",\"error\":\"invalid JSON\"}";
  for (const char *text : {"{\"id\":\"q\",\"op\":\"ping\",\"x\":1\"a:b}", "{\"id\":\"q\",\"op\":\"ping\",\"x\":t\"a:\"}"})
    EXPECT_EQ(c.ask(text), eproto) << text;
  EXPECT_EQ(c.ask("{\"id\":\"q\",\"op\":\"ping\",\"x\":1\"a:2}"),
            "{\"id\":\"q\",\"ok\":true,\"result\":{\"pong\":true}}");
}

}  // namespace
