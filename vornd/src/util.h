// util: the growable byte string sb_t and its JSON writers, base64, job
// identifiers, whole-file reading and the monotonic millisecond clock.
// Every JSON text the daemon sends is built in an sb_t. Nothing here keeps
// state between calls; all routines are reentrant.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

// Replies are UTF-8 and always valid JSON. Text from outside the daemon (a
// tool's output, a request's strings) goes into a reply either escaped as a
// string (sb_json_escape, sb_json_escape_raw) or, only when json_is_value
// says it is one, as a JSON value.

// Growable byte string. All-zero is the empty buffer. After every successful
// append buf[len] is 0; a buffer never appended to may still have a null buf,
// which readers treat as "". Owned by whoever initialised it.
struct sb_t {
  char *buf;
  size_t len;
  size_t cap;
};

void sb_init(sb_t *sb);
void sb_free(sb_t *sb);
int sb_reserve(sb_t *sb, size_t need);
int sb_append(sb_t *sb, const void *bytes, size_t n);
int sb_appendz(sb_t *sb, const char *s);
int sb_printf(sb_t *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends n bytes escaped for the inside of a JSON string: '"', '\\' and
// bytes below 0x20 as escapes, valid UTF-8 unchanged, each byte of invalid
// UTF-8 as U+FFFD.
int sb_json_escape(sb_t *sb, const char *bytes, size_t n);
// As sb_json_escape, for text that comes in pieces (a file read block by
// block): a UTF-8 sequence that may be cut off at the end of a piece that
// is not the last is left out, and the result is how many bytes at the
// piece's end were left (0 to 3): the caller puts them in front of the next
// piece. The pieces together come out exactly as the whole text would.
// -1 when room could not be had.
long sb_json_escape_piece(sb_t *sb, const char *bytes, size_t n, int last);
// Appends the raw text of a request string (its bytes between the quotes,
// escapes not resolved, possibly cut short) for the inside of a JSON string,
// so that a reader decodes it to what the request's string decoded to: valid
// escapes are kept as they are, an escape cut off at the end of the text
// (or a surrogate pair's first half there) is dropped, a lone surrogate
// escape becomes U+FFFD, a backslash that starts no escape stands for itself,
// and every other byte is escaped as sb_json_escape does.
int sb_json_escape_raw(sb_t *sb, const char *raw, size_t n);
int sb_kv_str(sb_t *sb, const char *key, const char *value, int comma);
int sb_kv_int(sb_t *sb, const char *key, long long v, int comma);
int sb_kv_bool(sb_t *sb, const char *key, int v, int comma);
int sb_kv_raw(sb_t *sb, const char *key, const char *raw_json, int comma);
// The buffer's text, "" while nothing has been allocated.
inline const char *sb_str(const sb_t *sb) { return sb->buf ? sb->buf : ""; }

// Frees an sb_t when the scope ends; the buffer stays a plain record.
struct sb_guard {
  sb_t sb{};
  sb_guard() = default;
  sb_guard(const sb_guard &) = delete;
  sb_guard &operator=(const sb_guard &) = delete;
  ~sb_guard() { sb_free(&sb); }
  sb_t *operator&() { return &sb; }
};

enum { JSON_MAX_DEPTH = 256 };
// 1 when text[0, len) is exactly one complete JSON value (RFC 8259) with
// optional whitespace around it, else 0: strings hold valid escapes, no raw
// byte below 0x20 and only valid UTF-8, and decode to Unicode text (an
// escaped surrogate only as a pair); numbers and the literals true, false and
// null follow the grammar; containers nest at most JSON_MAX_DEPTH deep.
// Linear, without recursion.
int json_is_value(const char *text, size_t len);

int read_file_all(const char *path, sb_t *out, size_t max_bytes);
// Writes all n bytes, retrying short writes and EINTR. 0, or -1 with errno
// set (EIO when write returned 0).
int write_all(int fd, const void *bytes, size_t n);
uint64_t now_ms(void);

size_t b64_encoded_len(size_t n);
size_t b64_encode(const unsigned char *src, size_t n, char *dst);
ssize_t b64_decode(const char *src, size_t n, unsigned char *out, size_t cap);

// Writes 16 lowercase hex characters and a NUL into out[17].
void gen_id(char *out);

// Owns one descriptor and closes it when the scope ends.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
