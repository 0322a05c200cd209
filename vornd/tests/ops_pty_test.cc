// PTY shells through the daemon's socket: start, type, resize, detach and
// re-attach from an offset, several tailers, exit, close, cancel and the
// 512 KiB output ring.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

std::string b64(const std::string &s) {
  std::string out(b64_encoded_len(s.size()) + 1, '\0');
  out.resize(b64_encode(reinterpret_cast<const unsigned char *>(s.data()), s.size(), out.data()));
  return out;
}

// A connection whose reads give up after 20 s instead of hanging the test.
struct tconn : conn_t {
  explicit tconn(const std::string &sock) : conn_t(sock) {
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

struct pty_daemon {
  daemon_proc d;
  explicit pty_daemon(const std::string &conf = "", bool in_namespace = false) {
    d.prepare(conf);
    started = in_namespace ? start_in_pid_namespace(d, VORND_BIN) : d.start(VORND_BIN);
  }
  bool started;

  std::string ask(const std::string &op, const std::string &args) {
    tconn c(d.sock);
    return c.ask(op_req(op, args));
  }
  std::string type(const std::string &job, const std::string &text) {
    return ask("pty_input", "{\"job_id\":\"" + job + "\",\"b64\":\"" + b64(text) + "\"}");
  }
  // Sends "pty" (or "pty_attach") on c and returns the job id of its first
  // frame, "" when it did not open.
  std::string open(tconn &c, const std::string &op, const std::string &args, std::string *first) {
    if (vc_send(c.fd, op_req(op, args)) < 0) return "";
    *first = c.next();
    return has(*first, "\"type\":\"open\"") ? json_str(*first, "job_id") : "";
  }
};

// Reads a PTY stream until its decoded output holds marker (or the stream
// ends); the output read so far is added to *out.
void read_until(tconn &c, const std::string &marker, std::string *out,
                std::vector<std::string> *frames = nullptr) {
  while (!has(*out, marker)) {
    std::string f = c.next();
    if (frames) frames->push_back(f);
    *out += pty_output({f});
    if (!has(f, "\"event\":\"chunk\"")) return;
  }
}

const char kTaken[] = "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":0}";

TEST(PtyTest, ShellStartsInRootWithItsEnvironment) {
  scoped_env shell("SHELL", "/bin/false-h6");
  scoped_env term("TERM", "");
  unsetenv("TERM");
  pty_daemon p;
  ASSERT_TRUE(p.started);
  struct {
    std::string args, expect;
  } cases[] = {
      {"{}", "[/opt/vorn/etc/vornd/shellrc.sh][/][/][/bin/false-h6][xterm-256color]"},
      {"{\"shell_env\":\"bash\"}", "[/opt/vorn/etc/vornd/shellrc.sh][/][/][/bin/false-h6][xterm-256color]"},
      {"{\"cmd\":\"/bin/bash\",\"shell_env\":\"/bin/bash\",\"argv\":[\"--norc\"]}",
       "[/opt/vorn/etc/vornd/shellrc.sh][/][/][/bin/bash][xterm-256color]"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    tconn a(p.d.sock);
    std::string first;
    std::string job = p.open(a, "pty", c.args, &first);
    ASSERT_EQ(job.size(), 16u) << first;
    // The frame announces the job; the "open" object names it and its tty.
    EXPECT_TRUE(has(first, "{\"id\":\"t\",\"event\":\"chunk\",\"job_id\":\"" + job +
                               "\",\"data\":{\"type\":\"open\",\"job_id\":\"" + job +
                               "\",\"tty\":\"/dev/pts/"));
    EXPECT_EQ(p.type(job, "echo \"M-$((6*7))[$ENV][$PWD][$(pwd)][$SHELL][$TERM]\"\n"),
              "{\"id\":\"t\",\"ok\":true,\"result\":{\"written\":true}}");
    std::string out;
    read_until(a, "M-42", &out);
    read_until(a, "]\r\n", &out);
    EXPECT_TRUE(has(out, "M-42" + c.expect + "\r\n")) << out;
    EXPECT_EQ(p.ask("pty_close", "{\"job_id\":\"" + job + "\"}"),
              "{\"id\":\"t\",\"ok\":true,\"result\":{\"closed\":true}}");
    // The close ends the stream without an "exit" chunk.
    auto rest = read_rest(a);
    EXPECT_EQ(rest.back(), kTaken);
    for (auto &f : rest) EXPECT_FALSE(has(f, "\"type\":\"exit\""));
  }
}

TEST(PtyTest, ResizeIsSeenByTheShellAndListed) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  tconn a(p.d.sock);
  std::string first;
  std::string job = p.open(a, "pty", "{\"cmd\":\"/bin/bash\",\"argv\":[\"--norc\",\"--noprofile\"],"
                                     "\"rows\":30,\"cols\":90}", &first);
  ASSERT_FALSE(job.empty()) << first;
  std::string out;
  p.type(job, "echo S1-$(stty size)\n");
  read_until(a, "S1-30 90", &out);
  EXPECT_TRUE(has(out, "S1-30 90")) << out;
  EXPECT_EQ(p.ask("pty_resize", "{\"job_id\":\"" + job + "\",\"rows\":40,\"cols\":100}"),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"resized\":true}}");
  p.type(job, "echo S2-$(stty size)\n");
  read_until(a, "S2-40 100", &out);
  EXPECT_TRUE(has(out, "S2-40 100")) << out;
  std::string list = p.ask("pty_list", "");
  EXPECT_TRUE(has(list, "{\"id\":\"t\",\"ok\":true,\"result\":[{\"job_id\":\"" + job + "\",\"tty\":\"/dev/pts/"))
      << list;
  EXPECT_TRUE(has(list, "\",\"rows\":40,\"cols\":100,\"age\":")) << list;
  EXPECT_TRUE(has(list, ",\"exited\":false}]}")) << list;
  // The shell starts with SIGPIPE at its default: a pipeline ends quietly.
  p.type(job, "yes | head -n 1 >/dev/null; echo P-$((2*3))\n");
  read_until(a, "P-6", &out);
  EXPECT_FALSE(has(out, "Broken pipe")) << out;
  // Defaults: 24 x 80.
  p.ask("pty_resize", "{\"job_id\":\"" + job + "\"}");
  p.type(job, "echo S3-$(stty size)\n");
  read_until(a, "S3-24 80", &out);
  EXPECT_TRUE(has(out, "S3-24 80")) << out;
  p.ask("pty_close", "{\"job_id\":\"" + job + "\"}");
}

// A client that saw the first N bytes and went away resumes at N: what it
// gets then is exactly the rest of the output.
TEST(PtyTest, ReattachFromOffsetContinuesExactly) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  std::string job, first, seen;
  {
    tconn a(p.d.sock);
    job = p.open(a, "pty", "", &first);
    ASSERT_FALSE(job.empty()) << first;
    p.type(job, "seq 1 400; echo M-$((6*7))\n");
    read_until(a, "M-42", &seen);  // well past 100 bytes
    seen.resize(100);
  }  // disconnected
  p.type(job, "echo N-$((7*7)); exit\n");
  tconn all(p.d.sock);
  std::vector<std::string> frames;
  std::string full;
  ASSERT_EQ(p.open(all, "pty_attach", "{\"job_id\":\"" + job + "\"}", &first), job);
  read_until(all, "<never>", &full, &frames);
  ASSERT_GT(full.size(), 100u);
  EXPECT_EQ(full.substr(0, 100), seen);
  EXPECT_TRUE(has(full, "N-49"));
  // The stream ends with the shell's code, then "done" with 0.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2],
            "{\"id\":\"t\",\"event\":\"chunk\",\"data\":{\"type\":\"exit\",\"exit_code\":0}}");
  EXPECT_EQ(frames.back(), kTaken);

  tconn rest(p.d.sock);
  std::string tail;
  ASSERT_EQ(p.open(rest, "pty_attach", "{\"job_id\":\"" + job + "\",\"since\":100}", &first), job);
  EXPECT_EQ(first, "{\"id\":\"t\",\"event\":\"chunk\",\"job_id\":\"" + job +
                       "\",\"data\":{\"type\":\"open\",\"job_id\":\"" + job + "\",\"tty\":\"" +
                       json_str(first, "tty") + "\"}}");
  read_until(rest, "<never>", &tail);
  EXPECT_EQ(tail, full.substr(100));
  p.ask("pty_close", "{\"job_id\":\"" + job + "\"}");
}

// Two tailers at once receive the same output; "exit" typed through
// pty_input ends both streams with the exit code; the job stays listed
// until closed.
TEST(PtyTest, TwoTailersSeeTheExit) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  tconn a(p.d.sock), b(p.d.sock);
  std::string first;
  std::string job = p.open(a, "pty", "", &first);
  ASSERT_FALSE(job.empty()) << first;
  ASSERT_EQ(p.open(b, "pty_attach", "{\"job_id\":\"" + job + "\",\"since\":0}", &first), job);
  p.type(job, "echo M-$((6*7)); exit\n");
  std::vector<std::string> fa, fb;
  std::string oa, ob;
  read_until(a, "<never>", &oa, &fa);
  read_until(b, "<never>", &ob, &fb);
  EXPECT_EQ(oa, ob);
  EXPECT_TRUE(has(oa, "M-42"));
  for (auto *f : {&fa, &fb}) {
    ASSERT_GE(f->size(), 2u);
    EXPECT_TRUE(has((*f)[f->size() - 2], "\"data\":{\"type\":\"exit\",\"exit_code\":0}}"));
    EXPECT_EQ(f->back(), kTaken);
  }
  EXPECT_TRUE(has(p.ask("pty_list", ""), "\"exited\":true}]"));
  EXPECT_EQ(p.ask("pty_close", "{\"job_id\":\"" + job + "\"}"),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"closed\":true}}");
  EXPECT_EQ(p.ask("pty_list", ""), "{\"id\":\"t\",\"ok\":true,\"result\":[]}");
}

// Output beyond the ring's 512 KiB is gone: an attach from 0 (or from any
// overwritten offset) starts at the oldest byte kept, in events of at most
// 8 KiB.
TEST(PtyTest, RingKeepsTheLast512KiB) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  std::string job, first;
  {
    // The opening client leaves at once; the shell writes 600 KiB and ends.
    tconn a(p.d.sock);
    job = p.open(a, "pty", "{\"argv\":[\"-c\",\"head -c 614400 /dev/zero | tr -c a a; echo; echo E-$((5*5))\"]}", &first);
    ASSERT_FALSE(job.empty()) << first;
  }
  // Attach only once all of it is in the ring: no reader can fall behind.
  std::string list;
  for (uint64_t end = now_ms() + 20000; now_ms() < end; usleep(20000)) {
    list = p.ask("pty_list", "");
    if (has(list, "\"exited\":true")) break;
  }
  ASSERT_TRUE(has(list, "\"exited\":true")) << list;
  std::string from0, from1;
  std::vector<std::string> frames;
  tconn b(p.d.sock), c(p.d.sock);
  ASSERT_EQ(p.open(b, "pty_attach", "{\"job_id\":\"" + job + "\"}", &first), job);
  read_until(b, "<never>", &from0, &frames);
  ASSERT_EQ(p.open(c, "pty_attach", "{\"job_id\":\"" + job + "\",\"since\":1}", &first), job);
  read_until(c, "<never>", &from1);
  EXPECT_EQ(from0.size(), 524288u);
  EXPECT_EQ(from0, from1);
  EXPECT_EQ(from0.find_first_not_of('a'), from0.rfind("aaaa\r\n") + 4);  // all 'a' up to the end
  EXPECT_TRUE(has(from0.substr(from0.size() - 200), "E-25"));
  size_t biggest = 0;
  for (auto &f : frames) biggest = std::max(biggest, pty_output({f}).size());
  EXPECT_EQ(biggest, 8192u);
  p.ask("pty_close", "{\"job_id\":\"" + job + "\"}");
}

// "pty_close" wakes every waiting tailer; "_cancel" kills the shell but
// leaves the job listed until it is closed. Neither sends an "exit" chunk.
TEST(PtyTest, CloseAndCancelEndWaitingTailers) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  for (const char *how : {"pty_close", "_cancel"}) {
    SCOPED_TRACE(how);
    tconn a(p.d.sock), b(p.d.sock);
    std::string first;
    std::string job = p.open(a, "pty", "", &first);
    ASSERT_FALSE(job.empty()) << first;
    ASSERT_EQ(p.open(b, "pty_attach", "{\"job_id\":\"" + job + "\"}", &first), job);
    std::string id = "{\"job_id\":\"" + job + "\"}";
    if (std::string(how) == "pty_close") {
      EXPECT_EQ(p.ask("pty_close", id), "{\"id\":\"t\",\"ok\":true,\"result\":{\"closed\":true}}");
    } else {
      EXPECT_EQ(p.ask("_cancel", id), "{\"id\":\"t\",\"ok\":true,\"result\":{\"cancelled\":true}}");
    }
    for (tconn *c : {&a, &b}) {
      auto rest = read_rest(*c);
      EXPECT_EQ(rest.back(), kTaken);
      for (auto &f : rest) EXPECT_FALSE(has(f, "\"type\":\"exit\""));
    }
    if (std::string(how) == "_cancel") {
      EXPECT_TRUE(has(p.ask("pty_list", ""), "{\"job_id\":\"" + job + "\""));
      EXPECT_EQ(p.ask("pty_close", id), "{\"id\":\"t\",\"ok\":true,\"result\":{\"closed\":true}}");
    }
    EXPECT_EQ(p.ask("pty_list", ""), "{\"id\":\"t\",\"ok\":true,\"result\":[]}");
    EXPECT_EQ(p.ask("pty_close", id), "{\"id\":\"t\",\"ok\":false,\"code\":\"ENOENT\",\"error\":\"no such job\"}");
  }
}

TEST(PtyTest, RequestFailures) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  tconn a(p.d.sock);
  std::string first;
  std::string job = p.open(a, "pty", "", &first);
  ASSERT_FALSE(job.empty()) << first;
  std::string unknown = "0123456789abcdef";
  struct {
    std::string op, args, reply;
  } cases[] = {
      {"pty_input", "{\"job_id\":\"" + job + "\"}", err("EREQ", "job_id and b64 required")},
      {"pty_input", "{\"b64\":\"YQ==\"}", err("EREQ", "job_id and b64 required")},
      {"pty_input", "{\"job_id\":\"" + job + "\",\"b64\":\"\"}", err("EREQ", "job_id and b64 required")},
      {"pty_input", "{\"job_id\":\"" + job + "\",\"b64\":\"a!b=\"}", err("EBADREQ", "bad base64")},
      {"pty_input", "{\"job_id\":\"" + unknown + "\",\"b64\":\"YQ==\"}", err("ENOENT", "no such pty job")},
      {"pty_input", "{\"job_id\":\"" + job + "\",\"b64\":\"====\"}",
       "{\"id\":\"t\",\"ok\":true,\"result\":{\"written\":true}}"},
      {"pty_resize", "{}", err("EREQ", "job_id required")},
      {"pty_resize", "{\"job_id\":\"" + unknown + "\"}", err("ENOENT", "no such pty job")},
      {"pty_close", "{\"job_id\":\"\"}", err("EREQ", "job_id required")},
      {"pty_close", "{\"job_id\":\"" + unknown + "\"}", err("ENOENT", "no such job")},
  };
  for (auto &c : cases) EXPECT_EQ(p.ask(c.op, c.args), c.reply) << c.op << " " << c.args;

  tconn b(p.d.sock);
  auto frames = stream_all(b, op_req("pty_attach", "{\"job_id\":\"" + unknown + "\"}"));
  EXPECT_EQ(frames, std::vector<std::string>{
                        "{\"id\":\"t\",\"event\":\"error\",\"ok\":false,\"code\":\"ENOENT\",\"error\":\"no such pty job\"}"});
  struct {
    std::string args, code, msg;
  } starts[] = {
      {"{\"cmd\":\"/no/such/shell\"}", "ENOENT", "shell not executable"},
      {"{\"cmd\":\"no-such-shell-h6\"}", "ENOENT", "shell not found"},
      {"{\"cmd\":\"/tmp\"}", "ENOENT", "shell not executable"},
  };
  for (auto &s : starts) {
    auto f = stream_all(b, op_req("pty", s.args));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(has(f[0], "{\"id\":\"t\",\"event\":\"error\",\"job_id\":\""));
    EXPECT_TRUE(has(f[0], "\"code\":\"" + s.code + "\",\"error\":\"" + s.msg + "\"}"));
  }
  // A shell the kernel cannot execute opens, then exits with 127.
  std::string bad = write_tool(p.d.dir, "badshell", "\x01\x02\n");
  auto f = stream_all(b, op_req("pty", "{\"cmd\":\"" + bad + "\"}"));
  ASSERT_GE(f.size(), 3u);
  EXPECT_TRUE(has(f[0], "\"data\":{\"type\":\"open\""));
  EXPECT_EQ(f[f.size() - 2], "{\"id\":\"t\",\"event\":\"chunk\",\"data\":{\"type\":\"exit\",\"exit_code\":127}}");
  EXPECT_EQ(f.back(), kTaken);
  p.ask("pty_close", "{\"job_id\":\"" + json_str(f[0], "job_id") + "\"}");
  p.ask("pty_close", "{\"job_id\":\"" + job + "\"}");
}

TEST(PtyTest, AllowlistGovernsTheShell) {
  struct {
    std::string conf, args;
    bool allowed;
  } cases[] = {
      {"[pty]\nallow = NONE\n", "{}", false},
      {"[pty]\nallow = /bin/bash\n", "{}", false},
      {"[pty]\nallow = /bin/bash\n", "{\"cmd\":\"bash\"}", false},
      {"[pty]\nallow = bash\n", "{\"cmd\":\"bash\",\"argv\":[\"--norc\"]}", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.conf + c.args);
    pty_daemon p(c.conf);
    ASSERT_TRUE(p.started);
    tconn a(p.d.sock);
    std::string first;
    std::string job = p.open(a, "pty", c.args, &first);
    if (c.allowed) {
      EXPECT_FALSE(job.empty()) << first;
      p.ask("pty_close", "{\"job_id\":\"" + job + "\"}");
    } else {
      EXPECT_TRUE(has(first, "\"event\":\"error\",\"job_id\":\"")) << first;
      EXPECT_TRUE(has(first, "\"code\":\"EFORBIDDEN\",\"error\":\"cmd not in pty allowlist\"}")) << first;
    }
  }
}

// A close or cancel ends the shell's whole session: background jobs and
// pipelines in their own process groups, also those deaf to SIGHUP and
// SIGTERM.
TEST(PtyTest, CloseAndCancelEndTheWholeSession) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  for (const char *how : {"pty_close", "_cancel"}) {
    SCOPED_TRACE(how);
    proc_marker mk;
    tconn a(p.d.sock);
    std::string first;
    std::string job = p.open(a, "pty", "", &first);
    ASSERT_FALSE(job.empty()) << first;
    p.type(job, "sh -c 'while :; do sleep 0.1; done' " + mk.text + " &\n");
    p.type(job, "sh -c 'trap \"\" HUP TERM; while :; do sleep 0.1; done' " + mk.text + " | cat &\n");
    ASSERT_TRUE(mk.wait_count(2, 10000)) << mk.count();
    std::string id = "{\"job_id\":\"" + job + "\"}";
    EXPECT_TRUE(has(p.ask(how, id), "\"ok\":true"));
    EXPECT_TRUE(mk.wait_gone(10000)) << mk.count();
    read_rest(a);
    if (std::string(how) == "_cancel") p.ask("pty_close", id);
  }
}

// A tailer stuck writing to a client that stopped reading holds a close
// for two seconds at most; the job is freed once that tailer leaves too.
TEST(PtyTest, CloseDoesNotWaitForAStalledTailer) {
  pty_daemon p;
  ASSERT_TRUE(p.started);
  proc_marker mk;
  tconn a(p.d.sock);
  std::string first, out;
  std::string job = p.open(a, "pty", "", &first);
  ASSERT_FALSE(job.empty()) << first;
  auto stalled = std::make_unique<tconn>(p.d.sock);
  ASSERT_EQ(p.open(*stalled, "pty_attach", "{\"job_id\":\"" + job + "\"}", &first), job);
  p.type(job, "yes " + mk.text + "\n");
  // Far more than a connection holds: the stalled tailer is stuck in a write.
  while (out.size() < (4u << 20)) {
    std::string f = a.next();
    ASSERT_TRUE(has(f, "\"event\":\"chunk\"")) << f;
    out += pty_output({f});
  }
  uint64_t t0 = now_ms();
  EXPECT_EQ(p.ask("pty_close", "{\"job_id\":\"" + job + "\"}"),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"closed\":true}}");
  // Well short of the 30 s a stalled client's write may block: the close
  // did not wait for it (the margin is for slow sanitizer builds).
  EXPECT_LT(now_ms() - t0, 15000u);
  EXPECT_EQ(read_rest(a).back(), kTaken);
  EXPECT_TRUE(mk.wait_gone(10000));
  EXPECT_EQ(p.ask("pty_list", ""), "{\"id\":\"t\",\"ok\":true,\"result\":[]}");
  stalled.reset();  // its tailer fails to write, leaves and frees the job
  tconn b(p.d.sock);
  std::string again = p.open(b, "pty", "", &first);
  ASSERT_FALSE(again.empty()) << first;
  EXPECT_EQ(p.ask("pty_close", "{\"job_id\":\"" + again + "\"}"),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"closed\":true}}");
}

// A shell that has ended is never signalled in place of another process:
// alone in a PID namespace, the next process is pushed onto the shell's
// number (if it is free), and neither a cancel nor a close of the ended
// shell's job may reach it.
TEST(PtyTest, EndedShellsNumberIsNeverSignalled) {
  if (!pid_namespace_available()) GTEST_SKIP() << "no PID namespaces here; never signal outside one";
  pty_daemon p("", true);
  ASSERT_TRUE(p.started);
  tconn a(p.d.sock);
  std::string first, out;
  std::string job = p.open(a, "pty", "", &first);
  ASSERT_FALSE(job.empty()) << first;
  p.type(job, "echo P=$((1000+$$)); exit\n");
  read_until(a, "<never>", &out);
  size_t at = out.find("P=1");
  ASSERT_NE(at, std::string::npos) << out;
  long shell = atol(out.c_str() + at + 2) - 1000;
  ASSERT_GT(shell, 1);
  std::string victim = write_tool(p.d.dir, "victim",
                                  "#!/bin/sh\n"
                                  "trap 'echo got-HUP' HUP\n"
                                  "trap 'echo got-TERM' TERM\n"
                                  "echo pid=$$\n"
                                  "while [ ! -e \"$0.stop\" ]; do sleep 0.05; done\n"
                                  "echo bye\n");
  tconn e(p.d.sock);
  ASSERT_EQ(vc_send(e.fd, op_req("exec", exec_args("echo " + std::to_string(shell - 1) +
                                                   " > /proc/sys/kernel/ns_last_pid; " + victim +
                                                   " & wait"))), 0);
  std::vector<std::string> frames;
  for (std::string f; !has(f, "\"text\":\"pid="); frames.push_back(f)) {
    f = e.next();
    ASSERT_TRUE(has(f, "\"event\":\"chunk\"")) << f;
  }
  std::string id = "{\"job_id\":\"" + job + "\"}";
  EXPECT_EQ(p.ask("_cancel", id), "{\"id\":\"t\",\"ok\":true,\"result\":{\"cancelled\":true}}");
  EXPECT_EQ(p.ask("pty_close", id), "{\"id\":\"t\",\"ok\":true,\"result\":{\"closed\":true}}");
  p.d.write_file("victim.stop", "");
  auto rest = read_rest(e);
  frames.insert(frames.end(), rest.begin(), rest.end());
  std::string lines;
  for (auto &f : frames)
    if (has(f, "\"type\":\"line\"")) lines += json_str(f, "text") + "|";
  EXPECT_EQ(lines.substr(lines.find('|') + 1), "bye|") << "shell " << shell << ": " << lines;
  EXPECT_TRUE(has(frames.back(), "\"exit_code\":0}")) << frames.back();
}

// Shutdown ends every child with its group and every shell with its
// session within a second or two, whatever the clients do.
TEST(PtyTest, ShutdownEndsEverythingQuickly) {
  // The daemon ends without joining the reader of a shell it never closed:
  // no leak worth a ThreadSanitizer report.
  const char *tsan = getenv("TSAN_OPTIONS");
  scoped_env no_leaks("TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":report_thread_leaks=0");
  pty_daemon p;
  ASSERT_TRUE(p.started);
  proc_marker mk;
  tconn a(p.d.sock), e(p.d.sock), stalled(p.d.sock);
  std::string first;
  std::string job = p.open(a, "pty", "", &first);
  ASSERT_FALSE(job.empty()) << first;
  p.type(job, "sh -c 'trap \"\" HUP TERM; while :; do sleep 0.1; done' " + mk.text + " &\n");
  ASSERT_EQ(p.open(stalled, "pty_attach", "{\"job_id\":\"" + job + "\"}", &first), job);
  p.type(job, "yes " + mk.text + "\n");
  std::string deaf = write_tool(p.d.dir, "deaf", "#!/bin/sh\ntrap '' TERM\nyes\n");
  ASSERT_EQ(vc_send(e.fd, op_req("exec", exec_args(deaf + " " + mk.text + " | cat"))), 0);
  ASSERT_TRUE(mk.wait_count(3, 10000)) << mk.count();
  uint64_t t0 = now_ms();
  // A shutdown that waited for the deaf programs or the stalled tailer would
  // never end; the bound only tells ending from hanging, with room for slow
  // sanitizer builds and the busy programs beside them.
  EXPECT_NE(p.d.stop(SIGTERM, 15000), -1);
  EXPECT_LT(now_ms() - t0, 15000u);
  EXPECT_TRUE(mk.wait_gone(5000)) << mk.count();
}

}  // namespace
