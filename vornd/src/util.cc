#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

void sb_init(sb_t *sb) {
  sb->buf = nullptr;
  sb->len = 0;
  sb->cap = 0;
}

void sb_free(sb_t *sb) {
  free(sb->buf);
  sb_init(sb);
}

// A large buffer asks for transparent huge pages: filling it then takes a
// few faults instead of one per 4 KiB page, which on a virtual machine costs
// more than the copying itself. Only whole huge pages inside the buffer.
static void sb_prefer_huge(char *buf, size_t cap) {
  const uintptr_t huge = uintptr_t{2} << 20;
  uintptr_t from = (reinterpret_cast<uintptr_t>(buf) + huge - 1) & ~(huge - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(buf) + cap) & ~(huge - 1);
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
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
  nb[sb->len] = 0;  // a buffer that has storage always holds a text
  if (ncap >= (size_t{4} << 20)) sb_prefer_huge(nb, ncap);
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

// Length of the valid UTF-8 sequence (RFC 3629: shortest form, no
// surrogates, at most U+10FFFF) that starts at s, or 0 when none does.
static size_t utf8_len(const unsigned char *s, size_t n) {
  unsigned c = s[0];
  if (c < 0x80) return 1;
  size_t k;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    k = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    k = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    k = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < k || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < k; i++)
    if ((s[i] & 0xC0) != 0x80) return 0;
  return k;
}

// Length a UTF-8 sequence led by c has, 0 when c leads none.
static size_t utf8_lead_len(unsigned c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Escapes s[0, n) into out, which has room for 6 * n bytes, and returns the
// bytes written. With hold, a UTF-8 sequence that the end of s may have cut
// is not written: *used tells how far the input was taken. Runs of bytes
// that need nothing are found sixteen at a time.
static size_t json_escape_core(char *out, const unsigned char *s, size_t n, bool hold,
                               size_t *used) {
  static const char hex[] = "0123456789abcdef";
  char *o = out;
  size_t i = 0;
  while (i < n) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    while (n - i >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
      // A byte below 0x20 is, with its top bit flipped, below 0xA0 as a signed byte.
      __m128i special = _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(v, flip), below),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)));
      unsigned m = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
      if (m == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
        o += 16;
        i += 16;
        continue;
      }
      unsigned k = static_cast<unsigned>(__builtin_ctz(m));
      memcpy(o, s + i, k);
      o += k;
      i += k;
      break;
    }
    if (i == n) break;
#endif
    unsigned c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      *o++ = static_cast<char>(c);
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t k = utf8_len(s + i, n - i);
      if (k) {
        memcpy(o, s + i, k);
        o += k;
        i += k;
        continue;
      }
      if (hold && n - i < utf8_lead_len(c)) break;  // the rest may come with the next piece
      memcpy(o, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte of invalid UTF-8
      o += 3;
      i++;
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case 0x08: *o++ = 'b'; break;
      case 0x09: *o++ = 't'; break;
      case 0x0A: *o++ = 'n'; break;
      case 0x0C: *o++ = 'f'; break;
      case 0x0D: *o++ = 'r'; break;
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      default:
        memcpy(o, "u00", 3);
        o[3] = hex[c >> 4];
        o[4] = hex[c & 15];
        o += 5;
    }
    i++;
  }
  *used = i;
  return static_cast<size_t>(o - out);
}

long sb_json_escape_piece(sb_t *sb, const char *bytes, size_t n, int last) {
  // In blocks, so that the room asked for stays a small multiple of the input.
  const size_t block = 65536;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < n) {
    size_t k = n - i < block ? n - i : block;
    bool final_block = i + k == n;
    if (sb_grow(sb, 6 * k) < 0) return -1;
    size_t used;
    sb->len += json_escape_core(sb->buf + sb->len, s + i, k, !(final_block && last), &used);
    sb->buf[sb->len] = 0;
    i += used;
    if (used < k && final_block) break;  // a cut sequence held for the next piece
  }
  return static_cast<long>(n - i);
}

int sb_json_escape(sb_t *sb, const char *bytes, size_t n) {
  return sb_json_escape_piece(sb, bytes, n, 1) < 0 ? -1 : 0;
}

static int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at s (n bytes from the backslash): the code
// unit, -1 when they are not all there and hex, -2 when the text ends
// before they are complete (and all that is there is hex).
static long u_escape(const unsigned char *s, size_t n) {
  long v = 0;
  for (size_t d = 2; d < 6; d++) {
    if (d >= n) return -2;
    int h = hex_value(s[d]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

static bool is_high_surrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
static bool is_low_surrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

int sb_json_escape_raw(sb_t *sb, const char *raw, size_t n) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(raw);
  size_t i = 0;
  while (i < n) {
    const void *bs = memchr(s + i, '\\', n - i);
    size_t j = bs ? static_cast<size_t>(static_cast<const unsigned char *>(bs) - s) : n;
    if (j > i && sb_json_escape(sb, raw + i, j - i) < 0) return -1;
    if (j == n) break;
    // s[j] is a backslash.
    if (j + 1 == n) break;  // cut right after it
    unsigned char c = s[j + 1];
    if (strchr("\"\\/bfnrt", c) && c) {
      sb_append(sb, s + j, 2);
      i = j + 2;
      continue;
    }
    long u = c == 'u' ? u_escape(s + j, n - j) : -1;
    if (u == -2) break;  // cut inside the escape
    if (u < 0) {         // no escape: the backslash is a character of its own
      sb_appendz(sb, "\\\\");
      i = j + 1;
      continue;
    }
    if (is_high_surrogate(u)) {
      long lo = -1;
      if (j + 6 < n && s[j + 6] == '\\') {
        lo = j + 7 < n ? (s[j + 7] == 'u' ? u_escape(s + j + 6, n - j - 6) : -1) : -2;
      } else if (j + 6 == n) {
        lo = -2;
      }
      if (lo == -2) break;  // the pair was cut after its first half
      if (is_low_surrogate(lo)) {
        sb_append(sb, s + j, 12);
        i = j + 12;
        continue;
      }
      sb_appendz(sb, "\\ufffd");
    } else if (is_low_surrogate(u)) {
      sb_appendz(sb, "\\ufffd");
    } else {
      sb_append(sb, s + j, 6);
    }
    i = j + 6;
  }
  return 0;
}

static size_t skip_ws(const unsigned char *s, size_t n, size_t i) {
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

// A string from its opening quote at s[*i]; advances past the closing quote.
static bool json_string_ok(const unsigned char *s, size_t n, size_t *i) {
  size_t p = *i + 1;
  while (p < n) {
    unsigned c = s[p];
    if (c == '"') {
      *i = p + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      size_t k = utf8_len(s + p, n - p);
      if (!k) return false;
      p += k;
      continue;
    }
    if (c != '\\') {
      p++;
      continue;
    }
    if (p + 1 >= n) return false;
    c = s[p + 1];
    if (c != 'u') {
      if (!strchr("\"\\/bfnrt", c) || !c) return false;
      p += 2;
      continue;
    }
    long u = u_escape(s + p, n - p);
    if (u < 0 || is_low_surrogate(u)) return false;
    if (is_high_surrogate(u)) {
      if (p + 7 >= n || s[p + 6] != '\\' || s[p + 7] != 'u') return false;
      long lo = u_escape(s + p + 6, n - p - 6);
      if (!is_low_surrogate(lo)) return false;
      p += 6;
    }
    p += 6;
  }
  return false;
}

static size_t digits(const unsigned char *s, size_t n, size_t i) {
  while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  return i;
}

// A number starting at s[*i]; advances past it.
static bool json_number_ok(const unsigned char *s, size_t n, size_t *i) {
  size_t p = *i;
  if (p < n && s[p] == '-') p++;
  if (p >= n) return false;
  if (s[p] == '0') p++;
  else if (s[p] >= '1' && s[p] <= '9') p = digits(s, n, p);
  else return false;
  if (p < n && s[p] == '.') {
    size_t q = digits(s, n, p + 1);
    if (q == p + 1) return false;
    p = q;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    p++;
    if (p < n && (s[p] == '+' || s[p] == '-')) p++;
    size_t q = digits(s, n, p);
    if (q == p) return false;
    p = q;
  }
  *i = p;
  return true;
}

// A key string, the whitespace around it and its colon, from s[*i].
static bool json_key_ok(const unsigned char *s, size_t n, size_t *i) {
  size_t p = skip_ws(s, n, *i);
  if (p >= n || s[p] != '"' || !json_string_ok(s, n, &p)) return false;
  p = skip_ws(s, n, p);
  if (p >= n || s[p] != ':') return false;
  *i = p + 1;
  return true;
}

int json_is_value(const char *text, size_t len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  char open[JSON_MAX_DEPTH];  // the closing bracket of each open container
  size_t depth = 0, i = 0;
  for (;;) {
    // A value is expected at i.
    i = skip_ws(s, len, i);
    if (i >= len) return 0;
    unsigned c = s[i];
    if (c == '{' || c == '[') {
      if (depth == JSON_MAX_DEPTH) return 0;
      char close = c == '{' ? '}' : ']';
      i = skip_ws(s, len, i + 1);
      if (i < len && s[i] == close) {
        i++;
      } else {
        open[depth++] = close;
        if (close == '}' && !json_key_ok(s, len, &i)) return 0;
        continue;
      }
    } else if (c == '"') {
      if (!json_string_ok(s, len, &i)) return 0;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!json_number_ok(s, len, &i)) return 0;
    } else {
      static const char *const literals[] = {"true", "false", "null"};
      bool ok = false;
      for (const char *lit : literals) {
        size_t k = strlen(lit);
        if (len - i >= k && memcmp(s + i, lit, k) == 0) {
          i += k;
          ok = true;
          break;
        }
      }
      if (!ok) return 0;
    }
    // After a value: close containers, or go on after a comma.
    for (;;) {
      i = skip_ws(s, len, i);
      if (depth == 0) return i == len;
      if (i >= len) return 0;
      if (s[i] == open[depth - 1]) {
        depth--;
        i++;
        continue;
      }
      if (s[i] != ',') return 0;
      i++;
      if (open[depth - 1] == '}' && !json_key_ok(s, len, &i)) return 0;
      break;
    }
  }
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

namespace {

// Tables built at compile time: the two characters of every 12-bit value
// (two table reads encode three bytes), and each character's 6-bit value.
struct b64_tables_t {
  char pair[4096][2] = {};
  unsigned char value[256] = {};  // 0..63, B64_SPACE, B64_PAD or B64_BAD
  constexpr b64_tables_t() {
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int v = 0; v < 4096; v++) {
      pair[v][0] = alphabet[v >> 6];
      pair[v][1] = alphabet[v & 63];
    }
    for (int c = 0; c < 256; c++) value[c] = B64_BAD;
    for (int v = 0; v < 64; v++) value[static_cast<unsigned char>(alphabet[v])] = static_cast<unsigned char>(v);
    value[' '] = value['\t'] = value['\r'] = value['\n'] = B64_SPACE;
    value['='] = B64_PAD;
  }
  static constexpr unsigned char B64_SPACE = 0x80, B64_PAD = 0x81, B64_BAD = 0xff;
};
constexpr b64_tables_t B64;

inline void put_pair(char *dst, unsigned v) { memcpy(dst, B64.pair[v & 4095], 2); }

}  // namespace

size_t b64_encoded_len(size_t n) { return ((n + 2) / 3) * 4; }

size_t b64_encode(const unsigned char *src, size_t n, char *dst) {
  size_t o = 0, i = 0;
  // Six bytes at a time from one eight-byte load.
  for (; i + 8 <= n; i += 6, o += 8) {
    uint64_t x;
    memcpy(&x, src + i, 8);
    x = __builtin_bswap64(x);
    put_pair(dst + o, static_cast<unsigned>(x >> 52));
    put_pair(dst + o + 2, static_cast<unsigned>(x >> 40));
    put_pair(dst + o + 4, static_cast<unsigned>(x >> 28));
    put_pair(dst + o + 6, static_cast<unsigned>(x >> 16));
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    unsigned v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    put_pair(dst + o, v >> 12);
    put_pair(dst + o + 2, v);
  }
  if (n - i == 1) {
    put_pair(dst + o, static_cast<unsigned>(src[i]) << 4);
    dst[o + 2] = dst[o + 3] = '=';
    o += 4;
  } else if (n - i == 2) {
    unsigned v = (src[i] << 16) | (src[i + 1] << 8);
    put_pair(dst + o, v >> 12);
    put_pair(dst + o + 2, v);
    dst[o + 3] = '=';
    o += 4;
  }
  dst[o] = 0;
  return o;
}

ssize_t b64_decode(const char *src, size_t n, unsigned char *out, size_t cap) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0, i = 0;
  while (i < n) {
    // Whole groups of four plain characters while in step with them.
    while (bits == 0 && i + 4 <= n && o + 3 <= cap) {
      unsigned a = B64.value[s[i]], b = B64.value[s[i + 1]], c = B64.value[s[i + 2]],
               d = B64.value[s[i + 3]];
      if ((a | b | c | d) >= 64) break;
      uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      out[o] = static_cast<unsigned char>(v >> 16);
      out[o + 1] = static_cast<unsigned char>(v >> 8);
      out[o + 2] = static_cast<unsigned char>(v);
      o += 3;
      i += 4;
    }
    if (i >= n) break;
    // One character at a time around spaces, padding and the end.
    unsigned v = B64.value[s[i++]];
    if (v == b64_tables_t::B64_SPACE) continue;
    if (v == b64_tables_t::B64_PAD) break;
    if (v >= 64) return -1;
    acc = (acc << 6) | v;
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
