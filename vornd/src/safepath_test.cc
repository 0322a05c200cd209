/*
 * Tests the path-opening functions against a temporary tree under /tmp where only ok/ is in the
 * allowlist, and tests safepath_allowed against parsed lists. Each table-driven test calls the
 * function once per row and compares the error kind, whether a descriptor came back, and, where
 * given, the real path written out. Tree builds the layout and the list in its constructor and
 * deletes them with rm -rf in its destructor, so each test starts from the same fresh tree.
 * Several checks confirm that nothing appeared on disk behind a link or at a refused path.
 */
#include "safepath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
    // The root is kept as its realpath so the expected paths match the link-free paths the
    // functions read back from /proc/self/fd, even when /tmp itself is reached through a link.
    root = realpath(mkdtemp(tmpl), real);
    mkdir((root + "/ok").c_str(), 0755);
    mkdir((root + "/no").c_str(), 0755);
    mkdir((root + "/ok/sub").c_str(), 0755);
    // This constructor never creates no/secret, so to-secret dangles until a test writes that
    // file.
    symlink((root + "/no/secret").c_str(), (root + "/ok/to-secret").c_str());
    symlink((root + "/no").c_str(), (root + "/ok/to-no").c_str());
    symlink((root + "/ok").c_str(), (root + "/no/to-ok").c_str());
    // The FIFO has no reader, so a non-blocking write open of it fails with ENXIO instead of
    // hanging.
    mkfifo((root + "/ok/fifo").c_str(), 0644);
    // Only root/ok is admitted; no/ and anything reached through to-no lies outside.
    config_parse_allow(&allow, (root + "/ok").c_str());
  }
  ~Tree() {
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

TEST(SafepathTest, OpensOnlyRegularFilesWhereTheAllowlistLeads) {
  Tree t;
  // The umask can only be read by setting it, so the old value is put straight back and kept to
  // predict the mode of created files.
  mode_t um = umask(0);
  umask(um);
  // The to-secret and to-no rows fail as NOT_REGULAR because the last name is opened with
  // O_NOFOLLOW, which gives ELOOP. ok/ has an empty last name. missing/x.log fails before the
  // allowlist is asked because its directory cannot be opened. Refused rows still report real,
  // since it is written before the check.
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
    // For example, with umask 077 the expected bits are 0640 & ~077 = 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~um);
    close(fd);
  }
  struct stat st;
  // Neither the link's target nor the refused file was created.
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

TEST(SafepathTest, AllowlistEntriesCoverWholeComponents) {
  cfg_allow_t list{};
  // Trailing slashes are trimmed before matching, so "/a//" acts as "/a": it admits /a/b but not
  // /ab.
  config_parse_allow(&list, "/share/Public,/var/log/,/a//");
  struct {
    const char *path;
    int allowed;
  } cases[] = {
      {"/share/Public", 1},   {"/share/Public/x", 1}, {"/share/PublicX", 0},
      {"/share", 0},          {"/var/log", 1},        {"/var/log/syslog", 1},
      {"/var/logfoo", 0},     {"/a/b", 1},            {"/ab", 0},
  };
  for (auto &c : cases) EXPECT_EQ(safepath_allowed(&list, c.path), c.allowed) << c.path;
  cfg_allow_t root{};
  // A lone "/" entry is a special case that admits any absolute path.
  config_parse_allow(&root, "/");
  EXPECT_EQ(safepath_allowed(&root, "/etc/passwd"), 1);
  cfg_allow_t none{}, all{}, empty{};
  config_parse_allow(&none, "NONE");
  config_parse_allow(&all, "ALL");
  config_parse_allow(&empty, "");
  EXPECT_EQ(safepath_allowed(&none, "/x"), 0);
  EXPECT_EQ(safepath_allowed(&empty, "/x"), 0);
  EXPECT_EQ(safepath_allowed(&all, "/x"), 1);
  EXPECT_EQ(safepath_allowed(nullptr, "/x"), 1);
}

// The whole path is resolved, the last name too, and judged where it leads.
TEST(SafepathTest, OpenRealFollowsEveryLinkThenChecks) {
  Tree t;
  std::ofstream(t.root + "/ok/file") << "in";
  // no/secret must exist for to-secret to resolve. While it dangles, the open fails as OPEN_FAILED
  // instead of being refused.
  std::ofstream(t.root + "/no/secret") << "out";
  symlink("file", (t.root + "/ok/to-file").c_str());
  struct {
    std::string path;
    safepath_err_t err;
    std::string real;
  } cases[] = {
      {t.root + "/ok/file", SAFEPATH_OK, t.root + "/ok/file"},
      {t.root + "/ok/to-file", SAFEPATH_OK, t.root + "/ok/file"},
      {t.root + "/no/to-ok/file", SAFEPATH_OK, t.root + "/ok/file"},
      {t.root + "/ok", SAFEPATH_OK, t.root + "/ok"},
      {t.root + "/ok/to-secret", SAFEPATH_REFUSED, t.root + "/no/secret"},
      {t.root + "/ok/to-no", SAFEPATH_REFUSED, t.root + "/no"},
      {t.root + "/ok/missing", SAFEPATH_OPEN_FAILED, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    safepath_err_t err;
    char real[PATH_MAX] = "";
    // The directory ok itself opens too, because safepath_open_real makes no regular-file check.
    int fd = safepath_open_real(c.path.c_str(), &t.allow, O_RDONLY, &err, real, sizeof real);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(fd >= 0, c.err == SAFEPATH_OK);
    if (!c.real.empty()) {
      EXPECT_EQ(real, c.real);
    }
    if (fd >= 0) close(fd);
  }
}

TEST(SafepathTest, OpenWriteCreatesExclusivelyWithPermissionBitsOnly) {
  Tree t;
  // A zero umask lets the mode check see exactly what mode & 0777 leaves. The old value is
  // restored afterwards.
  mode_t um = umask(0);
  safepath_err_t err;
  // The create path drops O_TRUNC, and 07777 loses its setuid, setgid and sticky bits.
  int fd = safepath_open_write((t.root + "/ok/new").c_str(), &t.allow, O_WRONLY | O_TRUNC, 07777, &err);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  // The create path never adds O_NONBLOCK, so the flag must be clear.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  umask(um);
  // Created through a link to an allowed directory: where it really lands.
  fd = safepath_open_write((t.root + "/no/to-ok/made").c_str(), &t.allow, O_WRONLY, 0600, &err);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(access((t.root + "/ok/made").c_str(), F_OK), 0);
  // A dangling link is not created through, inside or out.
  symlink((t.root + "/ok/through").c_str(), (t.root + "/ok/dangling").c_str());
  // The link itself holds the name, so the exclusive create meets EEXIST on both attempts and the
  // call gives up with OPEN_FAILED.
  EXPECT_EQ(safepath_open_write((t.root + "/ok/dangling").c_str(), &t.allow, O_WRONLY, 0600, &err), -1);
  EXPECT_EQ(err, SAFEPATH_OPEN_FAILED);
  EXPECT_NE(access((t.root + "/ok/through").c_str(), F_OK), 0);
  // The same happens with a dangling link whose target is outside the list: nothing is created at
  // no/secret.
  EXPECT_EQ(safepath_open_write((t.root + "/ok/to-secret").c_str(), &t.allow, O_WRONLY, 0600, &err), -1);
  EXPECT_NE(access((t.root + "/no/secret").c_str(), F_OK), 0);
  // The directory part leads through to-no into no/, so the allowlist refuses it before any open.
  EXPECT_EQ(safepath_open_write((t.root + "/ok/to-no/x").c_str(), &t.allow, O_WRONLY, 0600, &err), -1);
  EXPECT_EQ(err, SAFEPATH_REFUSED);
  // A FIFO without a reader does not block the writer.
  EXPECT_EQ(safepath_open_write((t.root + "/ok/fifo").c_str(), &t.allow, O_WRONLY, 0600, &err), -1);
}

}  // namespace
