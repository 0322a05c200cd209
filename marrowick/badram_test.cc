/*
 * Tests badram_finish from the fault table to the file and the note. Before each test the fixture
 * resets the config, the log, the fault table and the sink. Records are added straight into
 * g_faults, and the written file is read back, giving "(missing)" when it was not created.
 */
#include "badram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "faults.h"
#include "klog.h"
#include "run_config.h"
#include "sink.h"
#include "test_fixture_dir.h"

namespace {

class Badram : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    klog_reset(0);
    faults_reset();
    g_sink = nullptr;
    g_badram_note[0] = 0;
  }
  void TearDown() override { g_badram_note[0] = 0; }
  // Appends a record without the fault lock, as the tests run on one thread. Each record gets a
  // distinct vaddr, so no two share an address, and the hard or transient counter is bumped to
  // match.
  void add(uint64_t paddr, int hard) {
    fault_t &f = g_faults.records[g_faults.n++];
    memset(&f, 0, sizeof f);
    f.vaddr = 0x7f0000000000 + 8 * (uint64_t)g_faults.n;
    f.paddr = paddr;
    f.is_hard = hard;
    (hard ? g_faults.hard : g_faults.transient)++;
  }
  std::string read(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "(missing)";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  fixture_dir dir;
};

// Pages of hard faults only, each once; adjacent pages merged into one
// memmap range, and into aligned power-of-two pieces for badram.
TEST_F(Badram, HardFaultPagesInBothForms) {
  // 0x12345678 and 0x12345ff8 share page 0x12345000, 0x12346010 and 0x12347000 add the next two
  // pages, and 0x80000008 adds one more: 4 pages, with the transient record and the zero-address
  // record left out.
  add(0x12345678, 1);
  add(0x12345ff8, 1);  // same page
  add(0x12346010, 1);  // the next page
  add(0x12347000, 1);  // and the one after: 3 pages from 0x12345000
  add(0x80000008, 1);
  add(0x90000000, 0);  // transient: not a bad page
  add(0, 1);           // no physical address
  std::string path = dir.path("pages");
  cfg.badram = path.c_str();
  badram_finish();
  EXPECT_EQ(read(path),
            "# Marrowick v0.4.0: 4 page(s) of 4 KiB with hard faults.\n"
            "# Kernel command line: reserve them (in a GRUB config file write \\$ for $).\n"
            "memmap=12K$0x12345000\n"
            "memmap=4K$0x80000000\n"
            "# Boot loader (GRUB 2 badram, BadRAM): address,mask pairs.\n"
            "badram=0x12345000,0xfffffffffffff000,0x12346000,0xffffffffffffe000,"
            "0x80000000,0xfffffffffffff000\n");
  // The zero-address hard record adds the suffix even though pages were written.
  EXPECT_EQ(std::string(g_badram_note), "4 page(s) written to " + path +
                                " (memmap= and badram= forms); some hard faults have no physical address");
}

TEST_F(Badram, NothingWrittenWithoutAddressesOrHardFaults) {
  std::string path = dir.path("pages");
  cfg.badram = path.c_str();
  add(0, 1);
  badram_finish();
  EXPECT_EQ(read(path), "(missing)");
  EXPECT_EQ(std::string(g_badram_note), path +
                                " not written: the hard faults have no physical address (needs root, without "
                                "--no-phys)");

  // After the reset the only record is transient, giving no pages and no unknown count.
  faults_reset();
  add(0x1000, 0);
  badram_finish();
  EXPECT_EQ(read(path), "(missing)");
  EXPECT_EQ(std::string(g_badram_note), path + " not written: no hard faults");

  cfg.badram = nullptr;  // not asked: no line at all
  badram_finish();
  EXPECT_STREQ(g_badram_note, "");
}

TEST_F(Badram, UnwritableFileIsSaid) {
  add(0x5000, 1);
  // The parent directories do not exist, so fopen fails with ENOENT, and that errno is what the
  // note reports.
  std::string path = dir.path("no/such/dir/pages");
  cfg.badram = path.c_str();
  badram_finish();
  EXPECT_EQ(std::string(g_badram_note), "could not write " + path + ": No such file or directory");
}

}  // namespace
