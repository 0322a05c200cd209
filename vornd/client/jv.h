// jv: a reply frame as a tree of JSON values, for vornctl's renderers.
// Tokenized with jsmn, strings decoded (escapes resolved, \u to UTF-8).
// A missing key or index yields a shared null value, so renderers can walk
// paths like v["jobs"][0]["read"]["iops"] without checking each step.
// Also the indented plain-text form in which vornctl prints results.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

struct jv_t {
  enum kind_t { JV_NULL, JV_BOOL, JV_NUM, JV_STR, JV_ARR, JV_OBJ };
  kind_t kind = JV_NULL;
  std::string text;               // decoded string, or the literal text of a number or bool
  std::vector<std::string> keys;  // JV_OBJ: keys, in the order of items
  std::vector<jv_t> items;        // JV_ARR elements or JV_OBJ values

  const jv_t &operator[](const char *key) const;
  const jv_t &operator[](size_t i) const;
  bool has(const char *key) const;
  bool is_scalar() const { return kind != JV_ARR && kind != JV_OBJ; }
  bool is_true() const { return kind == JV_BOOL && text == "true"; }
  double num(double defv = 0) const;
  long long int_or(long long defv) const;
  // Scalars as a person reads them (strings bare); containers as compact JSON.
  std::string str() const;
};

// Parses exactly one JSON value; 0, or -1 when the text is not one.
int jv_parse(const char *js, size_t len, jv_t *out);
// The value as compact JSON text (keys and strings re-escaped).
std::string jv_compact(const jv_t &v);
// Writes v for people: objects as "key: value" lines indented by nesting,
// arrays of flat objects as aligned tables, multi-line strings as indented
// blocks.
void jv_pretty(FILE *out, const jv_t &v);
// Prints rows (the first is the header) as columns aligned by padding,
// each line indented by ind spaces; the last column is not padded.
void print_columns(FILE *out, const std::vector<std::vector<std::string>> &rows, int ind);
// 1536 -> "1.50 KiB"; below 1024 "N B".
std::string human_bytes(double n);
