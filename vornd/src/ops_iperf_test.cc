// How iperf3's output lines become chunk data: whole JSON lines, reports
// spread over many lines, and everything else as escaped text lines.
#include "ops_iperf.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lines_t = std::vector<std::pair<int, std::string>>;

// Sink for put: ctx is the vector, and each chunk becomes one string in arrival order.
void collect(void *ctx, const char *data, size_t n) {
  static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(data, n));
}

// Ends the frame after the last line, so a report still open is flushed into the result too.
std::vector<std::string> frame(const lines_t &lines) {
  std::vector<std::string> out;
  iperf_frame_t f = {collect, &out, {}, 0};
  for (auto &l : lines) iperf_frame_line(&f, l.first, l.second.c_str());
  iperf_frame_end(&f);
  return out;
}

// Builds the expected text frame; escaped must already be in the form put_text_line writes.
std::string text(int stream, const std::string &escaped) {
  return "{\"type\":\"line\",\"stream\":" + std::to_string(stream) + ",\"text\":\"" + escaped + "\"}";
}

// Each case gives input lines as stream and text pairs and the exact chunks expected, in order.
TEST(IperfFrameTest, LinesReportsAndText) {
  struct {
    const char *what;
    lines_t in;
    std::vector<std::string> out;
  } cases[] = {
      {"whole JSON lines pass unchanged, empty lines vanish",
       {{1, "{\"a\": 1}"}, {1, ""}, {1, "[1, \"x\"]"}},
       {"{\"a\": 1}", "[1, \"x\"]"}},
      {"text lines keep their stream and are escaped",
       {{1, "Connecting to host 127.0.0.1, port 5201"}, {2, "say \"hi\"\\\t\x01\xff"}},
       {text(1, "Connecting to host 127.0.0.1, port 5201"),
        text(2, "say \\\"hi\\\"\\\\\\t\\u0001\xef\xbf\xbd")}},
      {"a report over many lines is one chunk, compacted outside its strings",
       {{1, "{"}, {1, "\t\"start\":\t{"}, {1, "\t\t\"host\":\t\"a  b\","}, {1, "\t\t\"n\":\t[1, 2]"},
        {1, "\t},"}, {1, "  \"end\": {}"}, {1, "}"}, {1, "iperf Done."}},
       {"{\"start\":{\"host\":\"a  b\",\"n\":[1,2]},\"end\":{}}", text(1, "iperf Done.")}},
      {"a closing line that does not complete a value gives the lines back as text",
       {{1, "{"}, {1, "\t\"a\":"}, {1, "}"}},
       {text(1, "{"), text(1, "\\t\\\"a\\\":"), text(1, "}")}},
      {"an unindented line ends an open report; the line is then judged alone",
       {{1, "["}, {1, "\t1,"}, {1, "iperf3: error - unable to connect"}, {1, "{"}, {1, "{\"b\":2}"}},
       {text(1, "["), text(1, "\\t1,"), text(1, "iperf3: error - unable to connect"), text(1, "{"),
        "{\"b\":2}"}},
      {"a line that only begins like JSON is text",
       {{1, "{not json"}, {1, "[ 5] 0.00-1.00 sec"}},
       {text(1, "{not json"), text(1, "[ 5] 0.00-1.00 sec")}},
      {"the other stream goes out at once, around an open report",
       {{1, "{"}, {2, "warning"}, {1, "\t\"a\": 1"}, {1, "}"}},
       {text(2, "warning"), "{\"a\":1}"}},
      {"a report still open at the end comes out as text",
       {{1, "{"}, {1, "\t\"a\": 1,"}},
       {text(1, "{"), text(1, "\\t\\\"a\\\": 1,")}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto out = frame(c.in);
    EXPECT_EQ(out, c.out);
    // Beyond the exact output, every chunk must be one JSON value, which the client relies on.
    for (auto &o : out) EXPECT_EQ(json_is_value(o.data(), o.size()), 1) << o;
  }
}

// A report that grows past the limit is given back line by line instead
// of being held without end; what follows it are plain text lines.
TEST(IperfFrameTest, OversizedReportIsGivenBackAsText) {
  std::vector<std::string> out;
  iperf_frame_t f = {collect, &out, {}, 0};
  iperf_frame_line(&f, 1, "{");
  std::string filler = "\t\"k\": \"" + std::string(8000, 'x') + "\",";
  // held mirrors doc.len: "{" with its newline is 2 bytes, and each filler adds 8009 bytes plus a
  // newline.
  size_t held = 2;
  // The loop stops after the first line that takes held past IPERF_DOC_MAX: 2 + 8010 × 2095 =
  // 16780952 > 16777216, so the 2095th filler triggers the release.
  while (held <= IPERF_DOC_MAX) {
    iperf_frame_line(&f, 1, filler.c_str());
    held += filler.size() + 1;
  }
  // After the release the buffer is empty, so nothing near the limit stays held.
  EXPECT_LE(f.doc.len, static_cast<size_t>(IPERF_DOC_MAX));
  size_t given = out.size();
  // The release sends "{" and every filler as text: 2095 + 1 = 2096 chunks.
  EXPECT_EQ(given, (held - 2) / (filler.size() + 1) + 1);
  // With no report open, "}" is judged alone and, since it does not start a value, becomes one
  // text line.
  iperf_frame_line(&f, 1, "}");
  iperf_frame_end(&f);
  ASSERT_EQ(out.size(), given + 1);
  EXPECT_EQ(out.front(), text(1, "{"));
  EXPECT_EQ(out.back(), text(1, "}"));
}

}  // namespace
