/*
 * Runs an interactive PTY session with the daemon over two connections. start opens the stream
 * connection and sends the "pty" or "pty_attach" request. run_session waits for the "open" chunk
 * that names the job, then opens ctl for control requests and polls three sources: the stream, a
 * self-pipe fed by the SIGWINCH handler, and stdin. Stream frames go through on_stream_frame to
 * stdout, window changes become "pty_resize", and keystrokes become "pty_input". job_id must be
 * set before id_arg or any ask is used, and g_quit and g_winch_pipe are shared with the signal
 * handlers.
 */
#include "shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "client.h"
#include "jv.h"
#include "views.h"

namespace {

enum {
  ASK_TIMEOUT_MS = 10000,
  OPEN_TIMEOUT_MS = 15000,
  // stdin reads are capped at this size, so each read becomes exactly one "pty_input" request.
  INPUT_MAX = 4096,  // bytes per "pty_input": 5464 base64 characters, under the 8191 limit
};

// Set only by on_quit. The interrupted poll returns EINTR, and the loop condition in run_session
// then sees it.
volatile sig_atomic_t g_quit = 0;
// A self-pipe, kept global because a signal handler can reach only globals; run_session polls its
// read end.
int g_winch_pipe[2] = {-1, -1};

void on_quit(int) { g_quit = 1; }

// Writes one byte to wake run_session's poll. errno is saved and restored because the interrupted
// code may be reading it, and the pipe is non-blocking, so a failed write never blocks the
// handler.
void on_winch(int) {
  int saved = errno;
  if (write(g_winch_pipe[1], "w", 1) < 0) {
  }  // a full pipe already holds a wake-up
  errno = saved;
}

// The local terminal in raw mode for the scope, restored however it ends.
struct raw_terminal_t {
  // Records whether raw mode was entered, so restore writes back only settings that were actually
  // saved.
  bool active = false;
  struct termios saved {};
  void enter() {
    // When stdin is not a terminal, nothing changes and active stays false; run_session then also
    // skips the detach key.
    if (!isatty(0) || tcgetattr(0, &saved) < 0) return;
    struct termios raw = saved;
    cfmakeraw(&raw);
    // TCSAFLUSH discards unread input typed in cooked mode, so those bytes are not sent as raw
    // keystrokes.
    if (tcsetattr(0, TCSAFLUSH, &raw) == 0) active = true;
  }
  void restore() {
    // TCSADRAIN lets queued output reach the terminal first. Clearing active makes later calls,
    // including the destructor's, do nothing.
    if (active) tcsetattr(0, TCSADRAIN, &saved);
    active = false;
  }
  ~raw_terminal_t() { restore(); }
};

// Falls back to 24 rows by 80 columns when stdin is no terminal or reports a zero size.
void window_size(int *rows, int *cols) {
  struct winsize ws {};
  *rows = 24;
  *cols = 80;
  if (ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    *rows = ws.ws_row;
    *cols = ws.ws_col;
  }
}

// A fresh vc_render_t writes to stderr and has no bar shown, so only the error line is printed.
void print_err(const std::string &code, const std::string &msg) {
  vc_render_t r;
  vc_print_error(&r, code, msg);
}

// stream carries the answer frames for the whole session, while ctl is a separate connection so
// control replies never mix with output frames.
struct session_t {
  const char *sock;
  std::string token;
  std::string job_id;
  unique_fd stream;  // the "pty" or "pty_attach" request's connection
  unique_fd ctl;     // input, resize and close requests

  // Sends a control request on ctl; 0 when it was answered "ok".
  int ask(const char *op, const std::string &args) {
    sb_guard reply;
    // Waits up to ASK_TIMEOUT_MS; any failure prints why and returns -1, which run_session turns
    // into VC_EXIT_DAEMON.
    if (vc_ask(ctl.get(), vc_request("ctl", op, token.c_str(), args.c_str(), false), &reply, ASK_TIMEOUT_MS) < 0) {
      print_err("ECONNECT", std::string(op) + ": no answer from the daemon");
      return -1;
    }
    jv_t v;
    if (jv_parse(reply.sb.buf, reply.sb.len, &v) < 0 || !v["ok"].is_true()) {
      print_err(v["code"].str(), v["error"].str());
      return -1;
    }
    return 0;
  }

  // Yields the JSON-escaped "job_id" member without braces, so callers can splice it into larger
  // objects.
  std::string id_arg() {
    sb_guard g;
    sb_json_escape(&g, job_id.data(), job_id.size());
    return std::string("\"job_id\":\"") + sb_str(&g.sb) + "\"";
  }

  int send_input(const unsigned char *bytes, size_t n) {
    // The buffer is sized by b64_encoded_len, then cut to the length b64_encode returns.
    std::string b64(b64_encoded_len(n), '\0');
    b64.resize(b64_encode(bytes, n, b64.data()));
    return ask("pty_input", "{" + id_arg() + ",\"b64\":\"" + b64 + "\"}");
  }

  int send_size() {
    int rows, cols;
    window_size(&rows, &cols);
    return ask("pty_resize", "{" + id_arg() + ",\"rows\":" + std::to_string(rows) + ",\"cols\":" +
                                 std::to_string(cols) + "}");
  }
};

// Reads the stream's first frame, which must be the "open" chunk; the job
// id, or "" after printing why not.
std::string await_open(int fd, std::string *tty) {
  // Waits up to OPEN_TIMEOUT_MS. A timeout, a failed read, unreadable JSON or any frame other than
  // an "open" chunk (an error reply, for example) all give "".
  struct pollfd pfd = {fd, POLLIN, 0};
  sb_guard frame;
  if (poll(&pfd, 1, OPEN_TIMEOUT_MS) <= 0 || vc_read_frame(fd, &frame) < 0) {
    print_err("ECLOSED", "no answer from the daemon");
    return "";
  }
  jv_t v;
  if (jv_parse(frame.sb.buf, frame.sb.len, &v) < 0) {
    print_err("EPROTO", "unreadable answer from the daemon");
    return "";
  }
  const jv_t &data = v["data"];
  if (v["event"].str() != "chunk" || data["type"].str() != "open") {
    print_err(v["code"].str(), v["error"].str());
    return "";
  }
  *tty = data["tty"].str();
  return data["job_id"].str();
}

// exited and exit_code come from an "exit" chunk, and done from the "done" event; a "done" with no
// "exit" before it is reported as a stopped shell.
struct out_state_t {
  bool exited = false;
  int exit_code = 0;
  bool done = false;
};

// Handles one frame of the stream; -1 when the stream has failed.
int on_stream_frame(const sb_t &frame, out_state_t *st) {
  jv_t v;
  if (jv_parse(frame.buf, frame.len, &v) < 0) return -1;
  std::string ev = v["event"].str();
  if (ev == "done") {
    st->done = true;
    return 0;
  }
  if (ev != "chunk") {
    print_err(v["code"].str(), v["error"].str());
    return -1;
  }
  const jv_t &data = v["data"];
  // A missing exit_code counts as 0. Chunk types other than "exit" and "out" are ignored.
  if (data["type"].str() == "exit") {
    st->exited = true;
    st->exit_code = static_cast<int>(data["exit_code"].int_or(0));
  } else if (data["type"].str() == "out") {
    std::string bytes = vc_b64_bytes(data["b64"].text);
    // Output that decodes to nothing, including a payload that is not base64, writes nothing.
    if (!bytes.empty() && write_all(1, bytes.data(), bytes.size()) < 0) return -1;
  }
  return 0;
}

int run_session(session_t &s, bool attached) {
  std::string tty;
  s.job_id = await_open(s.stream.get(), &tty);
  // An empty id means await_open has already printed the reason.
  if (s.job_id.empty()) return VC_EXIT_DAEMON;
  // ctl connects only once the job exists; if it fails, the shell keeps running on the daemon,
  // hence the attach hint.
  s.ctl.reset(vc_connect(s.sock));
  if (s.ctl.get() < 0) {
    print_err("ECONNECT", std::string("cannot connect to ") + s.sock + ": " + strerror(errno));
    fprintf(stderr, "vornctl: shell %s left running; vornctl attach %s to return\n", s.job_id.c_str(),
            s.job_id.c_str());
    return VC_EXIT_TRANSPORT;
  }
  fprintf(stderr, "vornctl: shell %s on %s; Ctrl-] detaches (vornctl attach %s returns)\n", s.job_id.c_str(),
          tty.c_str(), s.job_id.c_str());
  // A new "pty" request already carried rows and cols in its args, so only an attached session
  // sends its size here.
  if (attached && s.send_size() < 0) return VC_EXIT_DAEMON;

  // Both ends are non-blocking: the drain loop stops when the pipe is empty, and the handler never
  // blocks.
  if (pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) < 0) return VC_EXIT_TRANSPORT;
  unique_fd winch_r(g_winch_pipe[0]), winch_w(g_winch_pipe[1]);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_winch;
  // sa_flags is zero, so there is no SA_RESTART and a signal makes poll return EINTR.
  sigaction(SIGWINCH, &sa, nullptr);
  sa.sa_handler = on_quit;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);

  raw_terminal_t term;
  term.enter();
  // The detach key is honoured only in raw mode; from a pipe, byte 0x1d passes through as input.
  bool tty_in = term.active;
  bool stdin_open = true;
  bool detached = false;
  out_state_t st;
  sb_guard frame;
  int status = VC_EXIT_OK;
  while (!st.done && !detached && !g_quit) {
    struct pollfd pfd[3] = {{s.stream.get(), POLLIN, 0}, {winch_r.get(), POLLIN, 0}, {0, POLLIN, 0}};
    // After stdin ends, nfds 2 leaves it out, so an EOF stdin cannot make poll return at once
    // forever.
    int r = poll(pfd, stdin_open ? 3 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      status = VC_EXIT_TRANSPORT;
      break;
    }
    if (pfd[0].revents) {
      if (vc_read_frame(s.stream.get(), &frame) < 0) {
        // The terminal is restored before printing, so the message is not drawn in raw mode.
        term.restore();
        print_err("ECLOSED", "connection closed before the shell ended");
        status = VC_EXIT_TRANSPORT;
        break;
      }
      if (on_stream_frame(frame.sb, &st) < 0) {
        status = VC_EXIT_DAEMON;
        break;
      }
    }
    if (pfd[1].revents) {
      char drain[64];
      // Drains every queued wake-up, so several SIGWINCH signals collapse into one resize request.
      while (read(winch_r.get(), drain, sizeof drain) > 0) {
      }
      if (s.send_size() < 0) {
        status = VC_EXIT_DAEMON;
        break;
      }
    }
    if (stdin_open && pfd[2].revents) {
      unsigned char buf[INPUT_MAX];
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stdin_open = false;  // input ended: keep showing output until the shell ends
        continue;
      }
      size_t len = static_cast<size_t>(n);
      if (tty_in) {
        // Bytes before the key are still sent, and the key and anything after it are dropped:
        // "ls\r" then 0x1d gives len 3, sends "ls\r" and detaches.
        const void *key = memchr(buf, VC_DETACH_KEY, len);
        if (key) {
          len = static_cast<size_t>(static_cast<const unsigned char *>(key) - buf);
          detached = true;
        }
      }
      if (len > 0 && s.send_input(buf, len) < 0) {
        status = VC_EXIT_DAEMON;
        break;
      }
    }
  }
  term.restore();
  // Removed before winch_w closes at scope end, so the handler cannot write to a closed or reused
  // descriptor.
  signal(SIGWINCH, SIG_DFL);
  if (detached || g_quit) {
    fprintf(stderr, "\r\nvornctl: detached from shell %s; vornctl attach %s returns to it\n", s.job_id.c_str(),
            s.job_id.c_str());
    // A quit signal without Ctrl-] returns 130, and either way the shell keeps running on the
    // daemon.
    return g_quit && !detached ? VC_EXIT_INTERRUPTED : VC_EXIT_OK;
  }
  // The loop ended on a failure whose status is already set.
  if (!st.done) return status;
  if (!st.exited) {
    fprintf(stderr, "vornctl: shell %s was stopped\n", s.job_id.c_str());
    return VC_EXIT_SIGNALLED;
  }
  // The close reply does not change the returned status.
  s.ask("pty_close", "{" + s.id_arg() + "}");
  // Masked like a shell status (257 gives 1); a negative code means a signal ended the shell.
  return st.exit_code >= 0 ? st.exit_code & 0xFF : VC_EXIT_SIGNALLED;
}

int start(session_t &s, const char *op, const std::string &args, bool attached) {
  s.stream.reset(vc_connect(s.sock));
  if (s.stream.get() < 0) {
    print_err("ECONNECT", std::string("cannot connect to ") + s.sock + ": " + strerror(errno));
    return VC_EXIT_TRANSPORT;
  }
  // The request goes out with id "1", and run_session reads all of its answer frames.
  if (vc_send(s.stream.get(), vc_request("1", op, s.token.c_str(), args.c_str(), true)) < 0) {
    print_err("ECONNECT", std::string("send failed: ") + strerror(errno));
    return VC_EXIT_TRANSPORT;
  }
  return run_session(s, attached);
}

}  // namespace

int vc_shell_open(const char *sock, const std::string &token, const char *cmd, const std::string &argv_json) {
  session_t s{sock, token, "", unique_fd(), unique_fd()};
  int rows, cols;
  window_size(&rows, &cols);
  // The local window size goes in the open request; 40 rows by 120 columns gives
  // {"rows":40,"cols":120.
  std::string args = "{\"rows\":" + std::to_string(rows) + ",\"cols\":" + std::to_string(cols);
  if (cmd) {
    sb_guard g;
    sb_json_escape(&g, cmd, strlen(cmd));
    args += std::string(",\"cmd\":\"") + sb_str(&g.sb) + "\"";
  }
  // argv_json is inserted verbatim, so it must already be a JSON array.
  if (!argv_json.empty()) args += ",\"argv\":" + argv_json;
  args += "}";
  return start(s, "pty", args, false);
}

int vc_shell_attach(const char *sock, const std::string &token, const char *job_id) {
  session_t s{sock, token, "", unique_fd(), unique_fd()};
  sb_guard g;
  sb_json_escape(&g, job_id, strlen(job_id));
  // "since":0 asks for the ring's output from its start, and attached=true makes run_session send
  // the current size.
  return start(s, "pty_attach", std::string("{\"job_id\":\"") + sb_str(&g.sb) + "\",\"since\":0}", true);
}
