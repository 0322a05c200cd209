#include "proto.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

void write_header(int fd, uint32_t n) {
  unsigned char h[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  ASSERT_EQ(write(fd, h, 4), 4);
}

TEST(FrameTest, RoundTripAndBackToBack) {
  Pair p;
  ASSERT_EQ(proto_write_frame(p.a, "{\"a\":1}", 7), 0);
  ASSERT_EQ(proto_write_frame(p.a, "xy", 2), 0);
  sb_guard f;
  ASSERT_EQ(proto_read_frame(p.b, &f), 0);
  EXPECT_STREQ(sb_str(&f.sb), "{\"a\":1}");
  ASSERT_EQ(proto_read_frame(p.b, &f), 0);
  EXPECT_STREQ(sb_str(&f.sb), "xy");
  EXPECT_EQ(f.sb.len, 2u);
  close(p.a);
  p.a = -1;
  EXPECT_EQ(proto_read_frame(p.b, &f), -1);
}

TEST(FrameTest, HeaderSplitAcrossTwoWrites) {
  Pair p;
  std::thread w([&] {
    unsigned char h[4] = {0, 0, 0, 2};
    EXPECT_EQ(write(p.a, h, 2), 2);
    usleep(20000);
    EXPECT_EQ(write(p.a, h + 2, 2), 2);
    EXPECT_EQ(write(p.a, "ok", 2), 2);
  });
  sb_guard f;
  EXPECT_EQ(proto_read_frame(p.b, &f), 0);
  EXPECT_STREQ(sb_str(&f.sb), "ok");
  w.join();
}

TEST(FrameTest, LengthLimits) {
  struct {
    uint32_t len;
    int want;
  } cases[] = {{0, -1}, {PROTO_MAX_FRAME + 1, -1}, {PROTO_MAX_FRAME, 0}};
  for (auto &c : cases) {
    Pair p;
    std::thread w([&] {
      write_header(p.a, c.len);
      if (c.want == 0) {
        std::string body(c.len, 'b');
        size_t off = 0;
        while (off < body.size()) {
          ssize_t r = write(p.a, body.data() + off, body.size() - off);
          ASSERT_GT(r, 0);
          off += static_cast<size_t>(r);
        }
      }
    });
    sb_guard f;
    EXPECT_EQ(proto_read_frame(p.b, &f), c.want) << c.len;
    if (c.want == 0) {
      EXPECT_EQ(f.sb.len, c.len);
    }
    shutdown(p.b, SHUT_RDWR);
    w.join();
  }
}

int tokenize(const std::string &s, std::vector<jsmntok_t> *toks, unsigned cap = PROTO_MAX_TOKENS) {
  toks->assign(cap, jsmntok_t{});
  return proto_tokenize(s.data(), s.size(), toks->data(), cap);
}

// Which texts a request may be: jsmn's strict mode, except that a primitive
// also ends at ':' or the end of the text, and an object or array in key
// position is accepted.
TEST(TokenizeTest, AcceptanceTable) {
  struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"{\"op\":\"ping\"}", true},
      {" {\"a\" : [1, {\"b\":null}] }\r\n", true},
      {"{\"a\":tru}", true},                       // primitives are not validated as literals
      {std::string("{\"a\":1}\0garbage", 15), true},  // a NUL ends the text
      {"{\"a\":1:{}}", true},                      // a primitive ends at ':'
      {"{\"a\":1:\"x\"}", true},
      {"{\"a\":1}2", true},                        // ... and at the end of the text
      {"{{}:\"x\"}", true},                        // object in key position
      {"{\"a\":1,[1]:2}", true},                   // array in key position
      {"{\"k\":\"\x01\x1f\"}", true},              // control bytes inside strings
      {"{\"a\":\"\\u00e9\\n\\/\"}", true},
      {"[{\"id\":1}]", false},                      // first token must be an object
      {"\"str\"", false},
      {"", false},
      {"{1:2}", false},                            // primitive in key position
      {"{\"a\":x}", false},                        // not a primitive start
      {"{\"a\":1 x}", false},
      {"{\"a\":\"\\x\"}", false},                  // bad escape
      {"{\"a\":\"\\u12g4\"}", false},
      {"{\"a\":\"open}", false},
      {"{\"a\":[1}", false},                       // wrong closing kind
      {"{\"a\":1}}", false},
      {"{\"a\":{}", false},                        // unclosed
      {"{\"a\":1\x7f}", false},                    // DEL inside a primitive
  };
  for (auto &c : cases) {
    std::vector<jsmntok_t> t(PROTO_MAX_TOKENS);
    int n = proto_parse_request(c.text.data(), c.text.size(), t.data(), PROTO_MAX_TOKENS);
    EXPECT_EQ(n >= 0, c.accepted) << "text: " << c.text;
  }
}

TEST(TokenizeTest, PrimitiveEndingAtColonGivesTwoTokens) {
  std::string s = "{\"a\":12:34}";
  std::vector<jsmntok_t> t;
  ASSERT_EQ(tokenize(s, &t), 4);
  EXPECT_EQ(t[2].type, JSMN_PRIMITIVE);
  EXPECT_EQ(s.substr(t[2].start, t[2].end - t[2].start), "12");
  EXPECT_EQ(s.substr(t[3].start, t[3].end - t[3].start), "34");
}

TEST(TokenizeTest, KeyPositionContainerIsClosedAndSized) {
  std::string s = "{\"a\":1,{\"x\":2}:3,\"b\":4}";
  std::vector<jsmntok_t> t;
  int n = tokenize(s, &t);
  ASSERT_GT(n, 0);
  EXPECT_EQ(t[3].type, JSMN_OBJECT);
  EXPECT_EQ(s.substr(t[3].start, t[3].end - t[3].start), "{\"x\":2}");
  EXPECT_EQ(t[0].end, static_cast<int>(s.size()));
}

TEST(TokenizeTest, TokenLimit) {
  std::string s = "{\"a\":[";
  for (int i = 0; i < 1021; i++) s += i ? ",1" : "1";
  s += "]}";
  std::vector<jsmntok_t> t;
  EXPECT_EQ(tokenize(s, &t), 1024);  // object, key, array, 1021 elements
  s.insert(s.size() - 2, ",1");
  EXPECT_LT(tokenize(s, &t), 0);
}

TEST(TokenLookupTest, DirectKeysOnly) {
  std::string s = "{\"a\":{\"b\":1,\"c\":[1,2,{\"d\":3}]},\"b\":2,\"b\":9}";
  std::vector<jsmntok_t> t;
  int n = tokenize(s, &t);
  int i = json_obj_idx(s.c_str(), t.data(), n, "b");
  ASSERT_GE(i, 0);
  EXPECT_TRUE(json_tok_eq(s.c_str(), &t[i], "2"));  // first direct "b" wins
  EXPECT_EQ(json_obj_idx(s.c_str(), t.data(), n, "d"), -1);
  int len;
  jsmntype_t type;
  const char *v = json_obj_get(s.c_str(), t.data(), n, "a", &len, &type);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(type, JSMN_OBJECT);
  EXPECT_EQ(*v, '{');
}

TEST(TokenLookupTest, KeyWithoutValueAtEndCountsAsAbsent) {
  std::string s = "{\"x\":1,\"k\"}";
  std::vector<jsmntok_t> t;
  int n = tokenize(s, &t);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(json_obj_idx(s.c_str(), t.data(), n, "k"), -1);
  // A sub-range that stops at the key behaves the same.
  EXPECT_EQ(json_obj_idx(s.c_str(), t.data(), 3, "x"), 2);
  EXPECT_EQ(json_obj_idx(s.c_str(), t.data(), 2, "x"), -1);
}

TEST(TokenLookupTest, EscapesAreNotResolved) {
  std::string s = "{\"a\\\"b\":\"x\\\"y\"}";
  std::vector<jsmntok_t> t;
  int n = tokenize(s, &t);
  EXPECT_EQ(json_obj_idx(s.c_str(), t.data(), n, "a\"b"), -1);
  int i = json_obj_idx(s.c_str(), t.data(), n, "a\\\"b");
  ASSERT_GE(i, 0);
  char out[8];
  json_tok_copy(s.c_str(), &t[i], out, sizeof out);
  EXPECT_STREQ(out, "x\\\"y");
}

TEST(TokenValueTest, CopyIntAndBool) {
  std::string s = "{\"long\":\"" + std::string(70, 'L') +
                  "\",\"s\":\"42\",\"f\":1.9,\"t\":true,\"one\":1,\"sf\":\"false\","
                  "\"big\":99999999999999999999,\"neg\":-7}";
  std::vector<jsmntok_t> t;
  int n = tokenize(s, &t);
  auto tok = [&](const char *k) { return &t[json_obj_idx(s.c_str(), t.data(), n, k)]; };
  char id[64];
  json_tok_copy(s.c_str(), tok("long"), id, sizeof id);
  EXPECT_EQ(strlen(id), 63u);
  json_tok_copy(s.c_str(), tok("long"), id, 0);  // cap 0 writes nothing
  EXPECT_EQ(json_tok_int(s.c_str(), tok("s")), 42);
  EXPECT_EQ(json_tok_int(s.c_str(), tok("f")), 1);
  EXPECT_EQ(json_tok_int(s.c_str(), tok("t")), 0);
  EXPECT_EQ(json_tok_int(s.c_str(), tok("big")), INT64_MAX);
  EXPECT_EQ(json_tok_int(s.c_str(), tok("neg")), -7);
  EXPECT_EQ(json_tok_bool(s.c_str(), tok("t")), 1);
  EXPECT_EQ(json_tok_bool(s.c_str(), tok("one")), -1);
  EXPECT_EQ(json_tok_bool(s.c_str(), tok("sf")), 0);
}

}  // namespace
