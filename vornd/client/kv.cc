/*
 * Turns vornctl's argument words into the JSON text of a request's args object. vc_build_args
 * takes one whole JSON object as it is, or walks key=value words. For each word it rejects a
 * repeated key, types the value through vc_arg_type and the catalogue row's argument list, and
 * writes it with put_value. A "--" turns the remaining words into cmd and argv.
 */
#include "kv.h"

#include <string.h>

#include <vector>

#include "catalog.h"
#include "util.h"

// Walks the space-separated words of the list, where a word's name ends at its first '!', ':' or
// space. So for "pid!:int" the key "pid" matches with VC_ARG_INT, and any suffix other than int,
// bool or list counts as a string.
int vc_arg_type(const char *arglist, const char *key, size_t key_len, vc_argtype_t *type) {
  const char *p = arglist;
  while (p && *p) {
    while (*p == ' ') p++;
    const char *end = p + strcspn(p, " ");
    size_t name_len = strcspn(p, "!: ");
    if (name_len > static_cast<size_t>(end - p)) name_len = static_cast<size_t>(end - p);
    if (name_len == key_len && memcmp(p, key, key_len) == 0) {
      const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
      *type = !colon                                ? VC_ARG_STR
              : !strncmp(colon + 1, "int", 3)       ? VC_ARG_INT
              : !strncmp(colon + 1, "bool", 4)      ? VC_ARG_BOOL
              : !strncmp(colon + 1, "list", 4)      ? VC_ARG_LIST
                                                    : VC_ARG_STR;
      return 0;
    }
    p = end;
  }
  return -1;
}

static bool is_int(const char *s) {
  if (*s == '-') s++;
  // Rejects an empty string, a lone '-' and leading zeros such as "007"; "0" and "-12" pass.
  if (!*s || (s[0] == '0' && s[1])) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

static void put_str(std::string &out, const char *s, size_t n) {
  sb_guard g;
  sb_json_escape(&g, s, n);
  out += '"';
  out += sb_str(&g.sb);
  out += '"';
}

// Splits on commas and keeps empty parts: "a,b" gives ["a","b"], ",a" gives ["","a"], "a," gives
// ["a",""] and "" gives [].
static void put_list(std::string &out, const char *v) {
  out += '[';
  while (*v) {
    size_t n = strcspn(v, ",");
    put_str(out, v, n);
    v += n;
    if (!*v) break;
    v++;
    out += ',';
    if (!*v) put_str(out, v, 0);  // "a," ends with an empty element
  }
  out += ']';
}

// Appends the JSON text of one value; -1 when it does not fit its type.
static int put_value(std::string &out, const char *key, vc_argtype_t type, bool known, const char *v,
                     std::string *why) {
  // Keys the catalogue does not know are typed by their look: "5" becomes a number, "true" a
  // boolean, "x,y" a list and anything else a string. A value like "1,2" becomes a list of
  // strings.
  if (!known) {
    if (is_int(v) || !strcmp(v, "true") || !strcmp(v, "false")) out += v;
    else if (strchr(v, ',')) put_list(out, v);
    else put_str(out, v, strlen(v));
    return 0;
  }
  switch (type) {
    case VC_ARG_INT:
      if (!is_int(v)) {
        *why = std::string(key) + " must be an integer, not \"" + v + "\"";
        return -1;
      }
      out += v;
      return 0;
    case VC_ARG_BOOL:
      if (strcmp(v, "true") && strcmp(v, "false")) {
        *why = std::string(key) + " must be true or false, not \"" + v + "\"";
        return -1;
      }
      out += v;
      return 0;
    case VC_ARG_LIST:
      put_list(out, v);
      return 0;
    default:
      put_str(out, v, strlen(v));
      return 0;
  }
}

std::string vc_json_strings(char *const *words, int n) {
  std::string s = "[";
  for (int k = 0; k < n; k++) {
    if (k) s += ',';
    put_str(s, words[k], strlen(words[k]));
  }
  return s + "]";
}

int vc_build_args(const vc_opdef_t *op, char **words, int n, std::string *out, std::string *why) {
  // A lone word starting with '{' is checked with json_is_value and passed through unchanged, with
  // no typing per key.
  if (n == 1 && words[0][0] == '{') {
    if (!json_is_value(words[0], strlen(words[0]))) {
      *why = "the arguments are not one JSON object";
      return -1;
    }
    *out = words[0];
    return 0;
  }
  const char *arglist = op ? op->args : "";
  std::vector<std::string> seen;
  std::string s = "{";
  // Returns -1 with *why set on a repeated key. Otherwise it writes the separator and the quoted
  // key, leaving the value to the caller.
  auto open_key = [&](const char *key, size_t len) {
    std::string k(key, len);
    for (const std::string &prev : seen)
      if (prev == k) {
        *why = "argument " + k + " given twice";
        return -1;
      }
    seen.push_back(k);
    if (s.size() > 1) s += ',';
    put_str(s, key, len);
    s += ':';
    return 0;
  };
  for (int i = 0; i < n; i++) {
    const char *w = words[i];
    // "exec -- ls -l /" gives {"cmd":"ls","argv":["-l","/"]}. A cmd or argv key given before "--"
    // fails as a repeat.
    if (!strcmp(w, "--")) {
      // The rest is a command line: its program and its arguments.
      if (i + 1 >= n) {
        *why = "a command is needed after --";
        return -1;
      }
      if (open_key("cmd", 3) < 0) return -1;
      put_str(s, words[i + 1], strlen(words[i + 1]));
      if (open_key("argv", 4) < 0) return -1;
      s += vc_json_strings(words + i + 2, n - i - 2);
      break;
    }
    const char *eq = strchr(w, '=');
    // A word needs a non-empty key, so "x", "=v" and ":=v" are rejected.
    if (!eq || eq == w || (eq == w + 1 && w[0] == ':')) {
      *why = std::string("expected key=value, not \"") + w + "\"";
      return -1;
    }
    bool raw = eq[-1] == ':';
    size_t klen = static_cast<size_t>(eq - w) - (raw ? 1 : 0);
    if (open_key(w, klen) < 0) return -1;
    const char *v = eq + 1;
    // key:=JSON splices the value verbatim once json_is_value accepts it, for example
    // argv:=["a","b"].
    if (raw) {
      if (!json_is_value(v, strlen(v))) {
        *why = std::string(w, klen) + ":= needs a JSON value";
        return -1;
      }
      s += v;
      continue;
    }
    vc_argtype_t type = VC_ARG_STR;
    bool known = op && vc_arg_type(arglist, w, klen, &type) == 0;
    std::string key(w, klen);
    if (put_value(s, key.c_str(), type, known, v, why) < 0) return -1;
  }
  s += '}';
  *out = s;
  return 0;
}
