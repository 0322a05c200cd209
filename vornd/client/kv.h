// kv: vornctl's command-line arguments of an operation turned into the
// request's "args" object. Words are key=value pairs, typed by the
// operation's argument list in the catalogue (integer, boolean, list of
// strings, string), or one whole JSON object. key:=JSON gives a value as
// JSON text. Keys the catalogue does not know are typed by their look:
// an integer, true or false, a comma list, else a string.
#pragma once

#include <string>

struct vc_opdef_t;

// The type of one argument as the catalogue writes it.
enum vc_argtype_t { VC_ARG_STR, VC_ARG_INT, VC_ARG_BOOL, VC_ARG_LIST };

// Finds key in an operation's argument list ("cmd! argv:list rows:int");
// 0 with *type set, or -1 when the list does not name it.
int vc_arg_type(const char *arglist, const char *key, size_t key_len, vc_argtype_t *type);

// Builds the args JSON object from words[0..n). op may be null (an
// operation the catalogue does not know). Returns 0, or -1 with a one-line
// reason in *why.
int vc_build_args(const vc_opdef_t *op, char **words, int n, std::string *out, std::string *why);
// ["w0","w1",...]: words as a JSON array of strings.
std::string vc_json_strings(char *const *words, int n);
