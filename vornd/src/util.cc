#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

void sb_init(sb_t *sb) {
  sb->buf = nullptr;
  sb->len = 0;
  sb->cap = 0;
}

void sb_free(sb_t *sb) {
  free(sb->buf);
  sb_init(sb);
}

// Makes room for k more bytes plus the terminator. Capacity starts at 256 and
// doubles, and the storage is reallocated to exactly the chosen capacity.
static int sb_grow(sb_t *sb, size_t k) {
  if (sb->cap - sb->len >= k + 1) return 0;
  size_t ncap = sb->cap ? sb->cap * 2 : 256;
  while (ncap - sb->len < k + 1) {
    if (ncap > SIZE_MAX / 2) return -1;
    ncap *= 2;
  }
  char *nb = static_cast<char *>(realloc(sb->buf, ncap));
  if (!nb) return -1;
  sb->buf = nb;
  sb->cap = ncap;
  return 0;
}

int sb_reserve(sb_t *sb, size_t need) { return sb_grow(sb, need); }

int sb_append(sb_t *sb, const void *bytes, size_t n) {
  if (sb_grow(sb, n) < 0) return -1;
  if (n) memcpy(sb->buf + sb->len, bytes, n);
  sb->len += n;
  sb->buf[sb->len] = 0;
  return 0;
}

int sb_appendz(sb_t *sb, const char *s) { return sb_append(sb, s, strlen(s)); }

int sb_printf(sb_t *sb, const char *fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0 || sb_grow(sb, static_cast<size_t>(n)) < 0) {
    va_end(ap2);
    return -1;
  }
  vsnprintf(sb->buf + sb->len, sb->cap - sb->len, fmt, ap2);
  va_end(ap2);
  sb->len += static_cast<size_t>(n);
  return 0;
}

int sb_json_escape(sb_t *sb, const char *bytes, size_t n) {
  if (sb_grow(sb, n + 3) < 0) return -1;
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    char esc[7];
    size_t k = 0;
    switch (c) {
      case 0x08: esc[0] = '\\'; esc[1] = 'b'; k = 2; break;
      case 0x09: esc[0] = '\\'; esc[1] = 't'; k = 2; break;
      case 0x0A: esc[0] = '\\'; esc[1] = 'n'; k = 2; break;
      case 0x0C: esc[0] = '\\'; esc[1] = 'f'; k = 2; break;
      case 0x0D: esc[0] = '\\'; esc[1] = 'r'; k = 2; break;
      case '"': esc[0] = '\\'; esc[1] = '"'; k = 2; break;
      case '\\': esc[0] = '\\'; esc[1] = '\\'; k = 2; break;
      default:
        if (c < 0x20) {
          memcpy(esc, "\\u00", 4);
          esc[4] = hex[c >> 4];
          esc[5] = hex[c & 15];
          k = 6;
        } else {
          esc[0] = static_cast<char>(c);
          k = 1;
        }
    }
    // A byte whose room cannot be had is dropped; the rest still goes out.
    sb_append(sb, esc, k);
  }
  return 0;
}

int sb_kv_str(sb_t *sb, const char *key, const char *value, int comma) {
  sb_printf(sb, "\"%s\":\"", key);
  if (value) sb_json_escape(sb, value, strlen(value));
  sb_appendz(sb, comma ? "\"," : "\"");
  return 0;
}

int sb_kv_int(sb_t *sb, const char *key, long long v, int comma) {
  return sb_printf(sb, "\"%s\":%lld%s", key, v, comma ? "," : "");
}

int sb_kv_bool(sb_t *sb, const char *key, int v, int comma) {
  return sb_printf(sb, "\"%s\":%s%s", key, v ? "true" : "false", comma ? "," : "");
}

int sb_kv_raw(sb_t *sb, const char *key, const char *raw_json, int comma) {
  return sb_printf(sb, "\"%s\":%s%s", key, raw_json, comma ? "," : "");
}

int read_file_all(const char *path, sb_t *out, size_t max_bytes) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  char block[4096];
  size_t total = 0;
  for (;;) {
    ssize_t r = read(fd.get(), block, sizeof block);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    total += static_cast<size_t>(r);
    if (total > max_bytes) return -1;
    if (sb_append(out, block, static_cast<size_t>(r)) < 0) return -1;
  }
}

uint64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

static const char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t b64_encoded_len(size_t n) { return ((n + 2) / 3) * 4; }

size_t b64_encode(const unsigned char *src, size_t n, char *dst) {
  size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    dst[o++] = b64_alphabet[(v >> 18) & 63];
    dst[o++] = b64_alphabet[(v >> 12) & 63];
    dst[o++] = b64_alphabet[(v >> 6) & 63];
    dst[o++] = b64_alphabet[v & 63];
  }
  if (n - i == 1) {
    unsigned v = src[i] << 16;
    dst[o++] = b64_alphabet[(v >> 18) & 63];
    dst[o++] = b64_alphabet[(v >> 12) & 63];
    dst[o++] = '=';
    dst[o++] = '=';
  } else if (n - i == 2) {
    unsigned v = (src[i] << 16) | (src[i + 1] << 8);
    dst[o++] = b64_alphabet[(v >> 18) & 63];
    dst[o++] = b64_alphabet[(v >> 12) & 63];
    dst[o++] = b64_alphabet[(v >> 6) & 63];
    dst[o++] = '=';
  }
  dst[o] = 0;
  return o;
}

static int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

ssize_t b64_decode(const char *src, size_t n, unsigned char *out, size_t cap) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o >= cap) return -1;
      out[o++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
    }
  }
  return static_cast<ssize_t>(o);
}

void gen_id(char *out) {
  unsigned char raw[8];
  bool ok = false;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ok = read(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);
    close(fd);
  }
  if (!ok)
    for (unsigned char &b : raw) b = static_cast<unsigned char>(rand() & 0xFF);
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    out[2 * i] = hex[raw[i] >> 4];
    out[2 * i + 1] = hex[raw[i] & 15];
  }
  out[16] = 0;
}

int write_all(int fd, const void *bytes, size_t n) {
  const char *p = static_cast<const char *>(bytes);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}
