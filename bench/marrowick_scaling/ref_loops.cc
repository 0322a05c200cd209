// Reference fill and verify loops, the yardstick for the tester's figures.
//
// Each of T threads maps its share of BYTES, then makes PASSES rounds of a
// fill (one volatile 64-bit store per word, as the tester's kernels do) and
// a verify (one volatile 64-bit load per word, four words XORed and ORed per
// compare), with the cache flushed in between. Prints the bytes filled and
// verified per second of wall time, in GB/s, as "ref threads=T fill=.. verify=.. both=..".
//
// Build: g++ -O2 -pthread ref_loops.cc -o ref_loops
// Usage: ref_loops THREADS MIB [PASSES]
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct job_t {
  uint64_t bytes;
  int passes;
  double fill_s, verify_s;
  uint64_t bad;
};

pthread_barrier_t g_barrier;

void *worker(void *p) {
  job_t *j = (job_t *)p;
  uint64_t n = j->bytes / 8;
  // Mapped as the tester maps its blocks (no transparent huge pages, locked,
  // else every page touched), then written once untimed: on some VMs the
  // first store to a freshly locked page costs far more than bandwidth.
  auto *w = (volatile uint64_t *)mmap(nullptr, j->bytes, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if ((void *)w == MAP_FAILED) return nullptr;
  madvise((void *)w, j->bytes, MADV_NOHUGEPAGE);
  int locked = mlock((void *)w, j->bytes) == 0;
  for (uint64_t i = 0; i < n; i++) w[i] = 0;
  pthread_barrier_wait(&g_barrier);
  for (int r = 0; r < j->passes; r++) {
    uint64_t pat = 0x5555555555555555ull ^ (uint64_t)r;
    double t0 = now();
    for (uint64_t i = 0; i < n; i++) w[i] = pat;
    double t1 = now();
    for (uint64_t i = 0; i < n; i += 8) __builtin_ia32_clflush((const void *)&w[i]);
    __builtin_ia32_mfence();
    double t2 = now();
    uint64_t bad = 0;
    for (uint64_t i = 0; i + 4 <= n; i += 4) {
      uint64_t a0 = w[i], a1 = w[i + 1], a2 = w[i + 2], a3 = w[i + 3];
      if (((a0 ^ pat) | (a1 ^ pat) | (a2 ^ pat) | (a3 ^ pat)) != 0) bad++;
    }
    double t3 = now();
    j->fill_s += t1 - t0;
    j->verify_s += t3 - t2;
    j->bad += bad;
  }
  if (locked) munlock((void *)w, j->bytes);
  munmap((void *)w, j->bytes);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s THREADS MIB [PASSES]\n", argv[0]);
    return 2;
  }
  int t = atoi(argv[1]);
  uint64_t total = strtoull(argv[2], nullptr, 10) << 20;
  int passes = argc > 3 ? atoi(argv[3]) : 3;
  if (t < 1 || t > 64) return 2;
  job_t jobs[64] = {};
  pthread_t tids[64];
  pthread_barrier_init(&g_barrier, nullptr, (unsigned)t + 1);
  for (int i = 0; i < t; i++) {
    jobs[i] = {total / (uint64_t)t, passes, 0, 0, 0};
    pthread_create(&tids[i], nullptr, worker, &jobs[i]);
  }
  pthread_barrier_wait(&g_barrier);
  double t0 = now();
  for (int i = 0; i < t; i++) pthread_join(tids[i], nullptr);
  double wall = now() - t0;
  // Per-phase rates: the bytes all threads moved over the slowest thread's time.
  double fill = 0, verify = 0;
  uint64_t bad = 0;
  for (int i = 0; i < t; i++) {
    if (jobs[i].fill_s > fill) fill = jobs[i].fill_s;
    if (jobs[i].verify_s > verify) verify = jobs[i].verify_s;
    bad += jobs[i].bad;
  }
  double moved = (double)total * passes;
  printf("ref threads=%d fill=%.2f verify=%.2f both=%.2f GB/s (wall %.2fs, mismatches %lu)\n", t,
         moved / fill / 1e9, moved / verify / 1e9, 2 * moved / wall / 1e9, wall, (unsigned long)bad);
  return 0;
}
