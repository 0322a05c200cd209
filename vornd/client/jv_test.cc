/*
 * Tests jv's parsing, lookup and printing by comparing the text jv_pretty writes for sample
 * documents, and by walking paths through a parsed tree.
 */
#include "jv.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

// Captures jv_pretty's output as a string through open_memstream. Text that jv_parse rejects
// yields "<unparsed>".
std::string pretty(const std::string &js) {
  jv_t v;
  if (jv_parse(js.data(), js.size(), &v) < 0) return "<unparsed>";
  char *buf = nullptr;
  size_t n = 0;
  FILE *f = open_memstream(&buf, &n);
  jv_pretty(f, v);
  fclose(f);
  std::string s(buf, n);
  free(buf);
  return s;
}

// How results look to a person: nesting by indentation, flat object lists
// as tables with wide columns last, multi-line text as a block, escapes
// resolved.
TEST(VornctlPrettyTest, ResultsAsPeopleReadThem) {
  // In the rows case, the 45-character cmd column moves last, and the second row, which has no
  // cmd, ends in an empty cell. The last two cases, a cut-off object and trailing text, expect
  // "<unparsed>".
  const struct {
    std::string json, text;
  } cases[] = {
      {"{\"a\":1,\"b\":{\"c\":true,\"d\":null}}", "a: 1\nb:\n  c: true\n  d: null\n"},
      {"{\"list\":[],\"obj\":{},\"tags\":[\"x\",2,false]}", "list: (none)\nobj: {}\ntags: x, 2, false\n"},
      {"{\"rows\":[{\"pid\":1,\"cmd\":\"" + std::string(45, 'c') + "\",\"rss\":5},{\"pid\":22,\"rss\":7}]}",
       "rows:\n  PID  RSS  CMD\n  1    5    " + std::string(45, 'c') + "\n  22   7    \n"},
      {"{\"text\":\"line1\\nline2\\n\"}", "text:\n  line1\n  line2\n"},
      {"{\"s\":\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\/\"}", "s: caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ /\n"},
      {"[{\"k\":\"v\"}]", "K\nv\n"},
      {"[[1,2],\"x\"]", "-\n  - 1\n  - 2\n- x\n"},
      {"[]", "(none)\n"},
      {"\"plain\"", "plain\n"},
      {"{\"a\":", "<unparsed>"},
      {"{\"a\":1} x", "<unparsed>"},
  };
  for (const auto &c : cases) EXPECT_EQ(pretty(c.json), c.text) << c.json;
}

// Index lookups are written with size_t{...}, since a bare 0 would also match the const char *
// overload.
TEST(VornctlPrettyTest, MissingPathsAreNull) {
  jv_t v;
  const std::string js = "{\"jobs\":[{\"read\":{\"iops\":12.5}}]}";
  ASSERT_EQ(jv_parse(js.data(), js.size(), &v), 0);
  EXPECT_EQ(v["jobs"][size_t{0}]["read"]["iops"].num(), 12.5);
  EXPECT_EQ(v["jobs"][size_t{3}]["read"]["iops"].num(-1), -1);
  EXPECT_EQ(v["nope"]["x"].kind, jv_t::JV_NULL);
  EXPECT_EQ(jv_compact(v), js);
  EXPECT_EQ(human_bytes(1023), "1023 B");
  EXPECT_EQ(human_bytes(1536), "1.50 KiB");
  EXPECT_EQ(human_bytes(3.0 * (1 << 30)), "3.00 GiB");
}

}  // namespace
