/*
 * Prints the human-readable end-of-run report as fixed-width text and then flushes the stream. The
 * report covers the verdict, mode, tested bytes against the target, elapsed time, fault counts,
 * addressing, mapping flags, seed, optional EDAC and bad-page lines, the listed fault records and
 * a closing note. It reads the global cfg, state, fault table and flags. The fault records are
 * read under g_fault_mtx.
 */
#include "summary.h"

#include "badram.h"
#include "faults.h"
#include "kernels.h"
#include "run_config.h"
#include "sink.h"

void print_summary_text(FILE *out) {
  typedef unsigned long ul;
  fprintf(out, "\n%s v%s\n", MARROWICK_NAME, MARROWICK_VERSION);
  fprintf(out, "========================= marrowick summary =========================\n");
  int64_t hard, transient;
  fault_counts(&hard, &transient);
  // A user stop replaces the verdict whatever the fault counts are. Otherwise verdict_text decides
  // from the counts.
  const char *verdict = state.end_reason == END_USER ? "SO FAR ... TEST CANCELED" : verdict_text();
  fprintf(out, " Verdict        : %s\n", verdict);
  fprintf(out, " Mode/Profile   : %s / %s\n", mode_name(cfg.mode), profile_name(cfg.profile));
  char covered[24], target[24], hms[16];
  human_bytes(state.covered_total, covered, sizeof covered);
  human_bytes(state.target, target, sizeof target);
  fmt_hms(now_sec() - state.t_start, hms, sizeof hms);
  fprintf(out, " Tested         : %s (target %s)   Time: %s\n", covered, target, hms);
  fprintf(out, " Hard faults    : %ld\n", (long)hard);
  fprintf(out, " Transient      : %ld\n", (long)transient);
  fprintf(out, " Addressing     : %s\n", g_addr_suspect ? "SUSPECT (stuck-address test failed)" : "ok");
  fprintf(out, " Phys mapping   : %s   mlock: %s   cache-flush: %s\n", state.phys_ok ? "yes" : "no",
          state.mlock ? "yes" : "no", g_flush_ok ? "on" : "off");
  fprintf(out, " PRNG seed      : 0x%016lx  (re-run with --seed to reproduce)\n", (ul)cfg.seed);
  // A negative before-count marks EDAC as unavailable, so the whole line is skipped. The alarm
  // suffix is added when either counter rose, for example CE 3->5.
  if (state.edac_ce_before >= 0) {
    fprintf(out, " ECC/EDAC       : CE %ld->%ld  UE %ld->%ld", (long)state.edac_ce_before,
            (long)state.edac_ce_after, (long)state.edac_ue_before, (long)state.edac_ue_after);
    if (state.edac_ce_after > state.edac_ce_before || state.edac_ue_after > state.edac_ue_before)
      fprintf(out, "  <== HARDWARE ECC ERRORS DURING TEST");
    fprintf(out, "\n");
  }
  fprintf(out, " End reason     : %s\n", end_reason_text(state.end_reason));
  if (g_badram_note[0]) fprintf(out, " Bad pages      : %s\n", g_badram_note);
  {
    std::lock_guard<std::mutex> lk(g_fault_mtx);
    // At most 24 records are printed. n is read under the lock so the count matches the records
    // that are shown.
    int shown = g_faults.n < 24 ? g_faults.n : 24;
    for (int i = 0; i < shown; i++) {
      const fault_t *f = &g_faults.records[i];
      // Addresses are padded to 12 hex digits and the xor mask to 16 via the * width. Only is_hard
      // equal to 1 prints HARD; any other value prints transient.
      fprintf(out, "   #%-2d %-9s %-9s v=0x%012lx p=0x%012lx xor=0x%0*lx bits=%d x%d %s\n", i + 1,
              f->is_hard == 1 ? "HARD" : "transient", f->test, (ul)f->vaddr, (ul)f->paddr, 16,
              (ul)f->xor_mask, f->bits, f->count, f->dimm);
    }
    // With 30 records, 24 are listed and this line reports 6 more.
    if (g_faults.n > 24) fprintf(out, "   ... and %d more\n", g_faults.n - 24);
  }
  fprintf(out,
          " NOTE: userspace testing also exercises the CPU, caches and memory\n"
          "       controller. A fault means the memory subsystem misbehaved; for\n"
          "       hard faults at fixed addresses, suspect the DIMM. Transient-only\n"
          "       results may indicate power/thermal/marginal-timing issues.\n"
          "====================================================================\n"
          "\n");
  fflush(out);
}
