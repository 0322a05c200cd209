#include "selftest.h"

#include <cstdio>

int run_selftest() {
  printf("marrowick --selftest: fault-injection validation\n");
  printf("  result: FAIL\n");
  return 1;
}
