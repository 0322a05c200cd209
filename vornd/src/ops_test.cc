/*
 * Tests the JSON reply envelope, the event emitters, the op table lookup and the argument readers
 * by comparing exact frame text. EnvelopeTest sends frames through one end of a socketpair and
 * reads them back from the other with proto_read_frame. ArgsTest tokenizes a whole request, finds
 * the "args" token, and gives the readers the number of tokens from there to the end as their
 * bound.
 */
#include "ops.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs.h"

namespace {

// Captures what an envelope or emitter writes to its connection.
class EnvelopeTest : public ::testing::Test {
 protected:
  // sv_[0] is the end the code under test writes to, and sv_[1] is the end that next() reads from.
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
  }
  // On a read failure next() returns "<closed>", so a missing frame shows up as a text mismatch in
  // the assertion.
  std::string next() {
    sb_guard f;
    if (proto_read_frame(sv_[1], &f) < 0) return "<closed>";
    return sb_str(&f.sb);
  }
  int fd() const { return sv_[0]; }
  int sv_[2];
};

// A null request id becomes "", a null result becomes null, a null code becomes "ERR" and a null
// message becomes "". A quote inside the id is escaped as \".
TEST_F(EnvelopeTest, RepliesSubstituteNulls) {
  reply_ok(fd(), "r1", nullptr);
  EXPECT_EQ(next(), "{\"id\":\"r1\",\"ok\":true,\"result\":null}");
  reply_ok(fd(), nullptr, "{\"pong\":true}");
  EXPECT_EQ(next(), "{\"id\":\"\",\"ok\":true,\"result\":{\"pong\":true}}");
  reply_err(fd(), "q\"", nullptr, nullptr);
  EXPECT_EQ(next(), "{\"id\":\"q\\\"\",\"ok\":false,\"code\":\"ERR\",\"error\":\"\"}");
  reply_err(fd(), "7", "EAUTH", "bad or missing token");
  EXPECT_EQ(next(), "{\"id\":\"7\",\"ok\":false,\"code\":\"EAUTH\",\"error\":\"bad or missing token\"}");
}

// With a job attached, only the first frame carries "job_id". emit_chunk_str quotes its text as a
// JSON string, while emit_chunk and emit_chunk_kv insert their text as raw JSON. Without a job, no
// frame has "job_id".
TEST_F(EnvelopeTest, EventFramesAnnounceJobIdOnce) {
  op_emit_t plain = {fd(), "a", nullptr, 0};
  emit_frame_with_jobid(&plain, "tick", nullptr);
  EXPECT_EQ(next(), "{\"id\":\"a\",\"event\":\"tick\"}");
  emit_done(&plain, 0, nullptr);
  EXPECT_EQ(next(), "{\"id\":\"a\",\"event\":\"done\",\"ok\":true,\"exit_code\":0}");

  job_t *job = job_alloc();
  ASSERT_NE(job, nullptr);
  std::string jid = job->id;
  op_emit_t e = {fd(), "b", job, 0};
  emit_chunk_str(&e, "line \"1\"");
  EXPECT_EQ(next(), "{\"id\":\"b\",\"event\":\"chunk\",\"job_id\":\"" + jid +
                        "\",\"data\":\"line \\\"1\\\"\"}");
  emit_chunk(&e, "{\"x\":1}", 7);
  EXPECT_EQ(next(), "{\"id\":\"b\",\"event\":\"chunk\",\"data\":{\"x\":1}}");
  emit_chunk_kv(&e, "rows", "[1,2]");
  EXPECT_EQ(next(), "{\"id\":\"b\",\"event\":\"chunk\",\"rows\":[1,2]}");
  emit_log(&e, 2, nullptr);
  EXPECT_EQ(next(), "{\"id\":\"b\",\"event\":\"log\",\"stream\":2,\"msg\":\"\"}");
  emit_done(&e, 3, "{\"n\":1}");
  EXPECT_EQ(next(), "{\"id\":\"b\",\"event\":\"done\",\"ok\":true,\"exit_code\":3,\"result\":{\"n\":1}}");
  emit_stream_error(&e, nullptr, "boom");
  EXPECT_EQ(next(), "{\"id\":\"b\",\"event\":\"error\",\"ok\":false,\"code\":\"ERR\",\"error\":\"boom\"}");
  job_release(job);

  // A job whose first frame is the final one still announces its id there.
  job = job_alloc();
  op_emit_t f = {fd(), "c", job, 0};
  emit_done(&f, 0, nullptr);
  EXPECT_EQ(next(), "{\"id\":\"c\",\"event\":\"done\",\"job_id\":\"" + std::string(job->id) +
                        "\",\"ok\":true,\"exit_code\":0}");
  job_release(job);
}

// SIGPIPE is ignored so that writing to the dropped peer makes reply_ok return -1 instead of
// ending the test process.
TEST_F(EnvelopeTest, WriteToClosedPeerFails) {
  close(sv_[1]);
  sv_[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // keep TearDown's close valid
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(reply_ok(fd(), "x", nullptr), -1);
}

// The lookup matches both length and bytes exactly. So "pin" and "pingx" miss, and a different
// case misses too.
TEST(OpTableTest, FindIsExactAndCaseSensitive) {
  ASSERT_NE(op_find("ping", 4), nullptr);
  EXPECT_EQ(op_find("ping", 4)->fn, g_ops[0].fn);
  EXPECT_EQ(op_find("PING", 4), nullptr);
  EXPECT_EQ(op_find("pin", 3), nullptr);
  EXPECT_EQ(op_find("pingx", 5), nullptr);
  EXPECT_EQ(op_find("config_apply", 12)->needs_root, 1);
}

// Argument readers over the "args" object of a tokenized request.
class ArgsTest : public ::testing::Test {
 protected:
  // When the request has no "args" key, args_ is null and avail_ is 0. The readers then fall back
  // to their defaults.
  void parse(const std::string &req) {
    js_ = req;
    toks_.assign(PROTO_MAX_TOKENS, jsmntok_t{});
    n_ = proto_parse_request(js_.c_str(), js_.size(), toks_.data(), PROTO_MAX_TOKENS);
    ASSERT_GT(n_, 0);
    int i = json_obj_idx(js_.c_str(), toks_.data(), n_, "args");
    args_ = i >= 0 ? &toks_[i] : nullptr;
    avail_ = i >= 0 ? n_ - i : 0;
  }
  std::string js_;
  std::vector<jsmntok_t> toks_;
  int n_ = 0, avail_ = 0;
  const jsmntok_t *args_ = nullptr;
};

TEST_F(ArgsTest, ScalarReaders) {
  parse("{\"args\":{\"s\":\"abcdef\",\"n\":12,\"o\":{\"s\":\"inner\"},\"b\":\"yes\",\"t\":true,"
        "\"f\":false},\"s\":\"outer\"}");
  // out holds 4 bytes, so "abcdef" is cut to "abc" and the call still returns 0. A number is read
  // as its text, giving "12". A failed read leaves out unchanged as "old". The outer "s" is never
  // seen.
  char out[4] = "old";
  EXPECT_EQ(arg_get_str(js_.c_str(), args_, avail_, "s", out, sizeof out), 0);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(arg_get_str(js_.c_str(), args_, avail_, "n", out, sizeof out), 0);
  EXPECT_STREQ(out, "12");
  strcpy(out, "old");
  EXPECT_EQ(arg_get_str(js_.c_str(), args_, avail_, "o", out, sizeof out), -1);
  EXPECT_EQ(arg_get_str(js_.c_str(), args_, avail_, "missing", out, sizeof out), -1);
  EXPECT_STREQ(out, "old");
  EXPECT_EQ(arg_get_int(js_.c_str(), args_, avail_, "n", -1), 12);
  EXPECT_EQ(arg_get_int(js_.c_str(), args_, avail_, "none", -1), -1);
  // The string "yes" is not a JSON boolean, so the default 7 comes back.
  EXPECT_EQ(arg_get_bool(js_.c_str(), args_, avail_, "b", 7), 7);
  EXPECT_EQ(arg_get_bool(js_.c_str(), args_, avail_, "t", 7), 1);
  EXPECT_EQ(arg_get_bool(js_.c_str(), args_, avail_, "f", 7), 0);
  EXPECT_EQ(arg_get_int(js_.c_str(), nullptr, 0, "n", 5), 5);
}

// An array under "args" is treated like a missing one: string reads fail with -1 and integer reads
// give the default.
TEST_F(ArgsTest, NonObjectArgsCountAsAbsent) {
  parse("{\"args\":[\"s\",\"x\"]}");
  char out[8];
  EXPECT_EQ(arg_get_str(js_.c_str(), args_, avail_, "s", out, sizeof out), -1);
  EXPECT_EQ(arg_get_int(js_.c_str(), args_, avail_, "s", 9), 9);
}

TEST_F(ArgsTest, ArrayOfStrings) {
  std::string forty;
  for (int i = 0; i < 40; i++) forty += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  parse("{\"args\":{\"many\":[" + forty +
        "],\"empty\":[],\"str\":\"x\",\"mixed\":[\"a\",5,{\"k\":[1,2]},[3],\"z\"]}}");
  // The buffer is static because 40 × 256 = 10240 bytes is large for the stack.
  static char out[40][256];
  // With 40 elements and a limit of 31, the call returns 31 and the last one filled is out[30] =
  // "30".
  EXPECT_EQ(arg_array_strs(js_.c_str(), args_, avail_, "many", out, 31), 31);
  EXPECT_STREQ(out[30], "30");
  EXPECT_EQ(arg_array_strs(js_.c_str(), args_, avail_, "empty", out, 31), 0);
  EXPECT_EQ(arg_array_strs(js_.c_str(), args_, avail_, "str", out, 31), -1);
  EXPECT_EQ(arg_array_strs(js_.c_str(), args_, avail_, "nope", out, 31), -1);
  // The scalar 5 is read as "5", while the object and the inner array each give "". Their nested
  // tokens are skipped, so the count is 5 and not 9.
  ASSERT_EQ(arg_array_strs(js_.c_str(), args_, avail_, "mixed", out, 31), 5);
  EXPECT_STREQ(out[0], "a");
  EXPECT_STREQ(out[1], "5");
  EXPECT_STREQ(out[2], "");
  EXPECT_STREQ(out[3], "");
  EXPECT_STREQ(out[4], "z");  // nested contents were skipped, not taken as elements
}

}  // namespace
