/*
 * Tests the architecture mapping and the candidate search order by building small trees of
 * shell-script files under a temporary root and calling binfind_in on it. The fixture empties PATH
 * for each test, so only files the test creates can be found, and afterwards it restores PATH and
 * removes the tree. Tests that need PATH set it to directories inside the root.
 */
#include "binfind.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(BinfindArchTest, MachineNameMapping) {
  struct {
    const char *machine, *word;
  } cases[] = {
      {"x86_64", "x86_64"}, {"amd64", "x86_64"}, {"aarch64", "aarch64"}, {"arm64", "aarch64"},
      {"armv7l", "armhf"},  {"armhf", "armhf"},  {"armv6l", "armv6l"},   {"i586", "i686"},
      {"riscv64", "riscv64"},
  };
  for (auto &c : cases) {
    char out[32];
    binfind_arch_map(c.machine, out, sizeof out);
    EXPECT_STREQ(out, c.word) << c.machine;
  }
  char out[32];
  // A 40-character machine name is cut to 31 bytes plus NUL.
  binfind_arch_map(std::string(40, 'm').c_str(), out, sizeof out);
  EXPECT_EQ(strlen(out), 31u);
  // Both calls return the cached string.
  EXPECT_STREQ(binfind_arch(), binfind_arch());
}

class BinfindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornd-bin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char *p = getenv("PATH");
    saved_path_ = p ? p : "";
    // An empty PATH gives strtok_r no elements, so only the fixed candidates under root remain.
    setenv("PATH", "", 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    system(("/bin/rm -rf " + root_).c_str());
  }
  // Creates a one-line shell script at root_ + rel, making any missing parent directories, with
  // mode 0755 unless another is given; returns the full path.
  std::string file(const std::string &rel, mode_t mode = 0755) {
    std::string p = root_ + rel;
    system(("/bin/mkdir -p " + p.substr(0, p.rfind('/'))).c_str());
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
    return p;
  }
  std::string find(const char *name, const char *pkg) {
    char out[512];
    // An empty string stands for "not found".
    return binfind_in(root_.c_str(), name, pkg, out, sizeof out) == 0 ? out : "";
  }
  std::string root_, saved_path_;
};

TEST_F(BinfindTest, ArchitectureCopyInInstallTreeWins) {
  std::string a = binfind_arch();
  std::string sys = file("/usr/bin/fio");
  EXPECT_EQ(find("fio", "fio"), sys);
  // The install-tree copy with the architecture suffix ranks above the system-directory copy.
  std::string own = file("/opt/vorn/bin/fio-" + a);
  EXPECT_EQ(find("fio", "fio"), own);
}

TEST_F(BinfindTest, NonExecutableIsSkipped) {
  std::string a = binfind_arch();
  // Mode 0644 fails access(X_OK), so the search goes on to /usr/local/bin.
  file("/opt/vorn/bin/iperf3-" + a, 0644);
  std::string sys = file("/usr/local/bin/iperf3");
  EXPECT_EQ(find("iperf3", "iperf3"), sys);
}

TEST_F(BinfindTest, DistributionCandidatesUsePackageName) {
  std::string a = binfind_arch();
  std::string sys = file("/usr/sbin/smartctl");
  file("/opt/vorn/dist/smartmontools/smartctl");  // named after the tool: not a candidate
  EXPECT_EQ(find("smartctl", "smartmontools"), sys);
  // dist/PKG/PKG ranks above /usr/sbin, and dist/PKG/bin/PKG-ARCH ranks above that, following the
  // candidate order.
  std::string dist = file("/opt/vorn/dist/smartmontools/smartmontools");
  EXPECT_EQ(find("smartctl", "smartmontools"), dist);
  std::string dist_arch = file("/opt/vorn/dist/smartmontools/bin/smartmontools-" + a);
  EXPECT_EQ(find("smartctl", "smartmontools"), dist_arch);
}

// A tool is a regular executable file: a directory (which access(X_OK)
// passes) is skipped. A name with '/' would lead out of the candidate
// directories and is never found.
TEST_F(BinfindTest, OnlyRegularFilesNamedByOneElement) {
  // Creating a file below /usr/sbin/fio makes that path a directory. /usr/sbin is the first system
  // directory, but the directory is skipped.
  file("/usr/sbin/fio/keep");  // /usr/sbin/fio is a directory
  std::string sys = file("/usr/bin/fio");
  EXPECT_EQ(find("fio", "fio"), sys);
  EXPECT_EQ(binfind_is_tool((root_ + "/usr/sbin/fio").c_str()), 0);
  EXPECT_EQ(binfind_is_tool(sys.c_str()), 1);
  file("/usr/bin/inner");
  file("/a/sub/tool");
  setenv("PATH", (root_ + "/a").c_str(), 1);
  // "." and ".." hold no '/', but in every candidate directory they name directories, which fail
  // the regular-file test.
  for (const char *name : {"../bin/inner", "sub/tool", "/bin/sh", "..", "."})
    EXPECT_EQ(find(name, nullptr), "") << name;
  EXPECT_EQ(find("fio", "../fio"), "");  // nor a package name with '/'
}

TEST_F(BinfindTest, PathSkipsEmptyElementsAndOutputIsCut) {
  std::string b = file("/b/tool");
  // The empty element between the two colons is skipped and root/b is searched.
  setenv("PATH", (root_ + "/a::" + root_ + "/b").c_str(), 1);
  EXPECT_EQ(find("tool", nullptr), b);
  char small[8];
  ASSERT_EQ(binfind_in(root_.c_str(), "tool", nullptr, small, sizeof small), 0);
  // An 8-byte buffer holds the first 7 bytes of the path plus NUL, and the call still returns 0.
  EXPECT_EQ(std::string(small), b.substr(0, 7));
  setenv("PATH", "", 1);
  EXPECT_EQ(find("tool", nullptr), "");
  unsetenv("PATH");
  // With PATH unset, binfind_in returns -1 once the fixed candidates are exhausted.
  EXPECT_EQ(find("tool", nullptr), "");
}

}  // namespace
