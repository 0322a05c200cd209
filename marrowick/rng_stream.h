// The generator's output sequence, a batch at a time.
//
// One xorshift128+ step depends on the one before it, so producing the
// sequence word by word caps the random kernels well below memory speed.
// Where the processor has wide vector registers a batch is instead
// computed as several runs of consecutive outputs side by side, one run
// per vector lane, each lane starting where the one before it ends; after
// a batch every lane jumps ahead by the outputs the other lanes produced
// (a fixed linear map of the state). Reading a batch in order gives
// exactly what rng_next would have returned, one word after the other.
// The batch is small enough to stay in the first-level cache beside the
// block being tested.
#pragma once

#include <cstdint>

#include "kernels.h"

struct rng_stream {
  static constexpr unsigned kBatch = 1024;  // outputs per batch
  static constexpr unsigned kMaxLanes = 32;
  alignas(64) uint64_t buf[kBatch];  // the current batch, in order
  // Each lane's generator state at the start of its run in the next batch.
  alignas(64) uint64_t s0[kMaxLanes];
  alignas(64) uint64_t s1[kMaxLanes];
  const void *build;  // how this stream computes its batches

  // The pos-th output of the current batch, pos < kBatch.
  const uint64_t *at(unsigned pos) const { return buf + pos; }
};

// Starts the stream at generator state `r` (its next output is the first
// of the stream) and computes the first batch.
void rng_stream_start(rng_stream *s, const rng_t *r);
// rng_seed followed by rng_stream_start.
void rng_stream_seed(rng_stream *s, uint64_t seed);
// Computes the next batch.
void rng_stream_refill(rng_stream *s);

// Which build of the batch computation streams started from now on use.
// The best one the processor supports is picked on first use; tests force
// each in turn. Returns false (and changes nothing) when the processor
// lacks the instructions.
enum { RNG_ISA_BEST = 0, RNG_ISA_AVX512 = 1, RNG_ISA_AVX2 = 2, RNG_ISA_PLAIN = 3 };
bool rng_stream_use_isa(int isa);
