#include "proto.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

long long ms_since(const std::chrono::steady_clock::time_point &t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

// Once a frame has begun, all of it must arrive within the limit, counted
// from its first byte; the wait for the first byte has no limit.
TEST(FrameTest, RestOfAFrameMustFollowWithinTheLimit) {
  struct {
    const char *what;
    std::vector<std::string> parts;  // written 60 ms apart
    int rest_ms;
    int want;
  } cases[] = {
      {"half a header", {std::string("\0\0", 2)}, 300, -1},
      {"header, half the payload", {std::string("\0\0\0\4ab", 6)}, 300, -1},
      {"header two bytes at a time", {std::string("\0\0", 2), std::string("\0\2", 2), "ok"}, 5000, 0},
      {"late first byte", {"", "", "", "", "", std::string("\0\0\0\2ok", 6)}, 100, 0},
      {"a trickle beyond the limit", {std::string("\0\0\0\x0a", 4), "a", "b", "c", "d", "e", "f", "g"}, 200, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    std::thread w([&] {
      for (const std::string &part : c.parts) {
        usleep(60000);
        if (part.empty()) continue;
        EXPECT_EQ(write(p.a, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    sb_guard f;
    int r = proto_read_frame_within(p.b, &f, PROTO_MAX_FRAME, c.rest_ms);
    int e = errno;
    long long took = ms_since(t0);
    EXPECT_EQ(r, c.want);
    if (c.want < 0) {
      EXPECT_EQ(e, ETIMEDOUT);
      EXPECT_GE(took, c.rest_ms);
      EXPECT_LT(took, c.rest_ms + 5000);
    } else {
      EXPECT_STREQ(sb_str(&f.sb), "ok");
    }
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
      // A '"' inside a primitive is one of its bytes, not a string's start:
      // the primitive ends at the ':', and b cannot start a token.
      {"{\"id\":\"q\",\"op\":\"ping\",\"x\":1\"a:b}", false},
      {"{\"x\":1\"a:2}", true},
  };
  for (auto &c : cases) {
    std::vector<jsmntok_t> t(PROTO_MAX_TOKENS);
    int n = proto_parse_request(c.text.data(), c.text.size(), t.data(), PROTO_MAX_TOKENS);
    EXPECT_EQ(n >= 0, c.accepted) << "text: " << c.text;
  }
}

// The acceptance rules of request texts, applied directly in one pass; the
// token count of an accepted text, or -1. Where a key is expected (rule 2)
// is tracked as the tokenizer tracks it: every token is attached to an
// anchor (after '{' or '[' that container; after ':' the token before it;
// after a closing bracket, and after ',' that follows a string or primitive,
// the innermost open container), and a key is
// expected when the anchor is an object or a key that already has its value.
int reference_tokens(const std::string &in) {
  size_t len = strnlen(in.data(), in.size());  // rule 6: a NUL ends the text
  const char *s = in.data();
  struct tok_t {
    char type;  // o(bject) a(rray) s(tring) p(rimitive)
    bool open;
    int size;
  };
  std::vector<tok_t> toks;
  int anchor = -1;
  auto innermost_open = [&] {
    for (int i = static_cast<int>(toks.size()) - 1; i >= 0; i--)
      if (toks[i].open) return i;
    return -1;
  };
  auto add = [&](char type, bool open) {
    if (toks.size() == PROTO_MAX_TOKENS) return false;  // rule 6
    if (anchor >= 0) toks[anchor].size++;
    toks.push_back({type, open, 0});
    return true;
  };
  auto ends_primitive = [](char c) { return strchr(" \t\r\n,:]}", c) != nullptr; };
  for (size_t i = 0; i < len; i++) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '{' || c == '[') {  // also where a key is expected (rule 2)
      if (!add(c == '{' ? 'o' : 'a', true)) return -1;
      anchor = static_cast<int>(toks.size()) - 1;
    } else if (c == '}' || c == ']') {  // rule 5
      int o = innermost_open();
      if (o < 0 || toks[o].type != (c == '}' ? 'o' : 'a')) return -1;
      toks[o].open = false;
      anchor = innermost_open();
    } else if (c == ':') {
      anchor = static_cast<int>(toks.size()) - 1;
    } else if (c == ',') {
      bool scalar = anchor >= 0 && (toks[anchor].type == 's' || toks[anchor].type == 'p');
      if (scalar && innermost_open() >= 0) anchor = innermost_open();
    } else if (c == '"') {  // rule 4
      size_t j = i + 1;
      for (; j < len && s[j] != '"'; j++) {
        if (s[j] != '\\') continue;
        if (++j >= len) return -1;
        if (s[j] == 'u') {
          for (int k = 0; k < 4; k++)
            if (++j >= len || !isxdigit(static_cast<unsigned char>(s[j]))) return -1;
        } else if (!strchr("\"/\\bfnrt", s[j])) {
          return -1;
        }
      }
      if (j >= len || !add('s', false)) return -1;
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {  // rule 1
      if (anchor >= 0 && (toks[anchor].type == 'o' || (toks[anchor].type == 's' && toks[anchor].size > 0)))
        return -1;  // rule 2
      size_t j = i;
      for (; j < len && !ends_primitive(s[j]); j++)  // rule 3
        if (static_cast<unsigned char>(s[j]) < 0x20 || static_cast<unsigned char>(s[j]) >= 0x7f) return -1;
      if (!add('p', false)) return -1;
      i = j - 1;
    } else {
      return -1;  // rule 1
    }
  }
  if (innermost_open() >= 0) return -1;                   // rule 5
  if (toks.empty() || toks[0].type != 'o') return -1;     // rule 7
  return static_cast<int>(toks.size());
}

// Texts from pieces of requests, valid and broken, put together at random
// (fixed seed), and requests with a few bytes changed.
TEST(TokenizeTest, AgreesWithTheRulesOnGeneratedTexts) {
  static const char *const pieces[] = {
      "{", "}", "[", "]", ":", ",", " ", "\n", "\"id\"", "\"op\"", "\"ping\"", "\"a:b\"", "\"\"",
      "\"", "\\", "\"\\\"x\"", "\"\\u00e9\"", "\"\\u12\"", "\"\\q\"", "\"\x01\xff\"", "1", "-2.5",
      "true", "tru", "null", "1\"a", "t\"", "x", "\x7f", "\x01", "\xc3\xa9", "{\"id\":\"q\",\"op\":\"ping\"",
      "\"x\":1\"a:b}", "1:2", "{}", "[]", "{}:", "[]:", ":,", "\"k\":", "" /* a NUL */, "\"\\"};
  const std::string seeds[] = {
      "{\"id\":\"q\",\"op\":\"ping\",\"x\":1\"a:b}",
      "{\"id\":7,\"op\":\"bin_check\",\"args\":{\"names\":[\"sh\",1,{\"k\":[true]}]}}",
      "{\"a\":\"x\\\"y:z\",\"b\":[1,2:3],{\"c\":null}:\"d\"}",
  };
  unsigned long long state = 20261215;
  auto next = [&](unsigned n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state >> 33) % n);
  };
  int accepted = 0, total = 0;
  std::vector<jsmntok_t> t(PROTO_MAX_TOKENS);
  for (int round = 0; round < 60000; round++) {
    std::string text;
    if (round % 2) {
      for (unsigned k = 2 + next(12); k > 0; k--) {
        const char *p = pieces[next(sizeof pieces / sizeof *pieces)];
        text += *p ? p : std::string(1, '\0');
      }
    } else {
      text = seeds[next(3)];
      for (unsigned m = 1 + next(3); m > 0; m--) {
        size_t at = next(static_cast<unsigned>(text.size()));
        switch (next(3)) {
          case 0: text.erase(at, 1); break;
          case 1: text.insert(at, 1, "{}[]\":,\\ 1tx\x01\x80"[next(14)]); break;
          default: text[at] = "\":,\\ 1"[next(6)];
        }
      }
    }
    int want = reference_tokens(text);
    int got = proto_parse_request(text.data(), text.size(), t.data(), PROTO_MAX_TOKENS);
    EXPECT_EQ(got, want) << "text: " << text;
    if (got != want && ++total > 20) break;  // enough to see the pattern
    accepted += want >= 0;
  }
  EXPECT_GT(accepted, 3000);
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
