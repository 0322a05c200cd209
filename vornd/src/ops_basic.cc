#include "ops_basic.h"

int op_ping(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  return reply_ok(fd, req_id, "{\"pong\":true}");
}
