// catalog: the operations vornctl knows, one row each: the name, whether it
// streams, its arguments, a one-line summary for "vornctl help" and the view
// that renders its answer for people. An operation the daemon gains gets a
// row here; an operation without a row can still be sent and is rendered by
// the generic view.
//
// Argument lists are words "key" (string), "key:int", "key:bool" or
// "key:list" (comma list of strings); a "!" after the key marks it required.
#pragma once

struct vc_view_t;

struct vc_opdef_t {
  const char *name;
  int streaming;
  const char *args;
  const char *summary;
  const vc_view_t *view;
};

// Rows in the daemon's table order, ended by a row whose name is null.
extern const vc_opdef_t g_vc_ops[];
const vc_opdef_t *vc_op_find(const char *name);
