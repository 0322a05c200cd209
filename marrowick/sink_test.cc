/*
 * Unit tests for the JSON event sink and its formatting helpers. Each test sets the global config,
 * run state, fault table or cell map, then renders one event into a memory stream through line_of.
 * It compares either the exact line or the fragments that must appear in it. The JsonLines fixture
 * resets config, klog and faults and leaves g_map empty. The Emit test swaps g_sink for a counting
 * sink to check which calls reach it.
 */
#include "sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "memmap.h"
#include "run_config.h"

namespace {

// Renders one event into a heap buffer. The stream must be closed before buf and len are read,
// because open_memstream only publishes the final contents and size on flush or close.
std::string line_of(int ev, const void *payload = nullptr) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  json_write_event(f, ev, payload);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(JsonEscape, Rules) {
  char out[256];
  // Worked example: a quote or backslash gains a backslash and a newline becomes \n. The tab, the
  // carriage return and the 0x01 byte are dropped, which is why "def" ends up adjacent. The UTF-8
  // bytes of é pass through unchanged.
  json_escape("a\"b\\c\nd\te\rf\x01g\xc3\xa9", out);
  EXPECT_STREQ(out, "a\\\"b\\\\c\\ndef" "g\xc3\xa9");
  std::string quotes(150, '"');
  json_escape(quotes.c_str(), out);
  // 150 quotes would escape to 300 bytes, but the output stops at 254 characters plus the
  // terminator.
  EXPECT_EQ(strlen(out), 254u);  // 127 escaped quotes; a pair is never split
  // The replace call empties the 127-space string, so the expected value is just 127 escaped-quote
  // pairs.
  EXPECT_EQ(std::string(out), std::string(127, ' ').replace(0, 127, "") + [] {
    std::string s;
    for (int i = 0; i < 127; i++) s += "\\\"";
    return s;
  }());
  // Plain text is cut at the same 254-character limit, so the cap does not depend on escaping.
  std::string plain(300, 'x');
  json_escape(plain.c_str(), out);
  EXPECT_EQ(strlen(out), 254u);
  json_escape("", out);
  EXPECT_STREQ(out, "");
}

// Units step by 1024. Values below 1024 print whole with a B suffix; larger values print with two
// decimals. PiB is the top unit, so 2000 PiB stays in PiB.
TEST(HumanBytes, Units) {
  struct {
    uint64_t in;
    const char *out;
  } cases[] = {
      {0, "0B"},          {1023, "1023B"},          {1024, "1.00KiB"},
      {1536, "1.50KiB"},  {3ull << 30, "3.00GiB"},  {1ull << 40, "1.00TiB"},
      {1ull << 50, "1.00PiB"}, {2000ull << 50, "2000.00PiB"},
  };
  for (auto &c : cases) {
    char buf[24];
    human_bytes(c.in, buf, sizeof buf);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(FmtHms, Rounding) {
  char buf[16];
  fmt_hms(3599.5, buf, sizeof buf);
  EXPECT_STREQ(buf, "01:00:00");
  fmt_hms(360000, buf, sizeof buf);
  EXPECT_STREQ(buf, "100:00:00");
  fmt_hms(61.4, buf, sizeof buf);
  EXPECT_STREQ(buf, "00:01:01");
}

class JsonLines : public ::testing::Test {
 protected:
  // The map is built and then freed and zeroed, so every test starts with no cells. Tests that
  // need cells call map_build again.
  void SetUp() override {
    config_defaults();
    klog_reset(0);
    faults_reset();
    g_addr_suspect = 0;
    map_build(10, 1);
    free(g_map.data);
    g_map = {};
  }
};

TEST_F(JsonLines, FaultLine) {
  fault_t f = {};
  snprintf(f.test, sizeof f.test, "movinv1");
  snprintf(f.dimm, sizeof f.dimm, "DIMM \"A1\"");
  f.pass = 2;
  f.vaddr = 0x7f0012345678;
  f.paddr = 0;
  f.region = -1;
  f.expected = 0xffffffffffffffff;
  f.actual = 0xfffffffffffffffe;
  f.xor_mask = 1;
  f.bits = 1;
  f.is_hard = 1;
  f.count = 3;
  f.ts = 12.34;
  // With no map cells, the cell is -1. vaddr and paddr print as minimal hex, while expected,
  // actual and xor print as 16-digit padded hex. is_hard 1 gives class "hard", ts keeps one
  // decimal (12.34 becomes 12.3), and the quotes in the dimm name are escaped.
  EXPECT_EQ(line_of(EV_FAULT, &f),
            "{\"event\":\"fault\",\"vaddr\":\"0x7f0012345678\",\"paddr\":\"0x0\",\"region\":-1,\"cell\":-1,"
            "\"dimm\":\"DIMM \\\"A1\\\"\",\"expected\":\"0xffffffffffffffff\",\"actual\":\"0xfffffffffffffffe\","
            "\"xor\":\"0x0000000000000001\",\"bits\":1,\"test\":\"movinv1\",\"pass\":2,\"class\":\"hard\","
            "\"count\":3,\"ts\":12.3}\n");
  // No physical address and no target: cell 0 once the map has cells.
  map_build(10, 1);
  EXPECT_NE(line_of(EV_FAULT, &f).find("\"cell\":0,"), std::string::npos);
  // A fault event with a null payload writes nothing at all.
  EXPECT_EQ(line_of(EV_FAULT, nullptr), "");
}

TEST_F(JsonLines, SummaryWithoutEdacAndStoppedByUser) {
  // EDAC counts of -1 mean the counters are unavailable, and they appear as -1 in both edac_after
  // and edac_delta. A start time five seconds back gives a duration of 5.0, and with no faults the
  // verdict is PASS.
  state.edac_ce_before = state.edac_ue_before = state.edac_ce_after = state.edac_ue_after = -1;
  state.covered_total = 1048576;
  state.end_reason = END_USER;
  state.t_start = now_sec() - 5.0;
  EXPECT_EQ(line_of(EV_SUMMARY),
            "{\"event\":\"summary\",\"verdict\":\"PASS\",\"hard\":0,\"transient\":0,\"covered_total\":1048576,"
            "\"duration\":5.0,\"end_reason\":\"stopped by user\",\"addressing_suspect\":false,"
            "\"edac_after\":{\"ce\":-1,\"ue\":-1},\"edac_delta\":{\"ce\":-1,\"ue\":-1},"
            "\"klog\":{\"source\":\"none\",\"crit\":0,\"warn\":0,\"info\":0,\"crit_during\":0,\"warn_during\":0},"
            "\"caveat\":\"userspace test exercises CPU/cache/controller too; a fault means the memory "
            "subsystem misbehaved, not provably a single DRAM chip\"}\n");
  // The delta is computed per counter. CE gives 5 - 3 = 2, while UE stays -1 because its after
  // value is -1, even though its before value is 0.
  state.edac_ce_before = 3;
  state.edac_ce_after = 5;
  state.edac_ue_before = 0;
  state.edac_ue_after = -1;
  std::string s = line_of(EV_SUMMARY);
  EXPECT_NE(s.find("\"edac_delta\":{\"ce\":2,\"ue\":-1}"), std::string::npos) << s;
}

TEST_F(JsonLines, MapPhaseCellKlogLogAndBench) {
  // With an empty map, every count, base and span is zero and cell_states is an empty string.
  EXPECT_EQ(line_of(EV_MAP),
            "{\"event\":\"map\",\"cols\":0,\"rows\":0,\"cells\":0,\"bytes_per_cell\":0,\"logical\":false,"
            "\"base\":0,\"span\":0,\"cell_states\":\"\"}\n");
  // A target of 1000 over 10 cells gives 100 bytes per cell and a span of 1000. cell_states has
  // one digit per cell, numbered as in the start event's cell_legend. So untested cells show 1,
  // the fault at index 3 shows 7 and the suspect at index 9 shows 8.
  state.target = 1000;
  map_build(10, 1);
  g_map.data[3] = CELL_FAULT;
  g_map.data[9] = CELL_SUSPECT;
  EXPECT_EQ(line_of(EV_MAP),
            "{\"event\":\"map\",\"cols\":10,\"rows\":1,\"cells\":10,\"bytes_per_cell\":100,\"logical\":true,"
            "\"base\":0,\"span\":1000,\"cell_states\":\"1117111118\"}\n");

  snprintf(state.algo, sizeof state.algo, "walk");
  state.pass = 1;
  // INT64_MAX is printed in full, with no clamping.
  state.total_passes = INT64_MAX;
  EXPECT_EQ(line_of(EV_PHASE),
            "{\"event\":\"phase\",\"test\":\"walk\",\"pass\":1,\"total_passes\":9223372036854775807,\"pct\":0}\n");

  // The cell event carries only the active window bounds and win.
  g_map.active_lo = 2;
  g_map.active_hi = 4;
  state.win = 7;
  EXPECT_EQ(line_of(EV_CELL), "{\"event\":\"cell\",\"active_lo\":2,\"active_hi\":4,\"win\":7}\n");

  // Level 2 prints as "crit" and level 0 as "info". kts keeps three decimals, even for -1, and the
  // quotes in the text are escaped.
  klog_entry_t e = {2, "mce", "Hardware Error \"x\"", 12.5, 1};
  EXPECT_EQ(line_of(EV_KLOG, &e),
            "{\"event\":\"klog\",\"level\":\"crit\",\"tag\":\"mce\",\"text\":\"Hardware Error \\\"x\\\"\","
            "\"count\":1,\"kts\":12.500}\n");
  e.level = 0;
  e.kts = -1;
  EXPECT_NE(line_of(EV_KLOG, &e).find("\"level\":\"info\""), std::string::npos);
  EXPECT_NE(line_of(EV_KLOG, &e).find("\"kts\":-1.000}"), std::string::npos);

  // Setting t_start to now makes ts round to 0.0. The message keeps escaped quotes, backslash and
  // newline but drops the tab.
  state.t_start = now_sec();
  snprintf(g_logmsg, sizeof g_logmsg, "a \"quote\"\tand\\\nend");
  EXPECT_EQ(line_of(EV_LOG), "{\"event\":\"log\",\"msg\":\"a \\\"quote\\\"and\\\\\\nend\",\"ts\":0.0}\n");

  // The bench value is rounded to three decimals: 1.23456 becomes 1.235.
  state.bench_size = 4096;
  snprintf(state.bench_op, sizeof state.bench_op, "latency");
  state.bench_value = 1.23456;
  EXPECT_EQ(line_of(EV_BENCH_POINT), "{\"event\":\"bench_point\",\"size\":4096,\"op\":\"latency\",\"value\":1.235}\n");
  EXPECT_EQ(line_of(EV_BENCH_SUMMARY),
            "{\"event\":\"bench_summary\",\"note\":\"see bench_point series for L1/L2/L3/DRAM edges\"}\n");
}

TEST_F(JsonLines, StartAndProgressKeys) {
  // The start line is checked through fragments because its ts and contact fields vary. The seed
  // prints as 16-digit zero-padded hex.
  cfg.seed = 0xabc;
  state.mem_total = 100;
  std::string s = line_of(EV_START);
  const char *keys[] = {"\"version\":\"0.4.0\",\"name\":\"Marrowick\",\"contact\":\"",
                        "\"mode\":\"PRODUCTION\",\"profile\":\"standard\",\"mem_total\":100,\"reserved\":0,",
                        "\"seed\":\"0x0000000000000abc\"",
                        "\"klog\":{\"available\":false,\"source\":\"none\"},\"cell_legend\":[\"reserved\","
                        "\"untested\",\"active\",\"ok1\",\"ok2\",\"ok3\",\"ok4\",\"fault\",\"suspect\",\"system\"],"
                        "\"edac_before\":{\"ce\":0,\"ue\":0}}\n"};
  for (const char *k : keys) EXPECT_NE(s.find(k), std::string::npos) << k << "\n" << s;
  // An rfind at position 0 is a starts-with test: the line must begin with the event name followed
  // by ts.
  EXPECT_EQ(s.rfind("{\"event\":\"start\",\"ts\":", 0), 0u);

  // pct is covered over target: 100 of 400 gives 25.0.
  state.target = 400;
  state.covered = 100;
  std::string p = line_of(EV_PROGRESS);
  EXPECT_EQ(p.rfind("{\"event\":\"progress\",\"covered\":100,\"total\":400,\"win\":0,\"hard\":0,\"trans\":0,"
                    "\"elapsed\":",
                    0),
            0u)
      << p;
  EXPECT_NE(p.find("\"pct\":25.0,\"algo\":\"\",\"algo_pct\":0,"), std::string::npos) << p;
  EXPECT_NE(p.find("\"klog\":{\"crit\":0,\"warn\":0,\"info\":0}}\n"), std::string::npos) << p;
}

// The counting sink stands in for a real sink, so calls can be counted without any output.
int g_emitted;
void count_emit(const sink_t *, int, const void *) { g_emitted++; }
const sink_t counting_sink = {count_emit, nullptr};

TEST(Emit, DroppedOnWorkersAndWithoutSink) {
  g_emitted = 0;
  g_sink = &counting_sink;
  emit(EV_PROGRESS, nullptr);
  // t_worker is set only inside the spawned thread, so only that thread is treated as a worker.
  // Both its emit and its ui_log are dropped, and the count stays 1.
  std::thread([] {
    t_worker = 1;
    emit(EV_PROGRESS, nullptr);
    ui_log("from a worker");
  }).join();
  EXPECT_EQ(g_emitted, 1);
  // ui_log formats into the 192-byte g_logmsg, cutting "42" plus 300 x's to 191 characters, and
  // then emits once.
  ui_log("%d%s", 42, std::string(300, 'x').c_str());
  EXPECT_EQ(g_emitted, 2);
  EXPECT_EQ(strlen(g_logmsg), 191u);
  // With no sink installed, emit does nothing, so the count stays 2.
  g_sink = nullptr;
  emit(EV_PROGRESS, nullptr);
  EXPECT_EQ(g_emitted, 2);
}

}  // namespace
