#include "util.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

#define FFFD "\xef\xbf\xbd"

std::string escaped(const std::string &in) {
  sb_guard g;
  EXPECT_EQ(sb_json_escape(&g, in.data(), in.size()), 0);
  return sb_str(&g.sb);
}

TEST(SbTest, GrowsFrom256ByDoublingToFitTerminator) {
  sb_guard a;
  std::string big(300, 'x');
  ASSERT_EQ(sb_append(&a, big.data(), big.size()), 0);
  EXPECT_EQ(a.sb.cap, 512u);
  EXPECT_EQ(a.sb.len, 300u);
  EXPECT_EQ(a.sb.buf[300], 0);
  sb_guard b;
  ASSERT_EQ(sb_append(&b, "x", 1), 0);
  EXPECT_EQ(b.sb.cap, 256u);
  // 255 bytes plus terminator fill 256 exactly; one more byte doubles.
  sb_guard c;
  std::string s255(255, 'y');
  sb_append(&c, s255.data(), 255);
  EXPECT_EQ(c.sb.cap, 256u);
  sb_append(&c, "z", 1);
  EXPECT_EQ(c.sb.cap, 512u);
}

TEST(SbTest, PrintfAppendsLongFormattedText) {
  sb_guard g;
  sb_appendz(&g, "start:");
  std::string longs(1000, 'q');
  ASSERT_EQ(sb_printf(&g, "%s|%d", longs.c_str(), 42), 0);
  EXPECT_EQ(std::string(sb_str(&g.sb)), "start:" + longs + "|42");
}

TEST(SbTest, JsonEscapeTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\x01", "\\u0001"},
      {"\x1b", "\\u001b"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"a\"b\\c/", "a\\\"b\\\\c/"},
      {std::string("\0x", 2), "\\u0000x"},
      // Valid UTF-8 passes unchanged; each byte of invalid UTF-8 becomes U+FFFD.
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" FFFD "b"},
      {"\xc3", FFFD},                                // cut sequence
      {"\xc0\x80", FFFD FFFD},                      // overlong form
      {"\xed\xa0\x80", FFFD FFFD FFFD},            // an encoded surrogate
      {"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // beyond U+10FFFF
      {"\xe2\x82\"", FFFD FFFD "\\\""},
  };
  for (auto &c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;
  // The same at every offset of a long run of plain text (runs are scanned
  // sixteen bytes at a time), and when the text comes in two pieces split
  // anywhere (the held bytes of a cut sequence go in front of the second).
  for (auto &c : cases) {
    for (size_t at = 0; at < 40; at++) {
      std::string pad_a(at, 'a'), pad_b(40 - at, 'b');
      std::string in = pad_a + c.in + pad_b;
      ASSERT_EQ(escaped(in), pad_a + c.out + pad_b) << at << " " << c.out;
      for (size_t cut = at; cut <= at + c.in.size(); cut++) {
        sb_guard g;
        long held = sb_json_escape_piece(&g, in.data(), cut, 0);
        ASSERT_GE(held, 0);
        ASSERT_LE(held, 3);
        std::string rest = in.substr(cut - static_cast<size_t>(held));
        ASSERT_EQ(sb_json_escape_piece(&g, rest.data(), rest.size(), 1), 0);
        EXPECT_EQ(std::string(sb_str(&g.sb)), pad_a + c.out + pad_b) << cut << " " << c.out;
      }
    }
  }
}

// The raw text of a request string goes out so that the client decodes what
// it sent: escapes kept, a cut escape at the end dropped.
TEST(SbTest, JsonEscapeRawTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\\\"b\\\\c\\/d\\n\\u00e9\\uD83D\\uDE00", "a\\\"b\\\\c\\/d\\n\\u00e9\\uD83D\\uDE00"},
      {"x\\", "x"},                 // cut after the backslash
      {"x\\u00", "x"},              // cut inside \u
      {"x\\ud83d", "x"},            // cut after a pair's first half
      {"x\\ud83d\\", "x"},
      {"x\\ud83d\\ude0", "x"},
      {"x\\ud83dy", "x\\ufffdy"},   // lone surrogates
      {"\\ude00y", "\\ufffdy"},
      {"\\ud83d\\u0041", "\\ufffd\\u0041"},
      {"a\"b", "a\\\"b"},         // raw bytes a string cannot hold (a primitive's)
      {"1\\q", "1\\\\q"},         // a backslash starting no escape stands for itself
      {"\\u12g4", "\\\\u12g4"},
      {"\x01\xff", "\\u0001" FFFD},
  };
  for (auto &c : cases) {
    sb_guard g;
    EXPECT_EQ(sb_json_escape_raw(&g, c.in.data(), c.in.size()), 0);
    EXPECT_EQ(std::string(sb_str(&g.sb)), c.out) << c.in;
  }
}

TEST(SbTest, KeyValueWriters) {
  sb_guard g;
  sb_appendz(&g, "{");
  sb_kv_str(&g, "s", nullptr, 1);
  sb_kv_str(&g, "q", "a\"b", 1);
  sb_kv_int(&g, "i", -5, 1);
  sb_kv_bool(&g, "b", 1, 1);
  sb_kv_raw(&g, "r", "[1,2]", 0);
  sb_appendz(&g, "}");
  EXPECT_STREQ(sb_str(&g.sb), "{\"s\":\"\",\"q\":\"a\\\"b\",\"i\":-5,\"b\":true,\"r\":[1,2]}");
}

TEST(Base64Test, EncodePadsLastGroup) {
  struct {
    const char *in, *out;
  } cases[] = {{"", ""}, {"h", "aA=="}, {"hi", "aGk="}, {"hij", "aGlq"}, {"hijk", "aGlqaw=="}};
  for (auto &c : cases) {
    size_t n = strlen(c.in);
    char out[32];
    EXPECT_EQ(b64_encode(reinterpret_cast<const unsigned char *>(c.in), n, out), strlen(c.out));
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(b64_encoded_len(n), strlen(c.out));
  }
}

TEST(Base64Test, DecodeRules) {
  struct {
    const char *in;
    size_t cap;
    ssize_t want;
  } cases[] = {
      {"aGk=", 8, 2}, {"aG k=", 8, 2}, {"aGk", 8, 2},   {"aGk-", 8, -1},
      {"aGk=", 1, -1}, {"aGk=!!!", 8, 2}, {"a_k=", 8, -1}, {"", 8, 0},
  };
  for (auto &c : cases) {
    unsigned char out[8];
    ssize_t r = b64_decode(c.in, strlen(c.in), out, c.cap);
    EXPECT_EQ(r, c.want) << c.in;
    if (r == 2) {
      EXPECT_EQ(memcmp(out, "hi", 2), 0) << c.in;
    }
  }
}

// Every byte value at every length around the grouped paths' edges, both
// ways; decoding stops at the capacity exactly, and spaces anywhere in a long
// text are skipped.
TEST(Base64Test, RoundTripsAllBytesAtEveryLength) {
  std::string data;
  for (int i = 0; i < 600; i++) data += static_cast<char>((i * 7 + i / 256) & 0xFF);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
  for (size_t n = 0; n <= data.size(); n += (n < 40 ? 1 : 37)) {
    std::string text(b64_encoded_len(n) + 1, '\0');
    ASSERT_EQ(b64_encode(bytes, n, text.data()), b64_encoded_len(n)) << n;
    text.resize(b64_encoded_len(n));
    for (char ch : text) ASSERT_TRUE(isalnum(static_cast<unsigned char>(ch)) || strchr("+/=", ch)) << n;
    std::vector<unsigned char> back(n + 1);
    ASSERT_EQ(b64_decode(text.data(), text.size(), back.data(), n), static_cast<ssize_t>(n)) << n;
    EXPECT_EQ(memcmp(back.data(), bytes, n), 0) << n;
    if (n > 0) {
      EXPECT_EQ(b64_decode(text.data(), text.size(), back.data(), n - 1), -1) << n;
    }
    std::string spaced = text;
    for (size_t at = 1; at < spaced.size(); at += 11) spaced.insert(at, at % 2 ? "\n" : " \t");
    std::vector<unsigned char> back2(n + 1);
    ASSERT_EQ(b64_decode(spaced.data(), spaced.size(), back2.data(), n), static_cast<ssize_t>(n)) << n;
    EXPECT_EQ(memcmp(back2.data(), bytes, n), 0) << n;
  }
  // A character outside the alphabet in the middle of a long text is refused.
  EXPECT_EQ(b64_decode("aGlqaGlq-GlqaGlq", 16, std::vector<unsigned char>(16).data(), 16), -1);
}

TEST(JsonIsValueTest, Table) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \t\r\n[1, -0.5e+3, 2E-2, true, false, null, \"\"] ", true},
      {"{\"a\":{\"b\":[{}]},\"c\":\"\\u00e9\\ud83d\\ude00\\/\\b\"}", true},
      {"\"\xe2\x82\xac\x7f\"", true},
      {"0", true},
      {"", false},
      {"   ", false},
      {"{} {}", false},                // exactly one value
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[1 2]", false},
      {"{\"a\":1", false},           // cut
      {"{\"a\":\"b", false},
      {"[", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"tru", false},
      {"truex", false},
      {"NaN", false},
      {"\"a\\nb\"", true},
      {"\"a\nb\"", false},
      {"\"a\x01b\"", false},        // raw control byte
      {std::string("\"a\0b\"", 5), false},
      {"\"\\x\"", false},          // bad escape
      {"\"\\u12\"", false},
      {"\"\\ud83d\"", false},      // lone surrogates
      {"\"\\ude00\"", false},
      {"\"\\ud83d\\u0041\"", false},
      {"\"\xff\"", false},          // invalid UTF-8
      {"\"\xc0\x80\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\xef\xbb\xbf{}", false},    // a byte-order mark is not whitespace
      {"{\"a\"\f:1}", false},
  };
  for (auto &c : cases) EXPECT_EQ(json_is_value(c.text.data(), c.text.size()), c.ok ? 1 : 0) << c.text;
}

TEST(JsonIsValueTest, NestingIsBoundedNotRecursive) {
  std::string ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
  EXPECT_EQ(json_is_value(ok.data(), ok.size()), 1);
  std::string deep = "[" + ok + "]";
  EXPECT_EQ(json_is_value(deep.data(), deep.size()), 0);
  std::string huge(1 << 20, '[');
  EXPECT_EQ(json_is_value(huge.data(), huge.size()), 0);
}

// Generated texts, judged by this helper and independently by Python's json
// module (strict: no NaN or Infinity, the text UTF-8, the decoded strings
// free of lone surrogates). Also: whatever sb_json_escape or
// sb_json_escape_raw make of any bytes is a valid string, and the latter
// decodes to what the raw text decoded to.
class JsonOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    char tmpl[] = "/tmp/vornd-json-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  // For each text: "1 HEX" when Python accepts it (HEX: the UTF-8 of the
  // decoded value when it is a string, else empty), "0" when not.
  std::vector<std::string> python(const std::vector<std::string> &texts) {
    static const char script[] =
        "import sys, json\n"
        "def bad(x): raise ValueError(x)\n"
        "def walk(v):\n"
        "    todo = [v]\n"
        "    while todo:\n"
        "        x = todo.pop()\n"
        "        if isinstance(x, str): x.encode('utf-8')\n"
        "        elif isinstance(x, list): todo.extend(x)\n"
        "        elif isinstance(x, dict): todo.extend(x.keys()); todo.extend(x.values())\n"
        "for line in sys.stdin:\n"
        "    try:\n"
        "        v = json.loads(bytes.fromhex(line.strip()).decode('utf-8'), parse_constant=bad)\n"
        "        walk(v)\n"
        "        print('1', v.encode('utf-8').hex() if isinstance(v, str) else '')\n"
        "    except Exception:\n"
        "        print('0')\n";
    std::ofstream(dir_ + "/oracle.py") << script;
    {
      std::ofstream in(dir_ + "/in");
      static const char hex[] = "0123456789abcdef";
      for (const std::string &t : texts) {
        for (unsigned char c : t) in << hex[c >> 4] << hex[c & 15];
        in << "\n";
      }
    }
    std::vector<std::string> out;
    FILE *f = popen(("python3 " + dir_ + "/oracle.py < " + dir_ + "/in").c_str(), "r");
    if (!f) return out;
    char line[1 << 16];
    while (fgets(line, sizeof line, f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
      out.push_back(l);
    }
    pclose(f);
    return out;
  }
  std::string dir_;
};

// A random JSON text, mostly valid, built from pieces that reach every rule.
struct json_gen {
  unsigned long long state;
  explicit json_gen(unsigned long long seed) : state(seed) {}
  unsigned next(unsigned n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state >> 33) % n);
  }
  std::string str_body() {
    static const char *const parts[] = {
        "a", "Z", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
        "\\u00e9", "\\u0000", "\\uD83D\\uDE00", "\\ud800", "\\udc00", "\\u12", "\\x", "\\",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc0\x80", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "\xe2\x82", "\x01", "\x7f", "\t", "\""};
    std::string s;
    for (unsigned k = next(5); k > 0; k--) s += parts[next(sizeof parts / sizeof *parts)];
    return s;
  }
  std::string value(int depth) {
    static const char *const atoms[] = {"0", "-1", "12.5", "1e5", "-0.0E-2", "01", "1.", "-",
                                        ".5", "true", "false", "null", "tru", "nul", "NaN", "1e+"};
    unsigned pick = next(depth > 4 ? 2 : 4);
    if (pick == 0) return atoms[next(sizeof atoms / sizeof *atoms)];
    if (pick == 1) return "\"" + str_body() + "\"";
    std::string s = pick == 2 ? "[" : "{";
    for (unsigned k = next(4); k > 0; k--) {
      if (pick == 3) s += "\"" + str_body() + "\"" + (next(8) ? ":" : "");
      s += value(depth + 1);
      if (k > 1 || !next(10)) s += ",";
    }
    return s + (pick == 2 ? "]" : "}");
  }
  std::string text() {
    static const char *const ws[] = {"", " ", "\n", "\r\t", "\f", "\xc2\xa0"};
    std::string s = ws[next(4)] + value(0) + ws[next(next(6) ? 4 : 6)];
    // A few mutations: a byte dropped, a byte inserted, the text cut.
    for (unsigned m = next(4); m > 0 && !s.empty(); m--) {
      size_t at = next(static_cast<unsigned>(s.size()));
      switch (next(3)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, "{}[]\":,\\ 0e-.x\x80\x00"[next(17)]); break;
        default: s.resize(at);
      }
    }
    return s;
  }
};

TEST_F(JsonOracleTest, HelperAgreesWithPython) {
  json_gen gen(20261215);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; i++) texts.push_back(gen.text());
  std::vector<std::string> verdicts = python(texts);
  ASSERT_EQ(verdicts.size(), texts.size());
  int valid = 0;
  for (size_t i = 0; i < texts.size(); i++) {
    bool py = verdicts[i][0] == '1';
    valid += py;
    EXPECT_EQ(json_is_value(texts[i].data(), texts[i].size()), py ? 1 : 0) << texts[i];
  }
  // The generator reaches both sides often enough to mean something.
  EXPECT_GT(valid, 2000);
  EXPECT_LT(valid, 18000);
}

TEST_F(JsonOracleTest, EscapedTextIsAlwaysAValidString) {
  json_gen gen(7);
  std::vector<std::string> raws, texts;
  for (int i = 0; i < 5000; i++) {
    std::string raw = gen.str_body() + gen.str_body();
    if (gen.next(3) == 0) raw.resize(gen.next(static_cast<unsigned>(raw.size()) + 1));  // cut
    raws.push_back(raw);
    texts.push_back("\"" + raw + "\"");
    sb_guard a, b;
    sb_json_escape(&a, raw.data(), raw.size());
    sb_json_escape_raw(&b, raw.data(), raw.size());
    texts.push_back("\"" + std::string(sb_str(&a.sb)) + "\"");
    texts.push_back("\"" + std::string(sb_str(&b.sb)) + "\"");
  }
  std::vector<std::string> verdicts = python(texts);
  ASSERT_EQ(verdicts.size(), texts.size());
  int compared = 0;
  for (size_t i = 0; i < raws.size(); i++) {
    const std::string &as_sent = verdicts[3 * i];
    EXPECT_EQ(verdicts[3 * i + 1][0], '1') << texts[3 * i + 1];
    EXPECT_EQ(json_is_value(texts[3 * i + 1].data(), texts[3 * i + 1].size()), 1);
    EXPECT_EQ(verdicts[3 * i + 2][0], '1') << texts[3 * i + 2];
    EXPECT_EQ(json_is_value(texts[3 * i + 2].data(), texts[3 * i + 2].size()), 1);
    // A string the sender could have sent reads back the same.
    if (as_sent[0] == '1') {
      EXPECT_EQ(verdicts[3 * i + 2], as_sent) << raws[i];
      compared++;
    }
  }
  EXPECT_GT(compared, 500);
}

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornd-util-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string &name, size_t n) {
    std::string p = dir_ + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string data(n, 'd');
    EXPECT_EQ(::write(fd, data.data(), n), static_cast<ssize_t>(n));
    close(fd);
    return p;
  }
  std::string dir_;
};

TEST_F(TempFileTest, ReadFileAllLimitIsInclusive) {
  sb_guard g;
  EXPECT_EQ(read_file_all(write("exact", 4096).c_str(), &g, 4096), 0);
  EXPECT_EQ(g.sb.len, 4096u);
  sb_guard h;
  EXPECT_EQ(read_file_all(write("over", 4097).c_str(), &h, 4096), -1);
  sb_guard e;
  EXPECT_EQ(read_file_all(write("empty", 0).c_str(), &e, 10), 0);
  EXPECT_EQ(e.sb.buf, nullptr);
  EXPECT_EQ(read_file_all((dir_ + "/missing").c_str(), &e, 10), -1);
}

TEST_F(TempFileTest, ReadFileAllAppends) {
  sb_guard g;
  sb_appendz(&g, "pre");
  ASSERT_EQ(read_file_all(write("f", 3).c_str(), &g, 100), 0);
  EXPECT_STREQ(sb_str(&g.sb), "preddd");
}

TEST(GenIdTest, SixteenLowercaseHexDigitsAndFresh) {
  char a[17], b[17];
  gen_id(a);
  gen_id(b);
  EXPECT_EQ(strlen(a), 16u);
  EXPECT_EQ(strspn(a, "0123456789abcdef"), 16u);
  EXPECT_STRNE(a, b);
}

}  // namespace
