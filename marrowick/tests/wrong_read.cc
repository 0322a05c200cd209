/*
 * Makes one read of a chosen word return a flipped value while memory keeps the right one, using
 * page protection and single-stepping. wrong_read_arm protects the word's page. on_segv then
 * unprotects it and flips the word, but only for a non-flush read of that word. It sets the trap
 * flag so that on_trap runs after one instruction, restores the word and counts the hit. Any other
 * access to the page is stepped and the page re-protected, so the arming survives.
 */
#include "wrong_read.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstring>

namespace {

enum { OFF, ARMED, STEP_OTHER, STEP_WRONG };

constexpr greg_t kTrapFlag = 0x100;

volatile uint64_t *g_word;
uint64_t g_xor;
uint64_t g_saved;
char *g_page;
size_t g_pagelen;
volatile sig_atomic_t g_state = OFF;
volatile sig_atomic_t g_served = 0;

// The faulting instruction is a cache-line flush (0F AE /7, /6 with an
// optional operand-size or REX prefix): it touches the line, not the word.
bool is_flush(const unsigned char *ip) {
  while (*ip == 0x66 || (*ip >= 0x40 && *ip <= 0x4f)) ip++;
  return ip[0] == 0x0f && ip[1] == 0xae;
}

void on_segv(int, siginfo_t *si, void *ctx) {
  ucontext_t *uc = (ucontext_t *)ctx;
  char *at = (char *)si->si_addr;
  if (g_state != ARMED || at < g_page || at >= g_page + g_pagelen) {
    // Not ours: let the access fault again with the default action.
    signal(SIGSEGV, SIG_DFL);
    return;
  }
  mprotect(g_page, g_pagelen, PROT_READ | PROT_WRITE);
  // Bit 1 of the fault error code marks a write. Writes and flushes are stepped without any
  // tampering.
  bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  const unsigned char *ip = (const unsigned char *)uc->uc_mcontext.gregs[REG_RIP];
  if (at == (char *)g_word && !write && !is_flush(ip)) {
    g_saved = *g_word;
    *g_word = g_saved ^ g_xor;
    g_state = STEP_WRONG;
  } else {
    g_state = STEP_OTHER;
  }
  // With the trap flag set, the retried instruction raises SIGTRAP once it completes, and on_trap
  // undoes the changes.
  uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int, siginfo_t *, void *ctx) {
  ucontext_t *uc = (ucontext_t *)ctx;
  uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  if (g_state == STEP_WRONG) {
    *g_word = g_saved;
    g_state = OFF;
    g_served = g_served + 1;
  } else if (g_state == STEP_OTHER) {
    // After another access to the page, protection is restored so the next access faults again.
    mprotect(g_page, g_pagelen, PROT_NONE);
    g_state = ARMED;
  }
}

void install(int sig, void (*fn)(int, siginfo_t *, void *)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fn;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void wrong_read_arm(volatile uint64_t *word, uint64_t xor_mask) {
  wrong_read_disarm();
  install(SIGSEGV, on_segv);
  install(SIGTRAP, on_trap);
  g_pagelen = (size_t)sysconf(_SC_PAGESIZE);
  // Masking with pagelen - 1 finds the start of the page holding the word.
  g_page = (char *)((uintptr_t)word & ~(uintptr_t)(g_pagelen - 1));
  g_word = word;
  g_xor = xor_mask;
  g_state = ARMED;
  mprotect(g_page, g_pagelen, PROT_NONE);
}

void wrong_read_disarm() {
  // In the stepping states the page is already unprotected, so only the ARMED state needs
  // mprotect.
  if (g_state == ARMED) mprotect(g_page, g_pagelen, PROT_READ | PROT_WRITE);
  g_state = OFF;
}

int wrong_read_count() { return g_served; }
