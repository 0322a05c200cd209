/*
 * Tests for print_summary_text, which capture its output in a memory stream. The fixture fixes the
 * seed, the byte counts, a start time 3661.2 s back and an unavailable EDAC, so the text is
 * predictable. add_fault writes records straight into g_faults and bumps the matching counter.
 */
#include "summary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "badram.h"
#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "memmap.h"
#include "run_config.h"
#include "sink.h"

namespace {

// The stream must be closed before buf and len hold the final text.
std::string summary() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  print_summary_text(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    klog_reset(0);
    faults_reset();
    g_addr_suspect = 0;
    g_flush_ok = 1;
    cfg.seed = 0x1234abcd;
    state.covered_total = 3ull << 30;
    state.target = 1536ull << 20;
    // 3661.2 s rounds to 3661 s, which prints as 01:01:01.
    state.t_start = now_sec() - 3661.2;
    state.phys_ok = 1;
    state.mlock = 1;
    state.end_reason = END_COMPLETED;
    // Negative before-counts hide the EDAC line unless a test sets them.
    state.edac_ce_before = state.edac_ue_before = -1;
  }
  // The test name, xor 0x8 and bit count are fixed, so only the address, class, count and dimm
  // name vary between records.
  void add_fault(uint64_t vaddr, uint64_t paddr, int hard, int count, const char *dimm) {
    fault_t &f = g_faults.records[g_faults.n++];
    memset(&f, 0, sizeof f);
    snprintf(f.test, sizeof f.test, "movinv-rand");
    snprintf(f.dimm, sizeof f.dimm, "%s", dimm);
    f.vaddr = vaddr;
    f.paddr = paddr;
    f.xor_mask = 0x8;
    f.bits = 1;
    f.is_hard = hard;
    f.count = count;
    (hard ? g_faults.hard : g_faults.transient)++;
  }
};

const char kNote[] =
    " NOTE: userspace testing also exercises the CPU, caches and memory\n"
    "       controller. A fault means the memory subsystem misbehaved; for\n"
    "       hard faults at fixed addresses, suspect the DIMM. Transient-only\n"
    "       results may indicate power/thermal/marginal-timing issues.\n"
    "====================================================================\n"
    "\n";

TEST_F(Summary, FullTextWithFaultsAndEdac) {
  state.edac_ce_before = 3;
  state.edac_ce_after = 5;
  state.edac_ue_before = 0;
  state.edac_ue_after = 0;
  add_fault(0x7f0000001000, 0x12345000, 1, 2, "DIMM_A1");
  add_fault(0x7f0000002008, 0, 0, 1, "");
  // One hard fault makes the verdict FAIL, and CE rising from 3 to 5 adds the alarm. A zero paddr
  // prints as twelve zeros, and an empty dimm name leaves a trailing space.
  EXPECT_EQ(summary(),
            std::string("\nMarrowick v0.4.0\n"
                        "========================= marrowick summary =========================\n"
                        " Verdict        : FAIL\n"
                        " Mode/Profile   : PRODUCTION / standard\n"
                        " Tested         : 3.00GiB (target 1.50GiB)   Time: 01:01:01\n"
                        " Hard faults    : 1\n"
                        " Transient      : 1\n"
                        " Addressing     : ok\n"
                        " Phys mapping   : yes   mlock: yes   cache-flush: on\n"
                        " PRNG seed      : 0x000000001234abcd  (re-run with --seed to reproduce)\n"
                        " ECC/EDAC       : CE 3->5  UE 0->0  <== HARDWARE ECC ERRORS DURING TEST\n"
                        " End reason     : completed\n"
                        "   #1  HARD      movinv-rand v=0x7f0000001000 p=0x000012345000 xor=0x0000000000000008 bits=1 x2 DIMM_A1\n"
                        "   #2  transient movinv-rand v=0x7f0000002008 p=0x000000000000 xor=0x0000000000000008 bits=1 x1 \n") +
                kNote);
}

TEST_F(Summary, VerdictLinesAndEdacVariants) {
  struct {
    int end_reason, hard, transient, suspect;
    const char *verdict;
  } cases[] = {
      {END_USER, 2, 0, 0, "SO FAR ... TEST CANCELED"},
      {END_COMPLETED, 0, 0, 1, "SUSPECT"},
      {END_NOMEM, 0, 1, 0, "PASS_WITH_TRANSIENTS"},
      {END_UNKNOWN, 0, 0, 0, "PASS"},
  };
  // Each case sets the counters directly. END_USER overrides the verdict even with 2 hard faults.
  // A suspect address with no faults gives SUSPECT, one transient gives PASS_WITH_TRANSIENTS, and
  // nothing gives PASS.
  for (auto &c : cases) {
    faults_reset();
    state.end_reason = c.end_reason;
    g_faults.hard = c.hard;
    g_faults.transient = c.transient;
    g_addr_suspect = c.suspect;
    std::string s = summary();
    EXPECT_NE(s.find(std::string(" Verdict        : ") + c.verdict + "\n"), std::string::npos) << s;
    EXPECT_NE(s.find(std::string(" End reason     : ") + end_reason_text(c.end_reason) + "\n"), std::string::npos);
    EXPECT_EQ(s.find("ECC/EDAC"), std::string::npos);  // EDAC absent: no line
    EXPECT_EQ(s.find("Addressing     : SUSPECT (stuck-address test failed)") != std::string::npos, c.suspect == 1);
  }
  // With every count at zero, the EDAC line appears but without the alarm, since neither counter
  // rose.
  state.edac_ce_before = state.edac_ce_after = state.edac_ue_before = state.edac_ue_after = 0;
  std::string s = summary();
  EXPECT_NE(s.find(" ECC/EDAC       : CE 0->0  UE 0->0\n"), std::string::npos);
}

TEST_F(Summary, BadPagesLineOnlyWhenAsked) {
  std::string s = summary();
  EXPECT_EQ(s.find("Bad pages"), std::string::npos);
  // The note must sit between the end reason and NOTE. It is cleared right after rendering because
  // g_badram_note is global and outlives this test.
  snprintf(g_badram_note, sizeof g_badram_note, "1 page(s) written to /tmp/p (memmap= and badram= forms)");
  s = summary();
  g_badram_note[0] = 0;
  EXPECT_NE(s.find(" End reason     : completed\n Bad pages      : 1 page(s) written to /tmp/p (memmap= and "
                   "badram= forms)\n NOTE:"),
            std::string::npos)
      << s;
}

TEST_F(Summary, ListsAtMost24Faults) {
  // Thirty faults: #24 is the last one listed and the remaining 6 are summarised.
  for (int i = 0; i < 30; i++) add_fault(0x1000 + 8 * i, 0, 0, 1, "");
  std::string s = summary();
  EXPECT_NE(s.find("   #24 transient"), std::string::npos);
  EXPECT_EQ(s.find("   #25 "), std::string::npos);
  EXPECT_NE(s.find("   ... and 6 more\n NOTE:"), std::string::npos);
}

}  // namespace
