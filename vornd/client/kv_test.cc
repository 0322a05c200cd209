#include "kv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog.h"

namespace {

struct kv_case {
  const char *op;  // null: an operation the catalogue does not know
  std::vector<std::string> words;
  const char *json;  // null: refused
  const char *why;   // part of the reason when refused
};

// Words become the args object typed by the operation's catalogue row, or
// by their look for keys it does not list; what cannot be typed is refused
// before anything is sent.
TEST(VornctlArgsTest, WordsBecomeTypedArgs) {
  const kv_case cases[] = {
      {"exec", {"cmd=ls", "argv=-l,/tmp", "merge_stderr=false"},
       "{\"cmd\":\"ls\",\"argv\":[\"-l\",\"/tmp\"],\"merge_stderr\":false}", nullptr},
      {"exec", {"argv="}, "{\"argv\":[]}", nullptr},
      {"exec", {"argv=a,,b,"}, "{\"argv\":[\"a\",\"\",\"b\",\"\"]}", nullptr},
      {"exec", {"--", "sh", "-c", "echo a=b"}, "{\"cmd\":\"sh\",\"argv\":[\"-c\",\"echo a=b\"]}", nullptr},
      {"exec", {"--", "true"}, "{\"cmd\":\"true\",\"argv\":[]}", nullptr},
      {"dmesg", {"max_bytes=-100"}, "{\"max_bytes\":-100}", nullptr},
      // A string argument stays a string whatever it looks like.
      {"config_apply", {"read_file=/var/log,/share", "level=1"}, "{\"read_file\":\"/var/log,/share\",\"level\":\"1\"}",
       nullptr},
      {"write_file", {"path=/tmp/a\"b\\c", "data=x=y"}, "{\"path\":\"/tmp/a\\\"b\\\\c\",\"data\":\"x=y\"}", nullptr},
      {"write_file", {"data:={\"a\":[1,true]}"}, "{\"data\":{\"a\":[1,true]}}", nullptr},
      {nullptr, {"n=12", "z=007", "b=true", "l=a,b", "s=x y", "neg=-3"},
       "{\"n\":12,\"z\":\"007\",\"b\":true,\"l\":[\"a\",\"b\"],\"s\":\"x y\",\"neg\":-3}", nullptr},
      {"exec", {"{\"cmd\":\"ls\"}"}, "{\"cmd\":\"ls\"}", nullptr},
      {"exec", {}, "{}", nullptr},
      {"dmesg", {"max_bytes=1e3"}, nullptr, "max_bytes must be an integer"},
      {"dmesg", {"max_bytes="}, nullptr, "max_bytes must be an integer"},
      {"exec", {"merge_stderr=yes"}, nullptr, "merge_stderr must be true or false"},
      {"write_file", {"data:=nope"}, nullptr, "data:= needs a JSON value"},
      {"exec", {"cmd=a", "cmd=b"}, nullptr, "argument cmd given twice"},
      {"exec", {"cmd=a", "--", "b"}, nullptr, "argument cmd given twice"},
      {"exec", {"--"}, nullptr, "a command is needed after --"},
      {"exec", {"ls"}, nullptr, "expected key=value, not \"ls\""},
      {"exec", {"=x"}, nullptr, "expected key=value"},
      {"exec", {"{\"cmd\":"}, nullptr, "not one JSON object"},
  };
  for (const kv_case &c : cases) {
    const vc_opdef_t *op = c.op ? vc_op_find(c.op) : nullptr;
    ASSERT_TRUE(!c.op || op) << c.op;
    std::vector<char *> words;
    for (const std::string &w : c.words) words.push_back(const_cast<char *>(w.c_str()));
    std::string out, why;
    int rc = vc_build_args(op, words.data(), static_cast<int>(words.size()), &out, &why);
    std::string label = c.words.empty() ? "(none)" : c.words[0];
    if (c.json) {
      EXPECT_EQ(rc, 0) << label << ": " << why;
      EXPECT_EQ(out, c.json) << label;
    } else {
      EXPECT_EQ(rc, -1) << label << " gave " << out;
      EXPECT_NE(why.find(c.why), std::string::npos) << label << ": " << why;
    }
  }
}

// Every catalogue row's argument list parses, and its types are the ones
// the key=value reader knows.
TEST(VornctlArgsTest, CatalogueArgumentTypes) {
  vc_argtype_t t;
  ASSERT_EQ(vc_arg_type(vc_op_find("pty")->args, "rows", 4, &t), 0);
  EXPECT_EQ(t, VC_ARG_INT);
  ASSERT_EQ(vc_arg_type(vc_op_find("bin_check")->args, "names", 5, &t), 0);
  EXPECT_EQ(t, VC_ARG_LIST);
  ASSERT_EQ(vc_arg_type(vc_op_find("marrowick_run")->args, "confirm", 7, &t), 0);
  EXPECT_EQ(t, VC_ARG_BOOL);
  ASSERT_EQ(vc_arg_type(vc_op_find("marrowick_run")->args, "mem", 3, &t), 0);
  EXPECT_EQ(t, VC_ARG_STR);
  EXPECT_EQ(vc_arg_type(vc_op_find("marrowick_run")->args, "me", 2, &t), -1);
  EXPECT_EQ(vc_arg_type(vc_op_find("ping")->args, "x", 1, &t), -1);
}

}  // namespace
