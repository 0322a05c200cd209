#include "safepath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config.h"

namespace {

// A directory with an allowed part (ok/) and a forbidden one (no/), and
// links between them.
struct Tree {
  std::string root;
  cfg_allow_t allow{};
  Tree() {
    char tmpl[] = "/tmp/safepath-XXXXXX";
    char real[PATH_MAX];
    root = realpath(mkdtemp(tmpl), real);
    mkdir((root + "/ok").c_str(), 0755);
    mkdir((root + "/no").c_str(), 0755);
    mkdir((root + "/ok/sub").c_str(), 0755);
    symlink((root + "/no/secret").c_str(), (root + "/ok/to-secret").c_str());
    symlink((root + "/no").c_str(), (root + "/ok/to-no").c_str());
    symlink((root + "/ok").c_str(), (root + "/no/to-ok").c_str());
    mkfifo((root + "/ok/fifo").c_str(), 0644);
    config_parse_allow(&allow, (root + "/ok").c_str());
  }
  ~Tree() {
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

TEST(SafepathTest, OpensOnlyRegularFilesWhereTheAllowlistLeads) {
  Tree t;
  mode_t um = umask(0);
  umask(um);
  struct {
    std::string path;
    safepath_err_t err;
    std::string real;  // "" : not checked
  } cases[] = {
      {t.root + "/ok/new.log", SAFEPATH_OK, t.root + "/ok/new.log"},
      {t.root + "/no/to-ok/via-link.log", SAFEPATH_OK, t.root + "/ok/via-link.log"},
      {t.root + "/ok/sub/../x.log", SAFEPATH_OK, t.root + "/ok/x.log"},
      {t.root + "/no/x.log", SAFEPATH_REFUSED, t.root + "/no/x.log"},
      {t.root + "/ok/../no/x.log", SAFEPATH_REFUSED, t.root + "/no/x.log"},
      {t.root + "/ok/to-no/x.log", SAFEPATH_REFUSED, t.root + "/no/x.log"},
      {t.root + "/ok/to-secret", SAFEPATH_NOT_REGULAR, ""},
      {t.root + "/ok/to-no", SAFEPATH_NOT_REGULAR, ""},
      {t.root + "/ok/fifo", SAFEPATH_NOT_REGULAR, ""},
      {t.root + "/ok/sub/..", SAFEPATH_BAD_NAME, ""},
      {t.root + "/ok/.", SAFEPATH_BAD_NAME, ""},
      {t.root + "/ok/", SAFEPATH_BAD_NAME, ""},
      {"", SAFEPATH_BAD_NAME, ""},
      {t.root + "/ok/missing/x.log", SAFEPATH_NO_DIR, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    safepath_err_t err;
    char real[PATH_MAX + 256] = "";
    int fd = safepath_open(c.path.c_str(), &t.allow, O_WRONLY | O_CREAT | O_APPEND, 0640, &err,
                           real, sizeof real);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(fd >= 0, c.err == SAFEPATH_OK);
    if (!c.real.empty()) {
      EXPECT_EQ(real, c.real);
    }
    if (fd < 0) continue;
    // Blocking again, closed on exec, created with the mode asked for.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~um);
    close(fd);
  }
  struct stat st;
  EXPECT_NE(lstat((t.root + "/no/secret").c_str(), &st), 0);
  EXPECT_NE(lstat((t.root + "/no/x.log").c_str(), &st), 0);
  // Without an allowlist any directory will do; the other rules hold.
  safepath_err_t err;
  int fd = safepath_open((t.root + "/no/free.log").c_str(), nullptr, O_WRONLY | O_CREAT, 0600, &err);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(safepath_open((t.root + "/ok/to-secret").c_str(), nullptr, O_WRONLY | O_CREAT, 0600, &err), -1);
  EXPECT_EQ(err, SAFEPATH_NOT_REGULAR);
}

}  // namespace
