// vornctl: the daemon's command-line client. For people it takes an
// operation's arguments as key=value words and renders the answer for its
// kind (views.h); with --json it prints every frame of the answer as one
// JSON line, exactly as received, for scripts. "vornctl help" lists the
// operations; the usage text below lists the rest.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "catalog.h"
#include "client.h"
#include "kv.h"
#include "shell.h"
#include "views.h"

// Milliseconds: CANCEL_TIMEOUT_MS bounds the wait for the cancel request's own reply, and
// AFTER_CANCEL_MS bounds how long call() waits for the answer to end once a cancel is sent.
enum { CANCEL_TIMEOUT_MS = 5000, AFTER_CANCEL_MS = 15000 };

// Counted by the SIGINT handler and read by call(): any nonzero count starts a cancel, and a count
// above one stops the wait that follows.
static volatile sig_atomic_t g_interrupts = 0;

static void on_int(int) { g_interrupts = g_interrupts + 1; }

static const char k_usage[] =
    "usage: vornctl [OPTIONS] OP [key=value ...]     send one operation\n"
    "       vornctl [OPTIONS] OP '{\"key\":...}'        arguments as one JSON object\n"
    "       vornctl [OPTIONS] exec -- CMD [ARG ...]   run a program\n"
    "       vornctl [OPTIONS] shell [CMD [ARG ...]]   interactive shell (Ctrl-] detaches)\n"
    "       vornctl [OPTIONS] attach JOB              return to a shell\n"
    "       vornctl [OPTIONS] shells                  list shells\n"
    "       vornctl help [OP]                         operations and their arguments\n"
    "options:\n"
    "  --socket PATH      daemon socket (default " VORND_DEFAULT_SOCKET ")\n"
    "  --token-file FILE  bearer token from the first line of FILE\n"
    "  --json             print the answer's frames as JSON lines, as received\n"
    "  --stream           ask for a streamed answer\n"
    "  -o FILE            where a result that is a file (pcap_capture) is written\n"
    "values: key=123 is a number, key=true a boolean, key=a,b a list where the\n"
    "operation takes those; key:=JSON gives any JSON value.\n"
    "exit status: 0 success; 1 the daemon answered with an error; 2 bad usage\n"
    "(or -o FILE cannot be written);\n"
    "3 no connection, or it ended early; 130 interrupted. exec, marrowick_run,\n"
    "fio_run, iperf3_client, iperf3_server and shells exit with the program's\n"
    "own status (255: ended by a signal).\n";

// Writes the reason to standard error and returns the usage status, so callers can return its
// result directly.
static int usage_error(const std::string &why) {
  fprintf(stderr, "vornctl: EUSAGE: %s (vornctl --help, vornctl help OP)\n", why.c_str());
  return VC_EXIT_USAGE;
}

// Reads the type marker after the first ':' in an argument word. No colon means string, a marker
// starting with "int" means integer, one starting with "bool" means boolean, and any other marker
// means comma list. "n:int!" gives integer.
static const char *type_name(const char *word) {
  const char *colon = strchr(word, ':');
  if (!colon) return "string";
  if (!strncmp(colon + 1, "int", 3)) return "integer";
  if (!strncmp(colon + 1, "bool", 4)) return "true or false";
  return "comma list";
}

// Calls fn with each argument word's key (without its markers).
template <typename F>
static void each_arg(const char *args, F fn) {
  // Words are split on spaces. The key is the word cut at its first '!', ':' or space, so
  // "count:int!" calls fn with the whole word and the key "count".
  const char *p = args;
  while (*p) {
    while (*p == ' ') p++;
    // n is zero only once trailing spaces have been skipped to the terminating NUL, which ends the
    // loop.
    size_t n = strcspn(p, " ");
    if (n) fn(std::string(p, n), std::string(p, strcspn(p, "!: ")));
    p += n;
  }
}

static int help(const char *opname) {
  if (!opname) {
    printf("%s\noperations (vornctl help OP for one):\n", k_usage);
    // The operation table ends at the entry whose name is null.
    for (const vc_opdef_t *op = g_vc_ops; op->name; op++) {
      std::string keys;
      each_arg(op->args, [&](const std::string &, const std::string &key) { keys += " " + key + "="; });
      printf("  %-20s %s%s\n", op->name, op->summary, op->streaming ? " [stream]" : "");
      // The key list goes on its own line, indented past the 20-column name field so it lines up
      // under the summaries.
      if (!keys.empty()) printf("  %-20s%s\n", "", keys.c_str());
    }
    return VC_EXIT_OK;
  }
  const vc_opdef_t *op = vc_op_find(opname);
  if (!op) return usage_error(std::string("unknown operation ") + opname);
  printf("%s: %s%s\n", op->name, op->summary, op->streaming ? " (streams until done or Ctrl-C)" : "");
  // An empty args string means the operation takes no arguments.
  if (!op->args[0]) {
    printf("no arguments\n");
    return VC_EXIT_OK;
  }
  printf("arguments:\n");
  // A '!' anywhere in the word marks the argument as required.
  each_arg(op->args, [&](const std::string &word, const std::string &key) {
    printf("  %-14s %s%s\n", key.c_str(), type_name(word.c_str()),
           word.find('!') != std::string::npos ? ", required" : "");
  });
  return VC_EXIT_OK;
}

// For bash completion: the commands, or the argument keys of one operation.
static int complete(const char *opname) {
  if (!opname) {
    for (const vc_opdef_t *op = g_vc_ops; op->name; op++) printf("%s\n", op->name);
    // The client-side commands are not in the operation table, so they are listed by hand.
    printf("shell\nattach\nshells\nhelp\n");
    return VC_EXIT_OK;
  }
  // An unknown operation prints nothing and still succeeds, so completion simply offers no keys.
  if (const vc_opdef_t *op = vc_op_find(opname))
    each_arg(op->args, [&](const std::string &, const std::string &key) { printf("%s=\n", key.c_str()); });
  return VC_EXIT_OK;
}

// State for one invocation: the socket to connect to, the bearer token, whether frames are printed
// raw, the renderer and the view chosen for the operation.
struct call_t {
  const char *sock;
  std::string token;
  bool json;
  vc_render_t render;
  const vc_view_t *view;
};

// Sends the cancel on a fresh connection, because the first one is still carrying the answer. A
// connection failure only prints a message, and call() then waits out its own bound. The cancel's
// reply is shown only with --json.
static void send_cancel(call_t &c, const char *job_id) {
  unique_fd fd(vc_connect(c.sock));
  if (fd.get() < 0) {
    fprintf(stderr, "vornctl: ECONNECT: cannot connect to %s for cancel: %s\n", c.sock, strerror(errno));
    return;
  }
  if (!c.json) fprintf(stderr, "vornctl: cancelling job %s\n", job_id);
  std::string args = std::string("{\"job_id\":\"") + job_id + "\"}";
  sb_guard reply;
  if (vc_ask(fd.get(), vc_request("cancel", "_cancel", c.token.c_str(), args.c_str(), false), &reply,
             CANCEL_TIMEOUT_MS) == 0 &&
      c.json)
    fprintf(stderr, "%s\n", sb_str(&reply.sb));
}

// Prints one frame; the exit status when it ends the answer, else -1.
static int show_frame(call_t &c, const sb_t &frame, const vc_frame_t &info) {
  // Raw mode writes each frame's bytes and a newline and flushes at once, so a reading script sees
  // every frame as it arrives; the status comes from the frame kind alone.
  if (c.json) {
    fwrite(sb_str(&frame), 1, frame.len, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    if (!vc_is_final(info.kind)) return -1;
    // Only an OK reply or a done event counts as success; any other final frame gives the
    // daemon-error status.
    return info.kind == VC_REPLY_OK || info.kind == VC_EVENT_DONE ? VC_EXIT_OK : VC_EXIT_DAEMON;
  }
  jv_t v;
  // A frame that does not parse as JSON ends the call with the transport status.
  if (jv_parse(frame.buf, frame.len, &v) < 0) {
    vc_print_error(&c.render, "EPROTO", "unreadable frame from the daemon");
    return VC_EXIT_TRANSPORT;
  }
  return vc_render_frame(&c.render, c.view, v);
}

// Sends one request and shows its answer. Ctrl-C (or a reader of standard
// output that went away) cancels the announced job on a second connection
// and waits, bounded, for the answer to end; a second Ctrl-C stops waiting.
static int call(call_t &c, const char *op, const char *args, bool stream) {
  unique_fd fd(vc_connect(c.sock));
  if (fd.get() < 0) {
    vc_print_error(&c.render, "ECONNECT", std::string("cannot connect to ") + c.sock + ": " + strerror(errno));
    return VC_EXIT_TRANSPORT;
  }
  if (vc_send(fd.get(), vc_request("1", op, c.token.c_str(), args, stream)) < 0) {
    vc_print_error(&c.render, "ECONNECT", std::string("send failed: ") + strerror(errno));
    return VC_EXIT_TRANSPORT;
  }
  // Empty until a frame names a job. After that it holds the most recent id announced, which is
  // what a cancel uses.
  char job_id[17] = "";
  bool cancel_sent = false;
  uint64_t give_up = 0;
  bool out_gone_seen = false;
  sb_guard frame;
  for (;;) {
    // ferror(stdout) catches a write that already failed (SIGPIPE is ignored, so the write returns
    // an error instead). out_gone_seen catches POLLERR on descriptor 1 while nothing is being
    // written.
    bool out_gone = out_gone_seen || ferror(stdout);
    if ((g_interrupts || out_gone) && !cancel_sent) {
      // With no job announced yet there is nothing to cancel, so the call ends at once with the
      // interrupted status.
      if (!job_id[0]) return VC_EXIT_INTERRUPTED;
      // Tells the renderer that the answer was cancelled, so a program ended by a signal reports
      // 130 rather than 255, as the view tests show.
      c.render.interrupted = true;
      send_cancel(c, job_id);
      cancel_sent = true;
      // The give-up time is counted from when the cancel is sent.
      give_up = now_ms() + AFTER_CANCEL_MS;
    }
    // A second Ctrl-C, or the bound running out, ends the wait even if the daemon never finishes
    // the answer.
    if (cancel_sent && (g_interrupts > 1 || now_ms() > give_up)) {
      vc_print_error(&c.render, "ECANCEL", std::string("job ") + job_id + " did not end after cancel");
      return VC_EXIT_INTERRUPTED;
    }
    // Standard output is watched too: a pipe whose reader has gone reports
    // an error even while the stream is quiet.
    struct pollfd pfd[2] = {{fd.get(), POLLIN, 0}, {1, 0, 0}};
    // The 200 ms timeout lets the loop recheck the interrupt count and the give-up time while the
    // socket is quiet.
    int pr = poll(pfd, 2, 200);
    // poll returns EINTR when SIGINT arrives; looping back lets the check at the top start the
    // cancel.
    if (pr < 0 && errno == EINTR) continue;
    if (pfd[1].revents & POLLERR) out_gone_seen = true;
    // POLLHUP and POLLERR also lead to a read, so a closed socket shows up as vc_read_frame
    // failing and the loop does not spin.
    if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (vc_read_frame(fd.get(), &frame) < 0) {
      vc_print_error(&c.render, "ECLOSED", "connection closed before the answer ended");
      return VC_EXIT_TRANSPORT;
    }
    vc_frame_t info;
    vc_classify(frame.sb.buf, frame.sb.len, &info);
    if (info.job_id[0]) memcpy(job_id, info.job_id, sizeof job_id);
    int status = show_frame(c, frame.sb, info);
    // A negative status means the answer goes on.
    if (status >= 0) return status;
  }
}

int main(int argc, char **argv) {
  // Starts with the default socket, no token, rendered output, and the generic view until the
  // operation's own view is known.
  call_t c{VORND_DEFAULT_SOCKET, "", false, vc_render_t(), &vc_view_generic};
  const char *token_file = nullptr;
  bool stream = false;
  std::vector<char *> words;
  // Options are recognised wherever they stand, up to a "--"; one that
  // needs a value and stands last is a usage error, never taken for the
  // operation.
  for (int i = 1; i < argc; i++) {
    // Each option that takes a value points at the slot it fills; the next argv word becomes the
    // value whatever it looks like.
    const char **value = !strcmp(argv[i], "--socket")       ? &c.sock
                         : !strcmp(argv[i], "--token-file") ? &token_file
                         : !strcmp(argv[i], "-o")           ? &c.render.out_path
                                                            : nullptr;
    if (value) {
      if (i + 1 >= argc) return usage_error(std::string(argv[i]) + " needs a value");
      *value = argv[++i];
    } else if (!strcmp(argv[i], "--stream")) {
      stream = true;
    } else if (!strcmp(argv[i], "--json")) {
      c.json = true;
    } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      fputs(k_usage, stdout);
      return VC_EXIT_OK;
    } else if (!strcmp(argv[i], "--")) {
      // The "--" itself is kept in words, so a first word of "--" means no operation was given,
      // and shell can strip it itself.
      words.insert(words.end(), argv + i, argv + argc);
      break;
    } else {
      words.push_back(argv[i]);
    }
  }
  if (words.empty() || !strcmp(words[0], "--")) return usage_error("an operation is needed");
  const char *op = words[0];
  int nargs = static_cast<int>(words.size()) - 1;
  char **rest = words.data() + 1;
  // help accepts at most one operation name.
  if (!strcmp(op, "help")) return nargs > 1 ? usage_error("help takes one operation") : help(nargs ? rest[0] : nullptr);
  // "_complete" is the hidden entry point used by shell completion.
  if (!strcmp(op, "_complete")) return complete(nargs ? rest[0] : nullptr);
  c.token = token_file ? vc_read_token_file(token_file) : "";
  // With SIGPIPE ignored, writing to a closed pipe sets the stream error that call() checks,
  // instead of killing the client before it can cancel the job.
  signal(SIGPIPE, SIG_IGN);
  c.render.bar_tty = isatty(2);

  if (!c.json) {
    // Shell and attach are interactive and do not go through call(). With --json they are not
    // intercepted and are sent to the daemon by name like any other operation.
    if (!strcmp(op, "shell") || !strcmp(op, "attach")) {
      // Of the two words that reach this point, only "attach" starts with 'a'.
      bool attach = op[0] == 'a';
      if (nargs > 0 && !strcmp(rest[0], "--")) {
        rest++;
        nargs--;
      }
      if (attach) return nargs == 1 ? vc_shell_attach(c.sock, c.token, rest[0]) : usage_error("attach takes one job id");
      return vc_shell_open(c.sock, c.token, nargs ? rest[0] : nullptr,
                           nargs > 1 ? vc_json_strings(rest + 1, nargs - 1) : "");
    }
    if (!strcmp(op, "shells")) {
      if (nargs) return usage_error("shells takes no arguments");
      // "shells" is a client-side name for the daemon's pty_list operation.
      op = "pty_list";
    }
  }
  const vc_opdef_t *def = vc_op_find(op);
  // An unknown operation keeps the generic view, and def stays null when it goes to vc_build_args.
  if (def) c.view = def->view;
  std::string args;
  bool have_args = nargs > 0;
  // With --json, a single word that starts with '{' or has no '=' is sent unchanged as the args
  // JSON.
  if (c.json && nargs == 1 && (rest[0][0] == '{' || !strchr(rest[0], '='))) {
    args = rest[0];  // one JSON text, sent as typed
  } else if (have_args) {
    std::string why;
    if (vc_build_args(def, rest, nargs, &args, &why) < 0) return usage_error(why);
  }
  // SIGINT is caught only from here on, so Ctrl-C during argument handling still ends the process
  // the default way. sa_flags is zero, with no SA_RESTART, so poll in call() returns EINTR.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_int;
  sigaction(SIGINT, &sa, nullptr);
  // With no arguments, a null args pointer is passed rather than an empty object.
  return call(c, op, have_args ? args.c_str() : nullptr, stream);
}
