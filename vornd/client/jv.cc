/*
 * Parses a JSON text into a jv_t tree and prints trees back, either as compact JSON or as indented
 * text for people. jv_parse checks the text, tokenizes it with jsmn in two passes and lets build
 * walk the tokens in order, recursing for arrays and objects and decoding strings with decode_str.
 * The lookup operators return the shared g_null for any miss, so renderers can chain lookups
 * freely. jv_pretty dispatches on each value's kind: objects become key lines, arrays of flat
 * objects become tables and multi-line strings become indented blocks.
 */
#include "jv.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#define JSMN_HEADER
#include <jsmn.h>
#undef JSMN_HEADER

#include "util.h"

// Shared result of every failed lookup. Because it is a default null value, a chained lookup
// through it keeps returning null.
static const jv_t g_null;

// Keys are searched in order, so with a duplicated key the first one wins. On a non-object, every
// key misses.
const jv_t &jv_t::operator[](const char *key) const {
  if (kind == JV_OBJ)
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] == key) return items[i];
  return g_null;
}

const jv_t &jv_t::operator[](size_t i) const {
  return kind == JV_ARR && i < items.size() ? items[i] : g_null;
}

bool jv_t::has(const char *key) const {
  if (kind == JV_OBJ)
    for (const std::string &k : keys)
      if (k == key) return true;
  return false;
}

double jv_t::num(double defv) const {
  if (kind != JV_NUM) return defv;
  return strtod(text.c_str(), nullptr);
}

// strtoll stops at the first non-digit, so a literal such as 12.5 gives 12 and 1e3 gives 1.
long long jv_t::int_or(long long defv) const {
  if (kind != JV_NUM) return defv;
  return strtoll(text.c_str(), nullptr, 10);
}

std::string jv_t::str() const { return is_scalar() ? text : jv_compact(*this); }

// Encodes a code point as UTF-8 according to its range. For example, U+00E9 gives C3 A9 and
// U+1F600 gives F0 9F 98 80.
static void put_utf8(std::string &s, unsigned cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

static int hex4(const char *p, const char *end, unsigned *out) {
  if (end - p < 4) return -1;
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    int c = p[i];
    if (!isxdigit(c)) return -1;
    v = v * 16 + static_cast<unsigned>(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
  }
  *out = v;
  return 0;
}

// Resolves the escapes of a string token's text; an invalid or lone
// surrogate escape becomes U+FFFD.
static std::string decode_str(const char *p, size_t n) {
  std::string s;
  s.reserve(n);
  const char *end = p + n;
  while (p < end) {
    // Plain bytes, and a backslash that is the last byte, are copied unchanged.
    if (*p != '\\' || p + 1 >= end) {
      s += *p++;
      continue;
    }
    char c = p[1];
    p += 2;
    switch (c) {
      case 'n': s += '\n'; break;
      case 't': s += '\t'; break;
      case 'r': s += '\r'; break;
      case 'b': s += '\b'; break;
      case 'f': s += '\f'; break;
      case 'u': {
        unsigned cp;
        // With fewer than four hex digits left, U+FFFD is written and p stays on those characters,
        // which the loop then copies literally.
        if (hex4(p, end, &cp) < 0) {
          s += "\xEF\xBF\xBD";
          break;
        }
        p += 4;
        unsigned lo;
        if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
            hex4(p + 2, end, &lo) == 0 && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          p += 6;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        put_utf8(s, cp);
        break;
      }
      default: s += c; break;  // '"', '\\', '/'
    }
  }
  return s;
}

// Nesting limit for build's recursion; a document nested deeper than this fails to parse.
enum { JV_MAX_DEPTH = 256 };

// Builds the value at toks[i]; the index after it, or -1.
static int build(const char *js, const jsmntok_t *toks, int n, int i, int depth, jv_t *out) {
  if (i >= n || depth > JV_MAX_DEPTH) return -1;
  const jsmntok_t &t = toks[i];
  const char *p = js + t.start;
  size_t len = static_cast<size_t>(t.end - t.start);
  switch (t.type) {
    case JSMN_STRING:
      out->kind = jv_t::JV_STR;
      out->text = decode_str(p, len);
      return i + 1;
    case JSMN_PRIMITIVE:
      out->text.assign(p, len);
      // jsmn gives true, false, null and numbers as one primitive token, so the first character
      // picks the kind, and the literal text is kept for num, int_or and compact.
      out->kind = p[0] == 't' || p[0] == 'f' ? jv_t::JV_BOOL
                  : p[0] == 'n'              ? jv_t::JV_NULL
                                             : jv_t::JV_NUM;
      return i + 1;
    case JSMN_ARRAY:
      out->kind = jv_t::JV_ARR;
      // jsmn's size of an array is its element count. Each element's subtree is consumed by the
      // recursive call, which returns the index just after it.
      out->items.resize(static_cast<size_t>(t.size));
      i++;
      for (jv_t &el : out->items)
        if ((i = build(js, toks, n, i, depth + 1, &el)) < 0) return -1;
      return i;
    case JSMN_OBJECT:
      out->kind = jv_t::JV_OBJ;
      // For an object, size counts the keys. Each key token must be a string and is followed by
      // the subtree of its value.
      out->keys.resize(static_cast<size_t>(t.size));
      out->items.resize(static_cast<size_t>(t.size));
      i++;
      for (size_t k = 0; k < out->items.size(); k++) {
        if (i >= n || toks[i].type != JSMN_STRING) return -1;
        out->keys[k] = decode_str(js + toks[i].start, static_cast<size_t>(toks[i].end - toks[i].start));
        if ((i = build(js, toks, n, i + 1, depth + 1, &out->items[k])) < 0) return -1;
      }
      return i;
    default:
      return -1;
  }
}

// The first jsmn pass, with no token array, only counts tokens; the second fills an array of
// exactly that size. The result is accepted only when build consumed all n tokens. On failure,
// *out may hold a partly built tree.
int jv_parse(const char *js, size_t len, jv_t *out) {
  *out = jv_t();
  if (!json_is_value(js, len)) return -1;
  jsmn_parser p;
  jsmn_init(&p);
  int n = jsmn_parse(&p, js, len, nullptr, 0);
  if (n < 1) return -1;
  std::vector<jsmntok_t> toks(static_cast<size_t>(n));
  jsmn_init(&p);
  if (jsmn_parse(&p, js, len, toks.data(), static_cast<unsigned>(n)) != n) return -1;
  return build(js, toks.data(), n, 0, 0, out) == n ? 0 : -1;
}

static void put_quoted(std::string &s, const std::string &v) {
  sb_guard g;
  sb_json_escape(&g, v.data(), v.size());
  s += '"';
  s += sb_str(&g.sb);
  s += '"';
}

// Numbers and booleans are written from their kept literal text, so a number keeps its original
// spelling, such as 12.5.
static void compact(std::string &s, const jv_t &v) {
  switch (v.kind) {
    case jv_t::JV_NULL: s += "null"; break;
    case jv_t::JV_STR: put_quoted(s, v.text); break;
    case jv_t::JV_ARR:
      s += '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) s += ',';
        compact(s, v.items[i]);
      }
      s += ']';
      break;
    case jv_t::JV_OBJ:
      s += '{';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) s += ',';
        put_quoted(s, v.keys[i]);
        s += ':';
        compact(s, v.items[i]);
      }
      s += '}';
      break;
    default: s += v.text; break;
  }
}

std::string jv_compact(const jv_t &v) {
  std::string s;
  compact(s, v);
  return s;
}

std::string human_bytes(double n) {
  static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  while (n >= 1024 && u < 5) {
    n /= 1024;
    u++;
  }
  char buf[48];
  if (u == 0) snprintf(buf, sizeof buf, "%.0f B", n);
  else snprintf(buf, sizeof buf, "%.2f %s", n, units[u]);
  return buf;
}

static bool multi_line(const jv_t &v) {
  return v.kind == jv_t::JV_STR && v.text.find('\n') != std::string::npos;
}

// An array of objects whose values are all one-line scalars.
static bool is_table(const jv_t &v) {
  // An empty array is not a table, so it prints as (none) rather than as a header-only table.
  if (v.kind != jv_t::JV_ARR || v.items.empty()) return false;
  for (const jv_t &row : v.items) {
    if (row.kind != jv_t::JV_OBJ) return false;
    for (const jv_t &cell : row.items)
      if (!cell.is_scalar() || multi_line(cell)) return false;
  }
  return true;
}

static void indent(FILE *out, int n) { fprintf(out, "%*s", n, ""); }

// Each column's width is the longest cell in it across all rows. Rows may have different lengths;
// a short row simply ends early.
void print_columns(FILE *out, const std::vector<std::vector<std::string>> &rows, int ind) {
  std::vector<size_t> width;
  for (const auto &row : rows) {
    if (width.size() < row.size()) width.resize(row.size());
    for (size_t c = 0; c < row.size(); c++) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto &row : rows) {
    indent(out, ind);
    for (size_t c = 0; c < row.size(); c++) {
      if (c + 1 < row.size()) fprintf(out, "%-*s  ", static_cast<int>(width[c]), row[c].c_str());
      else fprintf(out, "%s\n", row[c].c_str());
    }
  }
}

static void print_table(FILE *out, const jv_t &v, int ind) {
  // Columns appear in the order they are first seen across all rows. A row that lacks a key prints
  // an empty cell, because g_null's text is empty.
  std::vector<std::string> cols;
  for (const jv_t &row : v.items)
    for (const std::string &k : row.keys)
      if (std::find(cols.begin(), cols.end(), k) == cols.end()) cols.push_back(k);
  // Wide columns (command lines, paths) go last, so they pad nothing.
  auto wide = [&](const std::string &c) {
    for (const jv_t &row : v.items)
      if (row[c.c_str()].str().size() > 40) return true;
    return false;
  };
  // stable_partition keeps the relative order within the narrow columns and within the wide ones.
  // For example, pid and rss stay first while a 45-character cmd moves last.
  std::stable_partition(cols.begin(), cols.end(), [&](const std::string &c) { return !wide(c); });
  std::vector<std::vector<std::string>> rows(1);
  for (std::string h : cols) {
    for (char &ch : h) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    rows[0].push_back(h);
  }
  for (const jv_t &row : v.items) {
    rows.emplace_back();
    for (const std::string &c : cols) rows.back().push_back(row[c.c_str()].str());
  }
  print_columns(out, rows, ind);
}

static void print_block(FILE *out, const std::string &text, int ind) {
  size_t pos = 0;
  // A trailing newline ends the last line without producing an extra empty one, so
  // "line1\nline2\n" prints two lines.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    indent(out, ind);
    fprintf(out, "%.*s\n", static_cast<int>(nl - pos), text.data() + pos);
    pos = nl + 1;
  }
}

static void pretty(FILE *out, const jv_t &v, int ind);

static void pretty_member(FILE *out, const std::string &key, const jv_t &v, int ind) {
  indent(out, ind);
  if (multi_line(v)) {
    fprintf(out, "%s:\n", key.c_str());
    print_block(out, v.text, ind + 2);
  } else if (v.is_scalar()) {
    fprintf(out, "%s: %s\n", key.c_str(), v.str().c_str());
  } else if (v.items.empty()) {
    fprintf(out, "%s: %s\n", key.c_str(), v.kind == jv_t::JV_ARR ? "(none)" : "{}");
  } else {
    // A non-empty array of one-line scalars is printed inline as a comma list. Anything else nests
    // below the key, two spaces deeper.
    bool flat = v.kind == jv_t::JV_ARR;
    for (const jv_t &el : v.items) flat = flat && el.is_scalar() && !multi_line(el);
    if (flat) {
      fprintf(out, "%s: ", key.c_str());
      for (size_t i = 0; i < v.items.size(); i++) fprintf(out, "%s%s", i ? ", " : "", v.items[i].str().c_str());
      fputc('\n', out);
    } else {
      fprintf(out, "%s:\n", key.c_str());
      pretty(out, v, ind + 2);
    }
  }
}

// Objects are checked before tables, and tables before plain arrays. A scalar is printed bare,
// with strings unquoted.
static void pretty(FILE *out, const jv_t &v, int ind) {
  if (v.kind == jv_t::JV_OBJ) {
    for (size_t i = 0; i < v.items.size(); i++) pretty_member(out, v.keys[i], v.items[i], ind);
  } else if (is_table(v)) {
    print_table(out, v, ind);
  } else if (v.kind == jv_t::JV_ARR) {
    if (v.items.empty()) {
      indent(out, ind);
      fprintf(out, "(none)\n");
    }
    for (const jv_t &el : v.items) {
      if (el.is_scalar() && !multi_line(el)) {
        indent(out, ind);
        fprintf(out, "- %s\n", el.str().c_str());
      } else {
        indent(out, ind);
        fprintf(out, "-\n");
        pretty(out, el, ind + 2);
      }
    }
  } else if (multi_line(v)) {
    print_block(out, v.text, ind);
  } else {
    indent(out, ind);
    fprintf(out, "%s\n", v.str().c_str());
  }
}

void jv_pretty(FILE *out, const jv_t &v) { pretty(out, v, 0); }
