// The tokenizer's implementation is compiled here and only here, in strict
// mode and without parent links; every other file (proto.h) sees only the
// declarations. It must come before proto.h, whose include would otherwise
// claim the header's guard first.
#define JSMN_STRICT
#include <jsmn.h>

#include "proto.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef VORND_TEST_OPS
// The test daemon takes a short limit from its environment, so that tests of
// the limit need not wait for the real one.
static int frame_rest_ms_from_env() {
  const char *v = getenv("VORND_TEST_FRAME_REST_MS");
  return v && atoi(v) > 0 ? atoi(v) : PROTO_FRAME_REST_MS;
}
int g_proto_frame_rest_ms = frame_rest_ms_from_env();
#else
int g_proto_frame_rest_ms = PROTO_FRAME_REST_MS;
#endif

// 0 once fd is readable, -1 when the deadline (now_ms) passes first (errno
// ETIMEDOUT) or poll fails.
static int wait_readable(int fd, uint64_t deadline) {
  for (;;) {
    uint64_t now = now_ms();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(deadline - now));
    if (pr > 0) return 0;
    if (pr < 0 && errno != EINTR) return -1;
  }
}

// The bytes of a frame after its first: read as they come, all of them by
// the deadline. A socket is read without blocking and waited on only when it
// has nothing; other descriptors (the fuzz target's file) are waited on, then
// read.
static int read_rest(int fd, char *p, size_t n, uint64_t deadline) {
  bool sock = true;
  while (n > 0) {
    ssize_t r;
    if (sock) {
      r = recv(fd, p, n, MSG_DONTWAIT);
      if (r < 0 && errno == ENOTSOCK) {
        sock = false;
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_readable(fd, deadline) < 0) return -1;
        continue;
      }
    } else {
      if (wait_readable(fd, deadline) < 0) return -1;
      r = read(fd, p, n);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

int proto_read_frame(int fd, sb_t *out) { return proto_read_frame_upto(fd, out, PROTO_MAX_FRAME); }

int proto_read_frame_upto(int fd, sb_t *out, uint32_t max_len) {
  return proto_read_frame_within(fd, out, max_len, g_proto_frame_rest_ms);
}

int proto_read_frame_within(int fd, sb_t *out, uint32_t max_len, int rest_ms) {
  unsigned char hdr[4];
  // The wait for a frame to begin has no limit: an idle client is fine.
  ssize_t got;
  do {
    got = read(fd, hdr, 4);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return -1;
  uint64_t deadline = now_ms() + static_cast<uint64_t>(rest_ms > 0 ? rest_ms : 0);
  if (got < 4 && read_rest(fd, reinterpret_cast<char *>(hdr) + got, 4 - static_cast<size_t>(got),
                           deadline) < 0)
    return -1;
  uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) |
                 (uint32_t{hdr[2]} << 8) | uint32_t{hdr[3]};
  if (len == 0 || len > max_len) return -1;
  out->len = 0;
  if (sb_reserve(out, len) < 0) return -1;
  if (read_rest(fd, out->buf, len, deadline) < 0) return -1;
  out->buf[len] = 0;
  out->len = len;
  return 0;
}

void proto_abandon(int fd) {
  int err = errno;
  shutdown(fd, SHUT_RDWR);
  errno = err;
}

int proto_write_frame(int fd, const void *bytes, size_t n) {
  unsigned char hdr[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  struct iovec iov[2] = {{hdr, 4}, {const_cast<void *>(bytes), n}};
  int iovcnt = 2;
  struct iovec *v = iov;
  while (iovcnt > 0) {
    ssize_t w = writev(fd, v, iovcnt);
    if (w < 0) {
      if (errno == EINTR) continue;
      proto_abandon(fd);
      return -1;
    }
    size_t done = static_cast<size_t>(w);
    while (iovcnt > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      v++;
      iovcnt--;
    }
    if (iovcnt > 0) {
      v->iov_base = static_cast<char *>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return 0;
}

int proto_write_frame_sb(int fd, const sb_t *sb) {
  return proto_write_frame(fd, sb_str(sb), sb->len);
}

static bool is_primitive_start(char c) {
  return c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// Where the tokenizer stands between two bytes: outside any token, inside a
// string, or inside a primitive.
enum scan_state_t { SCAN_OUTSIDE, SCAN_STRING, SCAN_PRIMITIVE };

// Position of the next ':' outside strings at or after from, or len. Tokens
// are found the way the tokenizer finds them: outside a token a '"' opens a
// string and any other byte that is neither whitespace nor structural opens
// a primitive; a backslash in a string always takes the byte after it; a
// primitive runs to whitespace, ',', ':', ']' or '}', so a '"' inside it is
// one of its bytes. The library decides whether the tokens are valid.
static size_t next_colon(const char *js, size_t from, size_t len, scan_state_t *st) {
  for (size_t i = from; i < len; i++) {
    char c = js[i];
    if (*st == SCAN_STRING) {
      if (c == '\\') i++;
      else if (c == '"') *st = SCAN_OUTSIDE;
      continue;
    }
    if (c == ':') {
      *st = SCAN_OUTSIDE;
      return i;
    }
    bool ends = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}';
    if (*st == SCAN_PRIMITIVE) {
      if (ends) *st = SCAN_OUTSIDE;
    } else if (c == '"') {
      *st = SCAN_STRING;
    } else if (!ends && c != '{' && c != '[') {
      *st = SCAN_PRIMITIVE;
    }
  }
  return len;
}

// jsmn's strict mode differs from the daemon's rules in two places, both
// handled here between calls into the (resumable) library parser:
//  - a primitive ends at ':' and at the end of the text: the text is handed
//    over in pieces that end just before each ':' outside strings, and a
//    primitive cut off at a piece's end (jsmn reports JSMN_ERROR_PART with pos
//    back at its first byte) is completed as the library completes one ended
//    by a space;
//  - an object or array in key position: jsmn has already taken a token and
//    refused with JSMN_ERROR_INVAL at the bracket; the token is opened as the
//    library opens one elsewhere and parsing resumes after the bracket.
int proto_tokenize(const char *js, size_t len, jsmntok_t *toks, unsigned ntoks) {
  len = strnlen(js, len);
  jsmn_parser p;
  jsmn_init(&p);
  scan_state_t st = SCAN_OUTSIDE;
  size_t scanned = 0;
  size_t lim = 0;
  for (;;) {
    if (lim <= p.pos) {
      lim = next_colon(js, scanned, len, &st);
      scanned = lim < len ? lim + 1 : len;
      if (lim < len && lim == p.pos) {
        lim = next_colon(js, scanned, len, &st);
        scanned = lim < len ? lim + 1 : len;
      }
    }
    int r = jsmn_parse(&p, js, lim, toks, ntoks);
    if (r == JSMN_ERROR_INVAL && p.pos < lim && (js[p.pos] == '{' || js[p.pos] == '[') &&
        p.toksuper >= 0 && toks[p.toksuper].type == JSMN_OBJECT && p.toknext > 0) {
      jsmntok_t *tok = &toks[p.toknext - 1];
      if (tok->start != -1) return JSMN_ERROR_INVAL;  // not the token jsmn just took
      toks[p.toksuper].size++;
      tok->type = js[p.pos] == '{' ? JSMN_OBJECT : JSMN_ARRAY;
      tok->start = static_cast<int>(p.pos);
      p.toksuper = static_cast<int>(p.toknext) - 1;
      p.pos++;
      continue;
    }
    if (r == JSMN_ERROR_PART && p.pos < lim && is_primitive_start(js[p.pos])) {
      jsmntok_t *tok = jsmn_alloc_token(&p, toks, ntoks);
      if (!tok) return JSMN_ERROR_NOMEM;
      jsmn_fill_token(tok, JSMN_PRIMITIVE, static_cast<int>(p.pos), static_cast<int>(lim));
      if (p.toksuper != -1) toks[p.toksuper].size++;
      p.pos = static_cast<unsigned>(lim);
      continue;
    }
    if (lim == len) return r < 0 ? r : static_cast<int>(p.toknext);
    if (r < 0 && r != JSMN_ERROR_PART) return r;
    if (p.pos < lim) return JSMN_ERROR_INVAL;  // a string cut at a ':' outside strings cannot be
    // Open containers at the end of a piece are expected; go on with the next.
  }
}

int proto_parse_request(const char *js, size_t len, jsmntok_t *toks, unsigned ntoks) {
  int n = proto_tokenize(js, len, toks, ntoks);
  if (n < 1 || toks[0].type != JSMN_OBJECT) return -1;
  return n;
}

int json_tok_span(const jsmntok_t *toks, int n) {
  int i = 0, pending = 1;
  while (pending > 0 && i < n) {
    const jsmntok_t *t = &toks[i];
    pending--;
    if (t->type == JSMN_ARRAY) pending += t->size;
    else if (t->type == JSMN_OBJECT) pending += 2 * t->size;
    i++;
  }
  return i;
}

int json_obj_idx(const char *js, const jsmntok_t *toks, int n, const char *key) {
  if (n < 2 || toks[0].type != JSMN_OBJECT || toks[0].size <= 0) return -1;
  size_t klen = strlen(key);
  int i = 1;
  for (int k = 0; k < toks[0].size && i < n; k++) {
    const jsmntok_t *kt = &toks[i];
    if (kt->type == JSMN_STRING && static_cast<size_t>(kt->end - kt->start) == klen &&
        memcmp(js + kt->start, key, klen) == 0)
      return i + 1 < n ? i + 1 : -1;
    i++;
    i += json_tok_span(toks + i, n - i);
  }
  return -1;
}

const char *json_obj_get(const char *js, const jsmntok_t *toks, int n, const char *key,
                         int *out_len, jsmntype_t *out_type) {
  int i = json_obj_idx(js, toks, n, key);
  if (i < 0) return nullptr;
  if (out_len) *out_len = toks[i].end - toks[i].start;
  if (out_type) *out_type = toks[i].type;
  return js + toks[i].start;
}

void json_tok_copy(const char *js, const jsmntok_t *tok, char *out, size_t cap) {
  if (cap == 0) return;
  size_t n = tok->end > tok->start ? static_cast<size_t>(tok->end - tok->start) : 0;
  if (n > cap - 1) n = cap - 1;
  memcpy(out, js + tok->start, n);
  out[n] = 0;
}

int json_tok_eq(const char *js, const jsmntok_t *tok, const char *s) {
  size_t n = strlen(s);
  return tok->end >= tok->start && static_cast<size_t>(tok->end - tok->start) == n &&
         memcmp(js + tok->start, s, n) == 0;
}

long long json_tok_int(const char *js, const jsmntok_t *tok) {
  char tmp[32];
  json_tok_copy(js, tok, tmp, sizeof tmp);
  return strtoll(tmp, nullptr, 10);
}

int json_tok_bool(const char *js, const jsmntok_t *tok) {
  if (json_tok_eq(js, tok, "true")) return 1;
  if (json_tok_eq(js, tok, "false")) return 0;
  return -1;
}
