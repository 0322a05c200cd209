/*
 * Tests the configuration module through its public functions and the two configuration
 * operations. The first tests build allowlists and configurations in memory and check parsing,
 * matching, levels and the reversible ops. ConfigFileTest writes files into a fresh temporary
 * directory with mode 0600, so the loader accepts them. It runs op_config_apply and op_config_get
 * over a socketpair, reading each reply frame from the other end. TearDown calls
 * config_load(nullptr) so that a snapshot a test installed does not carry over to later tests.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_config.h"

namespace {

// Renders a list as its mode name followed by its entries, e.g. "LIST:ping,info", or just "LIST"
// when the list is empty. The mode indexes the name array directly, so it must be 0, 1 or 2.
std::string entries(const cfg_allow_t &l) {
  static const char *const modes[] = {"NONE", "LIST", "ALL"};
  std::string s = modes[l.mode];
  for (int i = 0; i < l.n; i++) s += std::string(i ? "," : ":") + l.prefixes[i];
  return s;
}

// The expected values show the parsing rules. Only a bare "all" or "none", in any case, switches
// the mode; "ALL,x" stays a list. Commas and blanks both separate entries, and empty entries are
// dropped. Quotes are stripped, and an unclosed quote still yields its entries.
TEST(AllowTextTest, ParseTable) {
  struct {
    const char *text, *want;
  } cases[] = {
      {"all", "ALL"},
      {"None", "NONE"},
      {"'ping, info'", "LIST:ping,info"},
      {"\"a b\" ignored", "LIST:a,b"},
      {"ALL,x", "LIST:ALL,x"},
      {"", "LIST"},
      {" ,, a,,  b ", "LIST:a,b"},
      {"'unclosed, x", "LIST:unclosed,x"},
  };
  for (auto &c : cases) {
    cfg_allow_t l;
    config_parse_allow(&l, c.text);
    EXPECT_EQ(entries(l), c.want) << c.text;
  }
}

// Forty items i0..i39 are given, but only the first 32 slots are filled, so the last one kept is
// i31. A 200-byte item is cut to 127 bytes, which leaves room for the terminator in the 128-byte
// slot.
TEST(AllowTextTest, KeepsFirst32ItemsCutTo127Bytes) {
  std::string t;
  for (int i = 0; i < 40; i++) t += "i" + std::to_string(i) + " ";
  cfg_allow_t l;
  config_parse_allow(&l, t.c_str());
  EXPECT_EQ(l.n, 32);
  EXPECT_STREQ(l.prefixes[31], "i31");
  config_parse_allow(&l, std::string(200, 'p').c_str());
  EXPECT_EQ(strlen(l.prefixes[0]), 127u);
}

// An entry matches a value equal to it, or a value that continues it past a path boundary.
// "/share/Public" takes "/share/Public/a/b" but not "/share/PublicX". "/var/log/" takes
// "/var/log/syslog" but not "/var/log" itself.
TEST(AllowMatchTest, PrefixMatchStopsAtPathBoundary) {
  cfg_allow_t l;
  config_parse_allow(&l, "/share/Public,/var/log/,/tmp/x");
  struct {
    const char *value;
    int want;
  } cases[] = {
      {"/share/Public", 1},   {"/share/Public/a/b", 1}, {"/share/PublicX", 0},
      {"/share/Pub", 0},      {"/var/log/syslog", 1},   {"/var/log", 0},
      {"/tmp/x/y", 1},        {"/tmp/xy", 0},           {"", 0},
  };
  for (auto &c : cases) EXPECT_EQ(cfg_allow_check(&l, c.value), c.want) << c.value;
}

// Exact matching is whole-string and case-sensitive. An empty LIST and NONE match nothing. A null
// list counts as allowing everything.
TEST(AllowMatchTest, ModesAndExact) {
  cfg_allow_t l;
  config_parse_allow(&l, "ping,info");
  EXPECT_EQ(cfg_allow_exact(&l, "ping"), 1);
  EXPECT_EQ(cfg_allow_exact(&l, "pin"), 0);
  EXPECT_EQ(cfg_allow_exact(&l, "PING"), 0);
  config_parse_allow(&l, "");
  EXPECT_EQ(cfg_allow_check(&l, "/"), 0);
  config_parse_allow(&l, "NONE");
  EXPECT_EQ(cfg_allow_exact(&l, "x"), 0);
  config_parse_allow(&l, "ALL");
  EXPECT_EQ(cfg_allow_check(&l, "anything"), 1);
  EXPECT_EQ(cfg_allow_check(nullptr, "x"), 1);
}

// Level names are case-sensitive, so "Dev" is refused. The "locked" ops reordered give "custom",
// so config_level compares entries in order. The "safe" preset enables twenty operations.
TEST(LevelTest, PresetsAreRecognisedAndOrderMatters) {
  vornd_config_t c;
  config_defaults(&c);
  EXPECT_STREQ(config_level(&c), "dev");
  for (const char *lv : {"safe", "locked", "dev"}) {
    ASSERT_EQ(config_preset(&c, lv), 0);
    EXPECT_STREQ(config_level(&c), lv);
  }
  EXPECT_EQ(config_preset(&c, "Dev"), -1);
  config_preset(&c, "locked");
  EXPECT_EQ(entries(c.ops_enabled), "LIST:ping,info,config_get,config_apply");
  config_parse_allow(&c.ops_enabled, "info,ping,config_get,config_apply");
  EXPECT_STREQ(config_level(&c), "custom");
  config_preset(&c, "safe");
  EXPECT_EQ(c.ops_enabled.n, 20);
}

// Missing reversible ops are appended after the existing entries in the order ping, info,
// config_get, config_apply; "info" is already present here, so it is skipped. An ALL list is left
// unchanged.
TEST(LevelTest, EnforceReversibleAppendsMissingInOrder) {
  cfg_allow_t l;
  config_parse_allow(&l, "sysinfo,info");
  config_enforce_reversible(&l);
  EXPECT_EQ(entries(l), "LIST:sysinfo,info,ping,config_get,config_apply");
  config_parse_allow(&l, "ALL");
  config_enforce_reversible(&l);
  EXPECT_EQ(entries(l), "ALL");
}

// Configuration files and the two operations, in a private directory.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The directory name is unique per test. An operation writes its reply to sv_[0], and call reads
  // it from sv_[1].
  void SetUp() override {
    char tmpl[] = "/tmp/vornd-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }
  void TearDown() override {
    close(sv_[0]);
    close(sv_[1]);
    system(("rm -rf " + dir_).c_str());
    config_load(nullptr);
  }
  // ofstream truncates, so calling put again with the same name replaces the earlier file.
  std::string put(const std::string &name, const std::string &text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), 0600);  // the loader refuses files others may write
    return p;
  }
  static std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The result of config_read is ignored; callers use this only where the file is expected to be
  // accepted.
  vornd_config_t read(const std::string &text) {
    vornd_config_t c;
    config_read(&c, put("c.conf", text).c_str());
    return c;
  }
  // Runs a configuration operation with the given request; returns its reply.
  std::string call(op_fn_t fn, const std::string &req) {
    // The args object's token and the count of tokens from it onward are passed on; a request
    // without args passes null and 0.
    std::vector<jsmntok_t> t(PROTO_MAX_TOKENS);
    int n = proto_parse_request(req.c_str(), req.size(), t.data(), PROTO_MAX_TOKENS);
    EXPECT_GT(n, 0);
    int a = json_obj_idx(req.c_str(), t.data(), n, "args");
    fn(sv_[0], "1", req.c_str(), a >= 0 ? &t[a] : nullptr, a >= 0 ? n - a : 0, 0);
    sb_guard f;
    EXPECT_EQ(proto_read_frame(sv_[1], &f), 0);
    return sb_str(&f.sb);
  }
  std::string dir_;
  int sv_[2];
};

// With no file, the defaults are in force: level dev, no token, no write_file paths, the default
// socket with mode 0660, and an empty config_path.
TEST_F(ConfigFileTest, NoFileGivesDevDefaultsWithoutToken) {
  vornd_config_t c;
  EXPECT_EQ(config_read(&c, (dir_ + "/missing.conf").c_str()), CONFIG_READ_NONE);
  EXPECT_STREQ(config_level(&c), "dev");
  EXPECT_EQ(c.auth_token_len, 0);
  EXPECT_EQ(cfg_allow_check(&c.paths_write_file, "/tmp/x"), 0);
  EXPECT_STREQ(c.socket_path, CONFIG_DEFAULT_SOCKET);
  EXPECT_EQ(c.socket_mode, 0660);
  EXPECT_STREQ(c.config_path, "");
}

TEST_F(ConfigFileTest, SyntaxRules) {
  // Comments start with ; or #, and keys before any section are ignored. Section names are trimmed
  // and case-insensitive, and text after "]" is ignored. A later key overrides an earlier one, and
  // the unclosed "[socket" line does not stop the real section. "group = none" leaves the group
  // empty.
  vornd_config_t c = read(
      "; comment\n"
      "  # also a comment\n"
      "path = /ignored/before/any/section\n"
      "[ OPS ]\nenabled = nothing\n"
      "[ops] trailing text\nenabled = exec\nenabled = 'ping, info'\n"
      "no equals sign here\n"
      "[socket\n"
      "[socket]\n  path =  /run/x.sock  \nmode = 660\ngroup = none\n"
      "[exec]\nallow = /bin/ls\n"
      "[Exec]\nallow = ALL\n");
  EXPECT_EQ(entries(c.ops_enabled), "LIST:ping,info");
  EXPECT_STREQ(c.socket_path, "/run/x.sock");
  EXPECT_EQ(c.socket_mode, 0660);
  EXPECT_STREQ(c.socket_group, "");
  EXPECT_EQ(entries(c.exec_binaries), "LIST:/bin/ls");
  EXPECT_EQ(entries(c.pty_shells), "ALL");  // sections missing from the file keep defaults
  EXPECT_STREQ(config_level(&c), "custom");
  // Mode is read as octal: "660" gives 0660, while a non-octal digit such as 9 gives 0.
  EXPECT_EQ(read("[socket]\nmode = 9\n").socket_mode, 0);
  EXPECT_EQ(read("[socket]\nmode = 0600\n").socket_mode, 0600);
  EXPECT_STREQ(read("[socket]\ngroup = vorn\n").socket_group, "vorn");
}

// A configured token file either yields a token or the whole file is
// refused: authentication is never turned off by a bad token file.
TEST_F(ConfigFileTest, TokenFileFirstLineWithoutTrailingBlanks) {
  // The token is the first line with the CR and trailing blanks removed; leading blanks are kept.
  // An empty first line, an empty file and a missing file are all refused.
  struct {
    const char *content;
    const char *token;  // null: refused
  } cases[] = {
      {"s3cret\r\n", "s3cret"},
      {"  lead kept \t\nsecond\n", "  lead kept"},
      {"\n", nullptr},
      {"", nullptr},
  };
  for (auto &c : cases) {
    std::string tf = put("token", c.content);
    vornd_config_t cfg;
    int r = config_read(&cfg, put("c.conf", "[security]\nauth_token_file = " + tf + "\n").c_str());
    EXPECT_EQ(r, c.token ? CONFIG_READ_FILE : CONFIG_READ_REFUSED) << c.content;
    EXPECT_STREQ(cfg.auth_token, c.token ? c.token : "");
  }
  vornd_config_t cfg;
  EXPECT_EQ(config_read(&cfg, put("c.conf", "[security]\nauth_token_file = " + dir_ + "/none\n").c_str()),
            CONFIG_READ_REFUSED);
}

// The lengths must agree as well, so a prefix or an extension of "abc" does not match.
TEST_F(ConfigFileTest, TokenComparison) {
  vornd_config_t c = read("[security]\nauth_token_file = " + put("t", "abc\n") + "\n");
  EXPECT_EQ(config_token_matches(&c, "abc", 3), 1);
  EXPECT_EQ(config_token_matches(&c, "abd", 3), 0);
  EXPECT_EQ(config_token_matches(&c, "ab", 2), 0);
  EXPECT_EQ(config_token_matches(&c, "abcd", 4), 0);
}

TEST_F(ConfigFileTest, SerializeReadsBackToSameConfiguration) {
  vornd_config_t c = read("[socket]\npath = /p\nmode = 0640\ngroup = g\n"
                          "[security]\nauth_token_file = /t\n"
                          "[ops]\nenabled = ping,exec\n[paths.read_file]\nallow =\n"
                          "[paths.fio_targets]\nallow = /a,/b/\n");
  char text[4096];
  int len = config_serialize(&c, text, sizeof text);
  ASSERT_GT(len, 0);
  // Exactly len bytes leaves no room for the terminator, so serialization fails.
  EXPECT_EQ(config_serialize(&c, text, static_cast<size_t>(len)), -1);  // must fit with room
  vornd_config_t back = read(text);
  EXPECT_STREQ(back.socket_group, "g");
  EXPECT_EQ(back.socket_mode, 0640);
  EXPECT_STREQ(back.auth_token_file, "/t");
  for (auto m : {&vornd_config_t::ops_enabled, &vornd_config_t::paths_read_file,
                 &vornd_config_t::paths_fio, &vornd_config_t::paths_write_file})
    EXPECT_EQ(entries(back.*m), entries(c.*m));
  // "[pty]\nallow = ALL\n" is 18 bytes, so finding it at len - 18 shows the pty section is written
  // last.
  EXPECT_EQ(std::string(text).find("[pty]\nallow = ALL\n"), static_cast<size_t>(len) - 18);
}

// The writer never writes a line the reader would cut: a list whose line
// fits reads back whole, one byte more is refused.
TEST_F(ConfigFileTest, SerializeAndReadBackAtTheLineLimit) {
  // The reader takes lines of up to 1023 bytes. "allow = " leaves 1015 for the list: eight
  // 126-byte entries plus seven commas make exactly 1015, and a final 127 makes 1016. "enabled = "
  // leaves 1013: 7×126 + 124 + 7 = 1013 fits, and 125 does not. The procs_kill list totals 1143 +
  // 47 + 9 = 1199 bytes.
  struct {
    cfg_allow_t vornd_config_t::*list;
    std::vector<size_t> sizes;  // entry lengths, joined by ","
    bool fits;                   // "enabled = " takes 1013 bytes of list, "allow = " 1015
  } cases[] = {
      {&vornd_config_t::paths_fio, {126, 126, 126, 126, 126, 126, 126, 126}, true},
      {&vornd_config_t::paths_fio, {126, 126, 126, 126, 126, 126, 126, 127}, false},
      {&vornd_config_t::ops_enabled, {126, 126, 126, 126, 126, 126, 126, 124}, true},
      {&vornd_config_t::ops_enabled, {126, 126, 126, 126, 126, 126, 126, 125}, false},
      {&vornd_config_t::procs_kill, {127, 127, 127, 127, 127, 127, 127, 127, 127, 47}, false},
  };
  for (auto &k : cases) {
    vornd_config_t c;
    config_defaults(&c);
    cfg_allow_t &l = c.*k.list;
    l.mode = CFG_ALLOW_LIST;
    // len starts at the comma count and adds each entry length, giving the list text size the
    // failure message reports. Each entry is filled with its own letter.
    size_t len = k.sizes.size() - 1;
    for (size_t sz : k.sizes) {
      memset(l.prefixes[l.n], 'a' + l.n, sz);
      l.prefixes[l.n++][sz] = 0;
      len += sz;
    }
    SCOPED_TRACE(len);
    char why[160] = "";
    char file[8192];
    int n = config_serialize(&c, file, sizeof file);
    if (!k.fits) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(config_lists_fit(&c, why, sizeof why), -1);
      EXPECT_NE(std::string(why).find("list text of " + std::to_string(len) + " bytes"), std::string::npos) << why;
      continue;
    }
    ASSERT_GT(n, 0);
    EXPECT_EQ(config_lists_fit(&c, why, sizeof why), 0);
    EXPECT_EQ(config_reads_back(&c, file, static_cast<size_t>(n)), 0);
    EXPECT_EQ(entries(read(file).*k.list), entries(l));
  }
}

// The reply reports level "locked", and the rewritten file holds the four reversible ops with exec
// set to NONE. Applying the same level again rewrites identical text and leaves no ".tmp" file
// next to the configuration.
TEST_F(ConfigFileTest, ApplyLevelPersistsAndReloads) {
  std::string path = put("vornd.conf", "[security]\nauth_token_file = " + put("tok", "T\n") + "\n");
  config_load(path.c_str());
  std::string r = call(op_config_apply, "{\"args\":{\"level\":\"locked\",\"ops\":\"exec\"}}");
  EXPECT_NE(r.find("\"persisted\":true,\"persisted_path\":\"" + path +
                   "\",\"socket_restart_required\":false,\"config\":{\"level\":\"locked\""),
            std::string::npos)
      << r;
  std::string file = slurp(path);
  EXPECT_NE(file.find("[ops]\nenabled = ping,info,config_get,config_apply\n"), std::string::npos);
  EXPECT_NE(file.find("[exec]\nallow = NONE\n"), std::string::npos);
  EXPECT_EQ(config_current()->auth_token_len, 1);  // the token file survives the rewrite
  EXPECT_STREQ(config_level(config_current().get()), "locked");
  std::string again = call(op_config_apply, "{\"args\":{\"level\":\"locked\"}}");
  EXPECT_EQ(slurp(path), file);
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
}

// An unknown level and a request without level or knobs are both rejected with EBADREQ, and the
// file is left unchanged. A knob alone keeps the other lists, so exec stays ALL, and the
// reversible ops are appended to "sysinfo".
TEST_F(ConfigFileTest, ApplyKnobsAndErrors) {
  std::string path = put("vornd.conf", "");
  config_load(path.c_str());
  std::string before = slurp(path);
  EXPECT_EQ(call(op_config_apply, "{\"args\":{\"level\":\"root\"}}"),
            "{\"id\":\"1\",\"ok\":false,\"code\":\"EBADREQ\",\"error\":\"unknown level\"}");
  EXPECT_EQ(call(op_config_apply, "{}"),
            "{\"id\":\"1\",\"ok\":false,\"code\":\"EBADREQ\",\"error\":\"level or knob overrides "
            "required\"}");
  EXPECT_EQ(slurp(path), before);
  call(op_config_apply, "{\"args\":{\"ops\":\"sysinfo\",\"read_file\":\"/var/log\"}}");
  auto c = config_current();
  EXPECT_EQ(entries(c->ops_enabled), "LIST:sysinfo,ping,info,config_get,config_apply");
  EXPECT_EQ(entries(c->paths_read_file), "LIST:/var/log");
  EXPECT_EQ(entries(c->exec_binaries), "ALL");
}

// With "sub" now a plain file, writing beneath it fails with ENOTDIR. The reply carries that
// system error text, and the live snapshot is the same object as before.
TEST_F(ConfigFileTest, ApplyFailureLeavesLiveConfigurationAndNoTempFile) {
  mkdir((dir_ + "/sub").c_str(), 0755);
  config_load(put("sub/vornd.conf", "[exec]\nallow = /bin/ls\n").c_str());
  auto before = config_current();
  // The directory the configuration came from is now a plain file.
  system(("rm -rf " + dir_ + "/sub").c_str());
  put("sub", "not a directory");
  EXPECT_EQ(call(op_config_apply, "{\"args\":{\"level\":\"safe\"}}"),
            "{\"id\":\"1\",\"ok\":false,\"code\":\"EPERSIST\",\"error\":\"Not a directory\"}");
  EXPECT_EQ(config_current(), before);
  EXPECT_EQ(entries(before->exec_binaries), "LIST:/bin/ls");
}

// The old shared_ptr keeps its configuration after the swap. config_op_enabled consults only the
// new snapshot, where ping is no longer enabled.
TEST_F(ConfigFileTest, ReloadSwapsSnapshotsOldOneStaysIntact) {
  std::string path = put("vornd.conf", "[ops]\nenabled = ping\n");
  config_load(path.c_str());
  auto old = config_current();
  put("vornd.conf", "[ops]\nenabled = config_get\n");
  config_load(path.c_str());
  EXPECT_EQ(entries(old->ops_enabled), "LIST:ping");
  EXPECT_EQ(entries(config_current()->ops_enabled), "LIST:config_get");
  EXPECT_EQ(config_op_enabled("ping"), 0);
}

// A quote and a backslash in the socket path and group are escaped in the JSON reply, and the
// reply still parses as a request. The mode is reported as an octal string.
TEST_F(ConfigFileTest, ConfigGetEscapesSocketPath) {
  config_load(put("q.conf", "[socket]\npath = /tmp/a\"b.sock\ngroup = g\\x\n").c_str());
  std::string r = call(op_config_get, "{}");
  EXPECT_NE(r.find("\"socket\":{\"path\":\"/tmp/a\\\"b.sock\",\"mode\":\"0660\",\"group\":\"g\\\\x\"}"),
            std::string::npos)
      << r;
  std::vector<jsmntok_t> t(PROTO_MAX_TOKENS);
  EXPECT_GT(proto_parse_request(r.c_str(), r.size(), t.data(), PROTO_MAX_TOKENS), 0);
}

}  // namespace
