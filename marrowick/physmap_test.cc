/*
 * Tests the iomem scan against files written to a fixture directory, with g_proc_root pointed
 * there only for the scan, and checks virt_to_phys on a fresh page of this process.
 */
#include "physmap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "run_config.h"
#include "test_fixture_dir.h"

namespace {

class SystemRam : public ::testing::Test {
 protected:
  void scan(const std::string &iomem) {
    dir.write("iomem", iomem);
    const char *saved = g_proc_root;
    g_proc_root = dir.root().c_str();
    scan_system_ram();
    g_proc_root = saved;
  }
  fixture_dir dir;
};

TEST_F(SystemRam, ReadsTopLevelAndNestedRanges) {
  // Four lines qualify, because lines without a dash, or without System RAM after the first colon,
  // are skipped.
  scan("00000000-00000fff : Reserved\n"
       "00001000-0009fbff : System RAM\n"
       "000a0000-000bffff : PCI Bus 0000:00\n"
       "00100000-bffdffff : System RAM\n"
       "  01000000-01ffffff : Kernel code\n"
       "  02000000-020fffff : System RAM\n"
       "100000000-43fffffff : System RAM\n"
       "fee00000-fee00fff : Local APIC System\n"
       "no range here : System RAM\n");
  ASSERT_EQ(g_ram_n, 4);
  EXPECT_EQ(g_ram[0].start, 0x1000u);
  EXPECT_EQ(g_ram[0].end, 0x9fbffu);
  EXPECT_EQ(g_ram[2].start, 0x2000000u);  // nested entry counts too
  EXPECT_EQ(g_ram_min, 0x1000u);
  EXPECT_EQ(g_ram_max, 0x43fffffffu);
  EXPECT_EQ(ram_region_of(0x9fbff), 0);  // the inclusive end belongs to the range
  EXPECT_EQ(ram_region_of(0x9fc00), -1);
  // 0x2000010 lies both in the range at index 1 and in the nested one at index 2.
  EXPECT_EQ(ram_region_of(0x2000010), 1);  // first range in table order wins
}

TEST_F(SystemRam, KeepsTheFirst256Ranges) {
  std::string text;
  char line[64];
  for (int i = 0; i < 257; i++) {
    snprintf(line, sizeof line, "%x-%x : System RAM\n", (i + 1) * 0x10000, (i + 1) * 0x10000 + 0xfff);
    text += line;
  }
  scan(text);
  EXPECT_EQ(g_ram_n, 256);
  // The 257th range is dropped, so the highest end comes from i = 255.
  EXPECT_EQ(g_ram_max, 256u * 0x10000 + 0xfff);
}

TEST_F(SystemRam, MissingFileLeavesNoRanges) {
  const char *saved = g_proc_root;
  g_proc_root = "/nonexistent";
  scan_system_ram();
  g_proc_root = saved;
  EXPECT_EQ(g_ram_n, 0);
  EXPECT_EQ(g_ram_min, 0u);
  EXPECT_EQ(g_ram_max, 0u);
}

TEST(VirtToPhys, KeepsTheOffsetWithinThePage) {
  pagemap_open();
  char *page = (char *)mmap(nullptr, g_pagesize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // An untouched anonymous page has no frame yet, so its present bit is clear.
  uint64_t untouched = virt_to_phys((uint64_t)(uintptr_t)page);
  EXPECT_EQ(untouched, 0u);  // not present yet
  page[0] = 1;
  uint64_t base = virt_to_phys((uint64_t)(uintptr_t)page);
  // A zero result here means the frame number was reported as 0, which virt_to_phys treats as
  // unknown.
  if (base == 0) {
    munmap(page, g_pagesize);
    pagemap_close();
    GTEST_SKIP() << "frame numbers are hidden from this user";
  }
  EXPECT_EQ(base % g_pagesize, 0u);
  EXPECT_EQ(virt_to_phys((uint64_t)(uintptr_t)page + 123), base + 123);
  munmap(page, g_pagesize);
  pagemap_close();
  // After pagemap_close the descriptor is -1, so any lookup yields 0.
  EXPECT_EQ(virt_to_phys((uint64_t)(uintptr_t)page), 0u);  // no descriptor: 0
}

}  // namespace
