// proto: length-prefixed frames on the connection socket, request
// tokenizing with jsmn, and the lookups over a flat token array.
// Frames: 4-byte big-endian payload length, then the payload. Received frames
// must be 1 .. PROTO_MAX_FRAME bytes; sent frames have no limit. The wait
// for a frame's first byte has no limit (an idle client is fine); once it has
// come, the rest of the frame, header and payload, must follow within
// g_proto_frame_rest_ms or the read fails and the connection is closed.
#pragma once

#include <stddef.h>

#define JSMN_HEADER
#include <jsmn.h>
#undef JSMN_HEADER

#include "util.h"

enum { PROTO_MAX_FRAME = 1048576, PROTO_MAX_TOKENS = 1024, PROTO_FRAME_REST_MS = 10000 };

// The limit on the rest of a frame: PROTO_FRAME_REST_MS, in the test daemon
// VORND_TEST_FRAME_REST_MS from the environment. Set once before any
// connection is served.
extern int g_proto_frame_rest_ms;

// Reads one frame into out (contents replaced, storage reused) and
// NUL-terminates it. -1 on end of file, read error, a bad length, or when the
// rest of the frame is late (errno ETIMEDOUT).
int proto_read_frame(int fd, sb_t *out);
// The same with another length limit (1 .. max_len); the client reads the
// daemon's replies, which may exceed the request limit.
int proto_read_frame_upto(int fd, sb_t *out, uint32_t max_len);
// The same with rest_ms in place of g_proto_frame_rest_ms.
int proto_read_frame_within(int fd, sb_t *out, uint32_t max_len, int rest_ms);
// A failed write (the client gone, or stalled past the connection's send
// deadline) may have left part of a frame behind: the connection is shut
// down, so that the client sees its end instead of a torn frame followed by
// more, and the connection loop's next read ends it.
int proto_write_frame(int fd, const void *bytes, size_t n);
int proto_write_frame_sb(int fd, const sb_t *sb);
// Shuts a connection down after a failed write of its own (errno kept);
// for handlers that write to the socket without proto_write_frame.
void proto_abandon(int fd);

// Tokenizes a request text with jsmn in strict mode, no parent links, with
// two relaxations: a primitive also ends at ':' and an object or array in key
// position is accepted. A NUL ends the text. Returns the token count, or a
// negative jsmn error.
int proto_tokenize(const char *js, size_t len, jsmntok_t *toks, unsigned ntoks);
// Tokenizes and requires at least one token with the first an object:
// the token count, or -1.
int proto_parse_request(const char *js, size_t len, jsmntok_t *toks, unsigned ntoks);

// Index (relative to toks) of the value of a direct key of the object
// toks[0], or -1. Never leaves the range [0, n).
int json_obj_idx(const char *js, const jsmntok_t *toks, int n, const char *key);
const char *json_obj_get(const char *js, const jsmntok_t *toks, int n, const char *key,
                         int *out_len, jsmntype_t *out_type);
void json_tok_copy(const char *js, const jsmntok_t *tok, char *out, size_t cap);
int json_tok_eq(const char *js, const jsmntok_t *tok, const char *s);
long long json_tok_int(const char *js, const jsmntok_t *tok);
int json_tok_bool(const char *js, const jsmntok_t *tok);
// Number of tokens that the value at toks[0] spans (itself and its contents),
// bounded by n.
int json_tok_span(const jsmntok_t *toks, int n);
