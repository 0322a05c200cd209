#include "util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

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
      {"\x01", "\\u0001"},
      {"\x1b", "\\u001b"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"a\"b\\c/", "a\\\"b\\\\c/"},
      {std::string("\0x", 2), "\\u0000x"},
  };
  for (auto &c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;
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
