// The configuration through the real daemon: what "config_apply" refuses to
// persist, how it writes the file, and which files start-up and reload
// refuse (keeping the daemon closed rather than open).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

std::string err(const std::string &id, const char *code, const std::string &msg) {
  return "{\"id\":\"" + id + "\",\"ok\":false,\"code\":\"" + code + "\",\"error\":\"" + msg + "\"}";
}

std::string config_apply(conn_t &c, const std::string &args) {
  return c.ask("{\"id\":\"a\",\"op\":\"config_apply\",\"args\":" + args + "}");
}

// The "list" array that config_get reports for a knob, as JSON text.
std::string list_json(conn_t &c, const std::string &knob) {
  std::string g = c.ask("{\"op\":\"config_get\"}");
  size_t at = g.find("\"" + knob + "\":{");
  if (at == std::string::npos) return "<none>";
  size_t open = g.find("\"list\":[", at), close = g.find(']', open);
  return g.substr(open + 7, close - open - 6);
}

// Entries of up to 127 bytes joined by "," into exactly len bytes.
std::string list_of_len(size_t len) {
  std::string out;
  for (int i = 0; out.size() < len; i++) {
    if (!out.empty()) out += ",";
    std::string e = "/p" + std::to_string(i);
    e.resize(std::min<size_t>(127, len - out.size()), 'x');
    out += e;
  }
  return out;
}

// The same list as config_get reports it.
std::string as_json_array(const std::string &list) {
  std::string out = "[\"";
  for (char ch : list) out += ch == ',' ? std::string("\",\"") : std::string(1, ch);
  return out + "\"]";
}

// Sends SIGHUP and waits until the daemon logged the reload's outcome (a
// further line holding part).
bool reload(daemon_proc &d, const std::string &part) {
  size_t before = occurrences(d.log(), part);
  if (kill(d.pid, SIGHUP) != 0) return false;
  return d.wait_log(part, before, 10000);
}

TEST(ConfigApplyTest, ControlBytesInKnobValuesAreRefused) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  std::string before = d.read_file("vornd.conf");
  struct {
    std::string args, knob;
  } cases[] = {
      {"{\"ops\":\"ping\n[socket]\nmode = 0666\"}", "ops"},
      {"{\"exec\":\"/bin/ls\r[exec]\"}", "exec"},
      {"{\"read_file\":\"/a\t/b\"}", "read_file"},
      {"{\"pty\":\"/bin/sh\x7f\"}", "pty"},
      {"{\"write_file\":\"/tmp\",\"procs_kill\":\"x\x1b[2J\"}", "procs_kill"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(config_apply(c, k.args), err("a", "EREQ", k.knob + ": control characters are not allowed")) << k.args;
    EXPECT_EQ(d.read_file("vornd.conf"), before);
  }
  // An escape is text like any other and stays on its line.
  EXPECT_TRUE(contains(config_apply(c, "{\"exec\":\"/bin/a\\\\nb\"}"), "\"ok\":true"));
  std::string file = d.read_file("vornd.conf");
  EXPECT_TRUE(contains(file, "\n[exec]\nallow = /bin/a\\\\nb\n\n[pty]")) << file;
  EXPECT_EQ(occurrences(file, "\n"), 26u) << file;
}

// What is persisted reads back whole, and the operations a client needs to
// restore the configuration always stay enabled.
TEST(ConfigApplyTest, RefusesWhatCannotBeReadBackWhole) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  // 1015 bytes is the longest "allow" list: it survives a reload.
  std::string longest = list_of_len(1015);
  ASSERT_TRUE(contains(config_apply(c, "{\"read_file\":\"" + longest + "\"}"), "\"ok\":true"));
  ASSERT_TRUE(reload(d, "INF vornd loaded config: "));
  EXPECT_EQ(list_json(c, "read_file"), as_json_array(longest));
  std::string before = d.read_file("vornd.conf");

  std::string ops28, ops29, ops32;
  for (int i = 0; i < 32; i++) {
    std::string sep = i ? "," : "";
    std::string name = sep + "op" + std::to_string(i);
    if (i < 28) ops28 += name;
    if (i < 29) ops29 += name;
    ops32 += name;
  }
  const std::string keep = "ops: ping, info, config_get and config_apply must stay enabled (32 entries at most)";
  struct {
    std::string args, reply;
  } cases[] = {
      {"{\"read_file\":\"" + list_of_len(1016) + "\"}",
       err("a", "EREQ", "read_file: list text of 1016 bytes is longer than the configuration file holds (1015 at most)")},
      {"{\"fio_targets\":\"" + list_of_len(1023) + "\"}",
       err("a", "EREQ", "fio_targets: list text of 1023 bytes is longer than the configuration file holds (1015 at most)")},
      {"{\"exec\":\"" + list_of_len(1099) + "\"}", err("a", "EREQ", "exec: list text longer than 1023 bytes")},
      // The reversible operations appended to 1000 bytes make 1034.
      {"{\"ops\":\"" + list_of_len(1000) + "\"}",
       err("a", "EREQ", "ops: list text of 1034 bytes is longer than the configuration file holds (1013 at most)")},
      {"{\"ops\":\"" + ops29 + "\"}", err("a", "EREQ", keep)},
      {"{\"ops\":\"" + ops32 + "\"}", err("a", "EREQ", keep)},
      {"{\"ops\":\"NONE\"}", err("a", "EREQ", keep)},
  };
  for (auto &k : cases) {
    EXPECT_EQ(config_apply(c, k.args), k.reply) << k.args.substr(0, 40);
    EXPECT_EQ(d.read_file("vornd.conf"), before);
  }
  // 28 names leave just room for the four.
  ASSERT_TRUE(contains(config_apply(c, "{\"ops\":\"" + ops28 + "\"}"), "\"ok\":true"));
  ASSERT_TRUE(reload(d, "INF vornd loaded config: "));
  EXPECT_EQ(list_json(c, "ops"), as_json_array(ops28 + ",ping,info,config_get,config_apply"));
}

// null leaves a setting as it is, for a knob and for the level.
TEST(ConfigApplyTest, NullLeavesSettingsUnchanged) {
  daemon_proc d;
  d.prepare("[exec]\nallow = /bin/ls\n[ops]\nenabled = ping,info,config_get,config_apply,exec\n");
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  std::string r = config_apply(c, "{\"level\":null,\"exec\":null,\"ops\":null,\"pty\":\"/bin/sh\"}");
  EXPECT_TRUE(contains(r, "\"ok\":true")) << r;
  EXPECT_EQ(list_json(c, "exec"), "[\"/bin/ls\"]");
  EXPECT_EQ(list_json(c, "ops"), "[\"ping\",\"info\",\"config_get\",\"config_apply\",\"exec\"]");
  EXPECT_EQ(list_json(c, "pty"), "[\"/bin/sh\"]");
  EXPECT_EQ(config_apply(c, "{\"exec\":null}"), err("a", "EBADREQ", "level or knob overrides required"));
}

// Whatever sits at a temporary name beside the file beforehand (a link to
// another file, a file someone else owns) is neither written nor installed.
TEST(ConfigApplyTest, PlantedTemporaryFilesAreNeverUsed) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  std::string tmp = d.conf + ".tmp", victim = d.dir + "/victim";
  d.write_file("victim", "victim\n");
  for (bool link : {true, false}) {
    unlink(tmp.c_str());
    if (link) {
      ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    } else {
      d.write_file("vornd.conf.tmp", "planted\n");
      ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod(tmp.c_str(), 0666), 0);
    }
    struct stat planted;
    ASSERT_EQ(lstat(tmp.c_str(), &planted), 0);
    ASSERT_TRUE(contains(config_apply(c, link ? "{\"level\":\"safe\"}" : "{\"level\":\"locked\"}"), "\"ok\":true"));
    struct stat st;
    ASSERT_EQ(lstat(d.conf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_ino, planted.st_ino);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(d.read_file("victim"), "victim\n");
    EXPECT_TRUE(contains(d.read_file("vornd.conf"), link ? "[paths.read_file]\nallow = ALL\n" : "allow = NONE\n"));
    struct stat still;
    ASSERT_EQ(lstat(tmp.c_str(), &still), 0);
    EXPECT_EQ(still.st_ino, planted.st_ino);
  }
  // No temporary file is left behind.
  std::set<std::string> names;
  DIR *dir = opendir(d.dir.c_str());
  while (struct dirent *e = readdir(dir)) names.insert(e->d_name);
  closedir(dir);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "log", "victim", "vornd.conf", "vornd.conf.tmp", "vornd.sock"}));
}

// A configuration the daemon cannot trust stops it at start: status 1 and
// the reason in the log, no socket.
TEST(ConfigFilesTest, StartRefusesFilesItCannotTrust) {
  struct {
    const char *name;
    std::function<void(daemon_proc &)> spoil;
    std::string line;  // expected log line, after "ERR vornd " and the directory
  } cases[] = {
      {"token missing", [](daemon_proc &d) { unlink((d.dir + "/token").c_str()); },
       "auth_token_file DIR/token not readable: No such file or directory"},
      {"token empty", [](daemon_proc &d) { d.write_file("token", "\n"); }, "auth_token_file DIR/token holds no token"},
      {"token group-writable", [](daemon_proc &d) { chmod((d.dir + "/token").c_str(), 0620); },
       "auth_token_file DIR/token refused: writable by group or others"},
      {"token not root's", [](daemon_proc &d) { chown((d.dir + "/token").c_str(), 65534, 0); },
       "auth_token_file DIR/token refused: not owned by root"},
      {"config others-writable", [](daemon_proc &d) { chmod(d.conf.c_str(), 0602); },
       "config DIR/vornd.conf refused: writable by group or others"},
      {"config not root's", [](daemon_proc &d) { chown(d.conf.c_str(), 65534, 0); },
       "config DIR/vornd.conf refused: not owned by root"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    daemon_proc d;
    d.prepare();
    d.write_file("token", "T\n");
    d.write_file("vornd.conf", "[socket]\npath = " + d.sock + "\n[security]\nauth_token_file = " + d.dir + "/token\n");
    k.spoil(d);
    EXPECT_FALSE(d.start(VORND_BIN));
    EXPECT_TRUE(WIFEXITED(d.exit_status) && WEXITSTATUS(d.exit_status) == 1) << d.exit_status;
    std::string line = k.line;
    line.replace(line.find("DIR"), 3, d.dir);
    std::string log = d.log();
    EXPECT_TRUE(contains(log, "ERR vornd " + line + "\n")) << log;
    EXPECT_TRUE(contains(log, "ERR vornd configuration refused — not starting\n")) << log;
    EXPECT_NE(access(d.sock.c_str(), F_OK), 0);
  }
}

// A reload that cannot read the configuration or its token whole keeps the
// previous one, token included; a good file is taken again afterwards.
TEST(ConfigFilesTest, ReloadKeepsThePreviousConfigurationOnFailure) {
  daemon_proc d;
  d.prepare();
  std::string token = d.dir + "/token";
  std::string conf_text = "[socket]\npath = " + d.sock + "\n[security]\nauth_token_file = " + token +
                          "\n[ops]\nenabled = ping,config_get\n";
  d.write_file("token", "T\n");
  d.write_file("vornd.conf", conf_text);
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  struct {
    const char *name;
    std::function<void()> spoil;
  } cases[] = {
      {"token removed", [&] { unlink(token.c_str()); }},
      {"token emptied", [&] { d.write_file("token", ""); }},
      {"token others-writable", [&] { chmod(token.c_str(), 0666); }},
      {"token not root's", [&] { chown(token.c_str(), 65534, 0); }},
      {"config removed", [&] { rename(d.conf.c_str(), (d.dir + "/moved").c_str()); }},
      {"config group-writable", [&] { chmod(d.conf.c_str(), 0660); }},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    k.spoil();
    ASSERT_TRUE(reload(d, "keeping the previous configuration")) << d.log();
    EXPECT_EQ(c.ask("{\"id\":\"p\",\"op\":\"ping\"}"), err("p", "EAUTH", "bad or missing token"));
    EXPECT_EQ(c.ask("{\"id\":\"p\",\"op\":\"ping\",\"token\":\"T\"}"),
              "{\"id\":\"p\",\"ok\":true,\"result\":{\"pong\":true}}");
    EXPECT_EQ(c.ask("{\"id\":\"i\",\"op\":\"info\",\"token\":\"T\"}"), err("i", "EDISABLED", "op disabled by config"));
    d.write_file("token", "T\n");
    chown(token.c_str(), 0, 0);
    d.write_file("vornd.conf", conf_text);
  }
  d.write_file("token", "U\n");
  ASSERT_TRUE(reload(d, "INF vornd loaded config: "));
  EXPECT_TRUE(contains(c.ask("{\"op\":\"config_get\",\"token\":\"U\"}"), "\"ok\":true"));
}

// A relative "-c" path names the same file after the daemon's change to "/".
TEST(ConfigFilesTest, RelativeConfigPathIsReadAgainOnReload) {
  daemon_proc d;
  d.prepare();
  d.conf_arg = "vornd.conf";
  std::string dir = d.dir;
  d.in_child = [dir] {
    if (chdir(dir.c_str()) != 0) _exit(126);
  };
  ASSERT_TRUE(d.start(VORND_BIN));
  EXPECT_TRUE(contains(d.log(), "INF vornd loaded config: " + d.conf + "\n"));
  d.write_file("vornd.conf", "[socket]\npath = " + d.sock + "\n[ops]\nenabled = config_get\n");
  ASSERT_TRUE(reload(d, "INF vornd loaded config: " + d.conf + "\n"));
  conn_t c(d.sock);
  EXPECT_EQ(c.ask("{\"id\":\"p\",\"op\":\"ping\"}"), err("p", "EDISABLED", "op disabled by config"));
  EXPECT_TRUE(contains(c.ask("{\"op\":\"config_get\"}"), "\"config_path\":\"" + d.conf + "\""));
}

}  // namespace
