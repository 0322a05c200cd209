// File and log operations through the daemon's socket: read_file, read_dir
// and write_file against a temporary allowlisted tree with links into a
// forbidden part, including links swapped in while the daemon works.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

void put(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A daemon whose read and write allowlists hold root/ok; root/no is outside,
// holds "secret", and links lead from ok into no.
struct FilesTree {
  daemon_proc d;
  std::string root, ok_dir, no_dir;
  FilesTree() {
    char tmpl[] = "/tmp/vornd-files-XXXXXX";
    char real[PATH_MAX];
    root = realpath(mkdtemp(tmpl), real);
    ok_dir = root + "/ok";
    no_dir = root + "/no";
    mkdir(ok_dir.c_str(), 0755);
    mkdir(no_dir.c_str(), 0755);
    mkdir((root + "/okX").c_str(), 0755);
    put(no_dir + "/secret", "SECRET");
    put(root + "/okX/f", "sibling");
    symlink((no_dir + "/secret").c_str(), (ok_dir + "/to-secret").c_str());
    symlink(no_dir.c_str(), (ok_dir + "/to-no").c_str());
    d.prepare("[paths.read_file]\nallow = " + ok_dir + "\n[paths.write_file]\nallow = " + ok_dir + "\n");
  }
  ~FilesTree() {
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string path_arg(const std::string &path, const std::string &more = "") const {
    return "{\"path\":\"" + path + "\"" + more + "}";
  }
};

TEST(FilesTest, ReadFileRepliesAndFailuresInOrder) {
  FilesTree t;
  ASSERT_TRUE(t.d.start(VORND_BIN));
  put(t.ok_dir + "/ten", "0123456789");
  put(t.ok_dir + "/eleven", "0123456789A");
  put(t.ok_dir + "/empty", "");
  put(t.ok_dir + "/nul", std::string("a\0b\"\n", 5));
  symlink("ten", (t.ok_dir + "/to-ten").c_str());
  mkfifo((t.ok_dir + "/fifo").c_str(), 0644);
  // Larger than one read: a character split by each block edge comes whole,
  // a byte of invalid UTF-8 as U+FFFD, and the "size" counts bytes read.
  std::string big, big_out;
  for (int i = 1; i <= 3; i++) {
    std::string run(65536 * static_cast<size_t>(i) - big.size() - 1, 'x');
    big += run + "\xe2\x82\xac";
    big_out += run + "\xe2\x82\xac";
  }
  big += "\xff\t";
  big_out += "\xef\xbf\xbd\\t";
  put(t.ok_dir + "/big", big);
  const std::string forbidden = err("EFORBIDDEN", "path not in allowlist");
  const std::string failed = err("EIO", "read failed");
  struct {
    std::string args, want;
  } cases[] = {
      {"{}", err("EREQ", "path required")},
      {t.path_arg(""), err("EREQ", "path required")},
      {t.path_arg(t.ok_dir + "/../no/secret"), forbidden},
      {t.path_arg(t.ok_dir + "/..x"), forbidden},
      {t.path_arg(t.no_dir + "/secret"), forbidden},
      // Judged by where it leads, not as typed.
      {t.path_arg(t.ok_dir + "/to-secret"), forbidden},
      {t.path_arg(t.ok_dir + "/to-no/secret"), forbidden},
      // Allowlist entries cover whole path components.
      {t.path_arg(t.root + "/okX/f"), forbidden},
      {t.path_arg(t.ok_dir + "/missing"), failed},
      {t.path_arg(t.ok_dir + "/eleven", ",\"max_bytes\":10"), failed},
      {t.path_arg(t.ok_dir), failed},
      {t.path_arg(t.ok_dir + "/ten", ",\"max_bytes\":10"),
       ok("{\"path\":\"" + t.ok_dir + "/ten\",\"size\":10,\"data\":\"0123456789\"}")},
      {t.path_arg(t.ok_dir + "/to-ten"), ok("{\"path\":\"" + t.ok_dir + "/to-ten\",\"size\":10,\"data\":\"0123456789\"}")},
      {t.path_arg(t.ok_dir + "/empty"), ok("{\"path\":\"" + t.ok_dir + "/empty\",\"size\":0,\"data\":\"\"}")},
      {t.path_arg(t.ok_dir + "/nul"),
       ok("{\"path\":\"" + t.ok_dir + "/nul\",\"size\":5,\"data\":\"a\\u0000b\\\"\\n\"}")},
      {t.path_arg(t.ok_dir + "/ten", ",\"max_bytes\":0"), failed},
      {t.path_arg(t.ok_dir + "/big"), ok("{\"path\":\"" + t.ok_dir + "/big\",\"size\":" +
                                          std::to_string(big.size()) + ",\"data\":\"" + big_out +
                                          "\"}")},
      // A FIFO without a writer does not hold the daemon: nothing to read.
      {t.path_arg(t.ok_dir + "/fifo"), ok("{\"path\":\"" + t.ok_dir + "/fifo\",\"size\":0,\"data\":\"\"}")},
  };
  conn_t c(t.d.sock);
  for (auto &k : cases) {
    SCOPED_TRACE(k.args);
    EXPECT_EQ(c.ask(op_req("read_file", k.args)), k.want);
  }
}

TEST(FilesTest, ReadFileLimitOutOfRangeMeansOneMebibyte) {
  FilesTree t;
  ASSERT_TRUE(t.d.start(VORND_BIN));
  put(t.ok_dir + "/mib", std::string(1048576, 'x'));
  put(t.ok_dir + "/over", std::string(1048577, 'x'));
  put(t.ok_dir + "/big", std::string(2000000, 'y'));
  conn_t c(t.d.sock);
  for (const char *limit : {"-1", "16777217", "1048576"}) {
    SCOPED_TRACE(limit);
    std::string more = std::string(",\"max_bytes\":") + limit;
    EXPECT_EQ(json_num(c.ask(op_req("read_file", t.path_arg(t.ok_dir + "/mib", more))), "size"), 1048576);
    EXPECT_EQ(c.ask(op_req("read_file", t.path_arg(t.ok_dir + "/over", more))), err("EIO", "read failed"));
  }
  EXPECT_EQ(json_num(c.ask(op_req("read_file", t.path_arg(t.ok_dir + "/big", ",\"max_bytes\":16777216"))), "size"),
            2000000);
}

TEST(FilesTest, ReadDirListsEntriesAndRefusesWhatLeadsOutside) {
  FilesTree t;
  ASSERT_TRUE(t.d.start(VORND_BIN));
  std::string dir = t.ok_dir + "/d";
  mkdir(dir.c_str(), 0755);
  symlink((t.root + "/nowhere").c_str(), (dir + "/dangling").c_str());
  conn_t c(t.d.sock);
  EXPECT_EQ(c.ask(op_req("read_dir", t.path_arg(dir))),
            ok("{\"entries\":[{\"name\":\"dangling\",\"is_dir\":false,\"size\":-1}]}"));
  mkdir((dir + "/sub").c_str(), 0755);
  put(dir + "/q\"uote", "12345");
  std::string listing = c.ask(op_req("read_dir", t.path_arg(dir)));
  EXPECT_TRUE(has(listing, "{\"name\":\"dangling\",\"is_dir\":false,\"size\":-1}")) << listing;
  EXPECT_TRUE(has(listing, "{\"name\":\"sub\",\"is_dir\":true,\"size\":")) << listing;
  EXPECT_TRUE(has(listing, "{\"name\":\"q\\\"uote\",\"is_dir\":false,\"size\":5}")) << listing;
  EXPECT_EQ(occurrences(listing, "{\"name\":"), 3u) << listing;
  // Links are followed only where the allowlist reaches: one out of it
  // shows as a link leading nowhere, whatever its target is.
  symlink((dir + "/sub").c_str(), (t.ok_dir + "/to-sub").c_str());
  symlink((dir + "/q\"uote").c_str(), (t.ok_dir + "/to-quote").c_str());
  listing = c.ask(op_req("read_dir", t.path_arg(t.ok_dir)));
  EXPECT_TRUE(has(listing, "{\"name\":\"to-sub\",\"is_dir\":true,")) << listing;
  EXPECT_TRUE(has(listing, "{\"name\":\"to-quote\",\"is_dir\":false,\"size\":5}")) << listing;
  EXPECT_TRUE(has(listing, "{\"name\":\"to-secret\",\"is_dir\":false,\"size\":-1}")) << listing;
  EXPECT_TRUE(has(listing, "{\"name\":\"to-no\",\"is_dir\":false,\"size\":-1}")) << listing;
  const std::string forbidden = err("EFORBIDDEN", "path not in allowlist");
  struct {
    std::string args, want;
  } cases[] = {
      {"{}", err("EREQ", "path required")},
      {t.path_arg(t.ok_dir + "/d/.."), forbidden},
      {t.path_arg(t.no_dir), forbidden},
      {t.path_arg(t.ok_dir + "/to-no"), forbidden},
      {t.path_arg(t.root + "/okX"), forbidden},
      {t.path_arg(t.ok_dir + "/missing"), err("EIO", "opendir failed")},
      {t.path_arg(t.ok_dir + "/to-secret"), forbidden},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.args);
    EXPECT_EQ(c.ask(op_req("read_dir", k.args)), k.want);
  }
  put(t.ok_dir + "/file", "x");
  EXPECT_EQ(c.ask(op_req("read_dir", t.path_arg(t.ok_dir + "/file"))), err("EIO", "opendir failed"));
}

TEST(FilesTest, WriteFileRepliesAndFailuresInOrder) {
  FilesTree t;
  ASSERT_TRUE(t.d.start(VORND_BIN));
  std::string f = t.ok_dir + "/w";
  const std::string refused = err("EFORBIDDEN", "path not in write allowlist");
  struct {
    std::string args, want;
  } cases[] = {
      {"", err("EREQ", "path required")},
      {"{\"data\":\"x\"}", err("EREQ", "path required")},
      {"{\"path\":\"" + t.ok_dir + "/../no/w\",\"data\":\"x\"}", refused},
      {"{\"path\":\"" + t.no_dir + "/w\",\"data\":\"x\"}", refused},
      {"{\"path\":\"" + t.ok_dir + "/to-no/w\",\"data\":\"x\"}", refused},
      {"{\"path\":\"" + t.ok_dir + "/to-secret\",\"data\":\"x\"}", refused},
      {"{\"path\":\"" + t.root + "/okX/w\",\"data\":\"x\"}", refused},
      {"{\"path\":\"" + f + "\"}", err("EREQ", "data required")},
      {"{\"path\":\"" + t.ok_dir + "/missing/w\",\"data\":\"x\"}", err("EIO", "open failed")},
      {"{\"path\":\"" + t.ok_dir + "\",\"data\":\"x\"}", err("EIO", "open failed")},
      {"{\"path\":\"" + f + "\",\"data\":\"a\\nb\"}", ok("{\"written\":4}")},
  };
  conn_t c(t.d.sock);
  for (auto &k : cases) {
    SCOPED_TRACE(k.args.substr(0, 200));
    EXPECT_EQ(c.ask(op_req("write_file", k.args)), k.want);
  }
  // The raw JSON text is what is written; nothing reached the forbidden side.
  EXPECT_EQ(slurp(f), "a\\nb");
  EXPECT_EQ(slurp(t.no_dir + "/secret"), "SECRET");
  EXPECT_NE(access((t.no_dir + "/w").c_str(), F_OK), 0);
  EXPECT_NE(access((t.root + "/okX/w").c_str(), F_OK), 0);
  // Append twice; then replace. Numbers and literals go in as their text.
  std::string g = t.ok_dir + "/g";
  EXPECT_EQ(c.ask(op_req("write_file", "{\"path\":\"" + g + "\",\"data\":\"one\",\"append\":true}")), ok("{\"written\":3}"));
  EXPECT_EQ(c.ask(op_req("write_file", "{\"path\":\"" + g + "\",\"data\":12,\"append\":true}")), ok("{\"written\":2}"));
  EXPECT_EQ(slurp(g), "one12");
  EXPECT_EQ(c.ask(op_req("write_file", "{\"path\":\"" + g + "\",\"data\":true}")), ok("{\"written\":4}"));
  EXPECT_EQ(slurp(g), "true");
  EXPECT_EQ(c.ask(op_req("write_file", "{\"path\":\"" + g + "\",\"data\":\"\"}")), ok("{\"written\":0}"));
  EXPECT_EQ(slurp(g), "");
}

// The mode sets permission bits only, on new files only; a new file is
// never created through a link.
TEST(FilesTest, WriteFileModeAndCreation) {
  FilesTree t;
  ASSERT_TRUE(t.d.start(VORND_BIN));
  conn_t c(t.d.sock);
  struct {
    const char *name;
    long long mode;
    mode_t want;
  } cases[] = {{"m644", 420, 0644}, {"m600", 384, 0600}, {"setuid", 04755, 0755}, {"all", 07777, 0777}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    std::string p = t.ok_dir + "/" + k.name;
    ASSERT_EQ(c.ask(op_req("write_file", "{\"path\":\"" + p + "\",\"data\":\"x\",\"mode\":" + std::to_string(k.mode) + "}")),
              ok("{\"written\":1}"));
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The daemon's umask may take bits away, never add them.
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0777 & ~k.want, 0u);
  }
  // An existing file keeps its mode.
  std::string p = t.ok_dir + "/m600";
  c.ask(op_req("write_file", "{\"path\":\"" + p + "\",\"data\":\"y\",\"mode\":511}"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A dangling link inside the allowlist is not created through.
  symlink((t.ok_dir + "/through").c_str(), (t.ok_dir + "/dangling").c_str());
  EXPECT_EQ(c.ask(op_req("write_file", "{\"path\":\"" + t.ok_dir + "/dangling\",\"data\":\"x\"}")),
            err("EIO", "open failed"));
  EXPECT_NE(access((t.ok_dir + "/through").c_str(), F_OK), 0);
  // A link to a file inside is written where it leads, in place.
  put(t.ok_dir + "/target", "old");
  symlink("target", (t.ok_dir + "/to-target").c_str());
  EXPECT_EQ(c.ask(op_req("write_file", "{\"path\":\"" + t.ok_dir + "/to-target\",\"data\":\"new\"}")),
            ok("{\"written\":3}"));
  EXPECT_EQ(slurp(t.ok_dir + "/target"), "new");
}

// While the client reads, a checked file (and a checked directory) keeps
// being swapped for a link that leads outside: nothing outside is ever
// read, listed or written.
TEST(FilesTest, LinkSwappedInDuringTheCheckLeadsNowhere) {
  FilesTree t;
  ASSERT_TRUE(t.d.start(VORND_BIN));
  std::string target = t.ok_dir + "/swap", dtarget = t.ok_dir + "/dswap";
  put(t.no_dir + "/dir-secret-SECRET", "");
  put(target, "inside");
  mkdir(dtarget.c_str(), 0755);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::string file = t.ok_dir + "/.file", link = t.ok_dir + "/.link", dlink = t.ok_dir + "/.dlink";
    while (!stop) {
      put(file, "inside");
      symlink((t.no_dir + "/secret").c_str(), link.c_str());
      rename(link.c_str(), target.c_str());
      rename(file.c_str(), target.c_str());
      symlink(t.no_dir.c_str(), dlink.c_str());
      rmdir(dtarget.c_str());
      rename(dlink.c_str(), dtarget.c_str());
      unlink(dtarget.c_str());
      mkdir(dtarget.c_str(), 0755);
    }
  });
  conn_t c(t.d.sock);
  int read_inside = 0, listed = 0, written = 0;
  for (int i = 0; i < 400; i++) {
    std::string r = c.ask(op_req("read_file", t.path_arg(target)));
    ASSERT_FALSE(has(r, "SECRET")) << r;
    if (has(r, "\"data\":\"inside\"")) read_inside++;
    std::string l = c.ask(op_req("read_dir", t.path_arg(dtarget)));
    ASSERT_FALSE(has(l, "SECRET")) << l;
    if (has(l, "\"entries\":[")) listed++;
    std::string w = c.ask(op_req("write_file", "{\"path\":\"" + target + "\",\"data\":\"inside\"}"));
    if (w == ok("{\"written\":6}")) written++;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(listed, 0);
  EXPECT_GT(written, 0);
  EXPECT_EQ(slurp(t.no_dir + "/secret"), "SECRET");
}

}  // namespace
