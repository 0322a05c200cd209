// Test kernels and the suite runner.
//
// `run_block_tests` runs the tests of the configured profile over one block.
// Kernels never print: every mismatch goes to `record_fault`, progress to
// `pump`, and each kernel returns early once `g_stop` is set. Every fill and
// verify is one real 64-bit store or load per word, in ascending order
// unless noted; the word loops hold no calls and no branches besides one
// compare per group of four words, the progress check every 2 MiB and, in
// the random kernels, the generator's next batch every 1024 words (see
// rng_stream.h).
#pragma once

#include <cstdint>

struct block_t {
  uint64_t *words;
  uint64_t count;  // 64-bit words in the block
  int pass;
};

struct rng_t {
  uint64_t s0, s1;
};

extern int g_flush_ok;
extern int g_addr_suspect;
extern int g_algo_slot;

// Test seam: when set, called at the end of every `buf_flush`, i.e. between
// each kernel's writes and its reads. Only test builds install one.
extern void (*g_flush_hook)(const block_t *block);

void rng_seed(rng_t *rng, uint64_t seed);
static inline uint64_t rng_next(rng_t *r) {
  uint64_t x = r->s0, y = r->s1;
  r->s0 = y;
  x ^= x << 23;
  r->s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
  return r->s1 + y;
}

void flush_probe();
void buf_flush(const block_t *b);
void set_algo(const char *name);

// The seed of a block: depends on the window number, the run seed and the
// block's pass only.
uint64_t block_seed(const block_t *b);

// True when the whole suite ran over the block; false when a stop cut it
// short, so that only finished blocks count as tested.
bool run_block_tests(const block_t *b);

void test_stuck_addr(const block_t *b);
void test_solid(const block_t *b, uint64_t pattern, const char *name);
void test_checker(const block_t *b);
void test_movinv(const block_t *b, uint64_t pattern, const char *name);
void test_movinv_rand(const block_t *b, uint64_t seed);
void test_modulo20(const block_t *b);
void test_walk(const block_t *b);
void test_movinv8(const block_t *b);
void test_blockseq(const block_t *b);
void test_bitflip(const block_t *b);
void test_bitspread(const block_t *b);
void test_rand_dual(const block_t *b, uint64_t seed);
void test_movinv_rot(const block_t *b);
void test_block_move(const block_t *b, uint64_t seed);
void test_compare_op(const block_t *b, int op, const char *name, uint64_t seed);
void test_retention(const block_t *b);
