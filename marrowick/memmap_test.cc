/*
 * Checks the cell map. The fixture can load a physical range table, and each test reads g_map's
 * fields and cells after map_build, map_set_cell, map_progress_logical or map_coverage_cell. SetUp
 * restores the default config and algorithm slot 0, and TearDown empties the range table.
 */
#include "memmap.h"

#include <gtest/gtest.h>

#include "kernels.h"
#include "physmap.h"
#include "run_config.h"

namespace {

class Map : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    g_algo_slot = 0;
  }
  void TearDown() override { g_ram_n = 0; }
  // Ranges must come in ascending order, because the lowest address is taken from the first start
  // and the highest from the last end.
  void physical(std::initializer_list<ram_range_t> ranges) {
    g_ram_n = 0;
    for (const ram_range_t &r : ranges) g_ram[g_ram_n++] = r;
    g_ram_min = g_ram[0].start;
    g_ram_max = g_ram[g_ram_n - 1].end;
    state.phys_ok = 1;
  }
};

TEST_F(Map, PhysicalHoleIsReserved) {
  // 20 cells of 0x1000 bytes over [0x10000, 0x24000); a hole from cell 5 to 14.
  physical({{0x10000, 0x14fff}, {0x1f000, 0x23fff}});
  // The inclusive end 0x23fff makes the span 0x14000, so 20 cells (10 by 2) get 0x1000 bytes each.
  map_build(10, 2);
  EXPECT_EQ(g_map.logical, 0);
  EXPECT_EQ(g_map.base, 0x10000u);
  EXPECT_EQ(g_map.span, 0x14000u);
  EXPECT_EQ(g_map.bytes_per_cell, 0x1000u);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(g_map.data[i], i >= 5 && i < 15 ? CELL_RESERVED : CELL_UNTESTED) << i;
  EXPECT_EQ(map_cell_of_phys(0x10000), 0);
  // (0x23fff - 0x10000) / 0x1000 = 19, while addresses below base or at base + span give -1.
  EXPECT_EQ(map_cell_of_phys(0x23fff), 19);
  EXPECT_EQ(map_cell_of_phys(0x24000), -1);
  EXPECT_EQ(map_cell_of_phys(0xffff), -1);
}

TEST_F(Map, SizesAndLogicalSpan) {
  // A width of 4 still yields 10 columns, so 3 rows make 30 cells.
  map_build(4, 3);
  EXPECT_EQ(g_map.cols, 10);
  EXPECT_EQ(g_map.cells, 30);
  EXPECT_EQ(g_map.logical, 1);
  EXPECT_EQ(g_map.span, 1u);  // no target, no memory total
  EXPECT_EQ(g_map.bytes_per_cell, 1u);
  state.mem_total = 3000;
  map_build(10, 3);
  EXPECT_EQ(g_map.span, 3000u);
  EXPECT_EQ(g_map.bytes_per_cell, 100u);
  state.target = 600;
  map_build(10, 3);
  EXPECT_EQ(g_map.span, 600u);
  EXPECT_EQ(g_map.active_lo, -1);
  EXPECT_EQ(g_map.dirty, 1);
}

TEST_F(Map, SetCellStickiness) {
  struct {
    int from, to, result;
  } cases[] = {
      {CELL_FAULT, CELL_SUSPECT, CELL_FAULT},   {CELL_FAULT, CELL_OK1, CELL_FAULT},
      {CELL_SUSPECT, CELL_OK2, CELL_SUSPECT},   {CELL_SUSPECT, CELL_FAULT, CELL_FAULT},
      {CELL_UNTESTED, CELL_SUSPECT, CELL_SUSPECT}, {CELL_ACTIVE, CELL_OK3, CELL_OK3},
  };
  map_build(10, 1);
  for (auto &c : cases) {
    g_map.data[4] = (uint8_t)c.from;
    g_map.dirty = 0;
    // Faults never give way, a suspect yields only to a fault, and other states take the new
    // value; dirty rises only on a real change.
    map_set_cell(4, c.to);
    EXPECT_EQ(g_map.data[4], c.result) << c.from << "->" << c.to;
    EXPECT_EQ(g_map.dirty, c.from != c.result);
  }
  map_set_cell(-1, CELL_FAULT);
  map_set_cell(10, CELL_FAULT);  // out of range: ignored
}

TEST_F(Map, LogicalRepaintKeepsOnlyFaults) {
  state.target = 1000;
  map_build(10, 1);
  g_map.data[1] = CELL_SUSPECT;
  g_map.data[2] = CELL_FAULT;
  g_map.data[8] = CELL_FAULT;
  g_algo_slot = 2;
  state.covered = 500;
  // 500 of 1000 bytes on 10 cells puts the current cell at 5. With slot 2, cells before it become
  // CELL_OK3 unless they hold a fault, and cells after it become untested.
  map_progress_logical();
  const uint8_t want[10] = {CELL_OK3, CELL_OK3, CELL_FAULT, CELL_OK3, CELL_OK3,
                            CELL_ACTIVE, CELL_UNTESTED, CELL_UNTESTED, CELL_FAULT, CELL_UNTESTED};
  for (int i = 0; i < 10; i++) EXPECT_EQ(g_map.data[i], want[i]) << i;
  state.covered = 2000;  // past the target: the last cell is the current one
  map_progress_logical();
  EXPECT_EQ(g_map.data[9], CELL_ACTIVE);
}

TEST_F(Map, CoverageCell) {
  map_build(10, 1);
  EXPECT_EQ(map_coverage_cell(), 0);  // no target
  state.target = 100;
  state.covered = 99;
  // 99 of 100 falls in cell 9, and full coverage stays on the last cell rather than reaching 10.
  EXPECT_EQ(map_coverage_cell(), 9);
  state.covered = 100;
  EXPECT_EQ(map_coverage_cell(), 9);
}

}  // namespace
