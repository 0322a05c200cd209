// vornctl as people use it, through the real daemon: typed key=value
// arguments, rendered answers, exit statuses that tell usage, daemon and
// transport failures apart, a program's own status, Ctrl-C on a stream, an
// interactive shell driven in tmux, and the bash completion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

struct ctl_result {
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out, err;
};

// A program (vornctl unless argv names another) with standard output and
// error on pipes, standard input on /dev/null.
struct ctl_child {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  ctl_result r;

  explicit ctl_child(const std::vector<std::string> &args, bool own_program = false) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) < 0 || pipe2(e, O_CLOEXEC) < 0) return;
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(o[1], 1);
      dup2(e[1], 2);
      for (int fd = 3; fd < 1024; fd++) close(fd);
      std::vector<const char *> a;
      if (!own_program) a.push_back(VORNCTL_BIN);
      for (const std::string &s : args) a.push_back(s.c_str());
      a.push_back(nullptr);
      execv(a[0], const_cast<char *const *>(a.data()));
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out_fd = o[0];
    err_fd = e[0];
  }
  // Reads both pipes until stdout holds part (true) or ms have passed or
  // both pipes ended (false). An empty part reads to the end.
  bool read_until(const std::string &part, int ms) {
    uint64_t deadline = now_ms() + static_cast<uint64_t>(ms);
    while (part.empty() || r.out.find(part) == std::string::npos) {
      struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
      if (out_fd < 0 && err_fd < 0) return part.empty();
      int64_t left = static_cast<int64_t>(deadline) - static_cast<int64_t>(now_ms());
      if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      for (int i = 0; i < 2; i++) {
        if (!p[i].revents) continue;
        int &fd = i ? err_fd : out_fd;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
          close(fd);
          fd = -1;
        } else {
          (i ? r.err : r.out).append(buf, static_cast<size_t>(n));
        }
      }
    }
    return true;
  }
  ctl_result finish() {
    read_until("", 60000);
    int st;
    if (pid > 0 && waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid = -1;
    return r;
  }
  ~ctl_child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
  }
};

ctl_result vornctl(const std::vector<std::string> &args) { return ctl_child(args).finish(); }

// One failure class, one exit status; errors are one line on stderr and
// nothing on stdout. --json keeps the frames exactly as received.
TEST(VornctlCliTest, ExitStatusesTellFailuresApart) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  const std::string s = d.sock;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: its first line, exactly
  } cases[] = {
      {{"--socket", s, "ping"}, 0, "pong: true\n", ""},
      {{"--socket", s, "nope"}, 1, "", "vornctl: ENOOP: unknown op"},
      {{"--socket", s, "exec", "cmd=/nonexistent/vorn-x"}, 1, "", "vornctl: ENOENT: cmd not executable"},
      {{"--socket", s, "pty_close", "job_id=0123456789abcdef"}, 1, "", "vornctl: ENOENT: no such job"},
      {{"--socket", s, "dmesg", "max_bytes=x"}, 2, "",
       "vornctl: EUSAGE: max_bytes must be an integer, not \"x\" (vornctl --help, vornctl help OP)"},
      {{"--socket", s, "exec", "ls"}, 2, "",
       "vornctl: EUSAGE: expected key=value, not \"ls\" (vornctl --help, vornctl help OP)"},
      {{"--socket", s}, 2, "", "vornctl: EUSAGE: an operation is needed (vornctl --help, vornctl help OP)"},
      {{"help", "nope"}, 2, "", "vornctl: EUSAGE: unknown operation nope (vornctl --help, vornctl help OP)"},
      {{"--socket", d.dir + "/absent.sock", "ping"}, 3, "",
       "vornctl: ECONNECT: cannot connect to " + d.dir + "/absent.sock: No such file or directory"},
      {{"--json", "--socket", s, "ping"}, 0, "{\"id\":\"1\",\"ok\":true,\"result\":{\"pong\":true}}\n", ""},
      {{"--json", "--socket", s, "nope"}, 1, "{\"id\":\"1\",\"ok\":false,\"code\":\"ENOOP\",\"error\":\"unknown op\"}\n",
       ""},
      // Raw mode sends one argument word as typed, even when it is no JSON.
      {{"--json", "--socket", s, "ping", "{\"a=b\""}, 1,
       "{\"id\":\"\",\"ok\":false,\"code\":\"EPROTO\",\"error\":\"invalid JSON\"}\n", ""},
      {{"--json", "--socket", d.dir + "/absent.sock", "ping"}, 3, "",
       "vornctl: ECONNECT: cannot connect to " + d.dir + "/absent.sock: No such file or directory"},
  };
  for (const auto &c : cases) {
    ctl_result r = vornctl(c.args);
    std::string label = c.args.back();
    EXPECT_EQ(r.status, c.status) << label << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << label;
  }
}

// Typed values arrive as the daemon's own types: an integer limit, a list,
// a boolean that splits the program's streams; "exec" hands back the
// program's lines on its own streams and its exit status.
TEST(VornctlCliTest, TypedArgumentsAndProgramStatus) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  ctl_result r = vornctl({"--socket", d.sock, "dmesg", "max_bytes=5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 5u) << r.out;
  r = vornctl({"--socket", d.sock, "bin_check", "names=sh,vorn-no-such-tool"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "  sh:\n    found: true\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  vorn-no-such-tool:\n    found: false\n")) << r.out;

  const std::string script = "echo out; echo err >&2; exit 7";
  r = vornctl({"--socket", d.sock, "exec", "merge_stderr=false", "--", "sh", "-c", script});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  r = vornctl({"--socket", d.sock, "exec", "cmd=sh", "argv=-c,echo a; echo b >&2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a\nb\n");  // merged by default
  r = vornctl({"--socket", d.sock, "exec", "--", "sh", "-c", "kill -9 $$"});
  EXPECT_EQ(r.status, 255);
  // Scripts keep the frames, and a "done" is success whatever the code.
  r = vornctl({"--json", "--socket", d.sock, "exec", "--", "sh", "-c", "exit 7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "\"event\":\"done\",\"ok\":true,\"exit_code\":7}\n")) << r.out;
}

// The memory test as a person watches it: the start, the pass, each fault,
// the verdict; vornctl exits with the tester's status.
TEST(VornctlCliTest, MemoryTestShowsFaultsVerdictAndStatus) {
  daemon_proc d;
  d.prepare();
  std::string bin = d.dir + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  write_tool(bin, "marrowick",
             "#!/bin/sh\n"
             "echo '{\"event\":\"start\",\"version\":\"0.4.0\",\"name\":\"Marrowick\",\"mode\":\"PRODUCTION\","
             "\"profile\":\"quick\",\"mem_total\":1073741824,\"seed\":\"0x00000000000000ff\"}'\n"
             "echo '{\"event\":\"phase\",\"test\":\"walk1\",\"pass\":1,\"total_passes\":2,\"pct\":0}'\n"
             "echo '{\"event\":\"phase\",\"test\":\"walk0\",\"pass\":1,\"total_passes\":2,\"pct\":0}'\n"
             "echo '{\"event\":\"fault\",\"vaddr\":\"0x7f00\",\"paddr\":\"0x1000\",\"region\":0,\"cell\":3,"
             "\"dimm\":\"\",\"expected\":\"0x00000000000000ff\",\"actual\":\"0x00000000000000fe\",\"xor\":"
             "\"0x0000000000000001\",\"bits\":1,\"test\":\"walk0\",\"pass\":1,\"class\":\"hard\",\"count\":1,"
             "\"ts\":1.5}'\n"
             "echo '{\"event\":\"phase\",\"test\":\"walk1\",\"pass\":2,\"total_passes\":2,\"pct\":0}'\n"
             "echo 'tester note' >&2\n"
             "echo '{\"event\":\"summary\",\"verdict\":\"FAIL\",\"hard\":1,\"transient\":0,\"covered_total\":"
             "2097152,\"duration\":61.2,\"end_reason\":\"completed\",\"addressing_suspect\":false}'\n"
             "exit 1\n");
  {
    scoped_env path("PATH", bin + ":/usr/bin:/bin");
    ASSERT_TRUE(d.start(VORND_BIN));
  }
  ctl_result r = vornctl({"--socket", d.sock, "marrowick_run", "confirm=true", "mem=1G"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "Marrowick 0.4.0: PRODUCTION mode, quick profile, 1.00 GiB of memory, seed 0x00000000000000ff\n"
            "pass 1/2\n"
            "FAULT hard: vaddr 0x7f00 paddr 0x1000 test walk0 pass 1 expected 0x00000000000000ff actual "
            "0x00000000000000fe (1 bits, seen 1)\n"
            "pass 2/2\n"
            "verdict: FAIL\n"
            "faults: 1 hard, 0 transient\n"
            "tested: 2.00 MiB in 00:01:01, completed\n");
  EXPECT_EQ(r.err, "tester note\n");
  r = vornctl({"--socket", d.sock, "marrowick_run", "mem=1G"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vornctl: EREQ: confirm=true required\n");
}

// A disk benchmark ends with one row per test from fio's own report.
TEST(VornctlCliTest, DiskBenchmarkSummaryTable) {
  if (access("/usr/bin/fio", X_OK) != 0) GTEST_SKIP() << "fio is not installed";
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string target = d.dir + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ctl_result r = vornctl({"--socket", d.sock, "fio_run", "target_dir=" + target, "size=1M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "TEST          RW     BANDWIDTH")) << r.out;
  EXPECT_TRUE(has(r.out, "\nSEQ1M_Q8T1_W  write  ")) << r.out;
  EXPECT_TRUE(has(r.out, "\nSEQ1M_Q8T1_R  read   ")) << r.out;
  EXPECT_TRUE(has(r.err, "[2/2] SEQ1M_Q8T1_R: read, block size 1M, size 1M\n")) << r.err;
}

// Ctrl-C on a stream, or its reader going away, cancels its job on a second
// connection, waits for the end of the answer and exits 130; the daemon's
// child is gone.
TEST(VornctlCliTest, InterruptCancelsStreams) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  d.write_file("tail.log", "one\ntwo\nthree\n");  // under /tmp/, where log_tail may read
  const struct {
    std::vector<std::string> args;
    std::string shown;
    bool reader_goes;  // instead of Ctrl-C, the reader of stdout goes away
  } cases[] = {
      {{"log_tail", "path=" + d.dir + "/tail.log", "lines=2"}, "two\nthree\n", false},
      {{"exec", "--", "sh", "-c", "echo started; exec sleep 60"}, "started\n", false},
      {{"log_tail", "path=" + d.dir + "/tail.log", "lines=2"}, "two\nthree\n", true},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"--socket", d.sock};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ctl_child ctl(args);
    ASSERT_TRUE(ctl.read_until(c.shown, 30000)) << ctl.r.out << ctl.r.err;
    EXPECT_EQ(count_children(d.pid), 1);
    if (c.reader_goes) {
      close(ctl.out_fd);
      ctl.out_fd = -1;
    } else {
      kill(ctl.pid, SIGINT);
    }
    ctl_result r = ctl.finish();
    EXPECT_EQ(r.status, 130) << c.args[0];
    EXPECT_EQ(r.out, c.shown);
    EXPECT_TRUE(has(r.err, "vornctl: cancelling job ")) << r.err;
    // The answer ended with the child reaped, so nothing is left to wait for.
    EXPECT_EQ(count_children(d.pid), 0) << c.args[0];
  }
}

// A capture streamed to stdout is one pcap stream: tcpdump reads it from a
// pipe, and when tcpdump has had its packets and goes, the capture is
// cancelled.
TEST(VornctlCliTest, PacketStreamPipesIntoTcpdump) {
  if (access("/usr/bin/tcpdump", X_OK) != 0) GTEST_SKIP() << "tcpdump is not installed";
  daemon_proc d;
  d.prepare();
  std::string bin = d.dir + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink(PCAPSTREAM_BIN, (bin + "/pcapstream").c_str()), 0);
  {
    scoped_env path("PATH", bin + ":/usr/bin:/bin");
    ASSERT_TRUE(d.start(VORND_BIN));
  }
  unique_fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(udp.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(udp.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin_port));
  ctl_child sh({"/bin/bash", "-c",
                std::string(VORNCTL_BIN) + " --socket " + d.sock + " pcap_stream iface=lo 'bpf=udp and dst port " +
                    port + "' | /usr/bin/tcpdump -nn -r - -c 3; echo \"status=${PIPESTATUS[*]}\""},
               true);
  for (uint64_t end = now_ms() + 60000; now_ms() < end && !sh.read_until("status=", 100);)
    sendto(udp.get(), "0123456789", 10, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ctl_result r = sh.finish();
  EXPECT_TRUE(has(r.out, "status=130 0\n")) << r.out << r.err;
  EXPECT_EQ(occurrences(r.out, "127.0.0.1." + port + ": UDP, length 10\n"), 3u) << r.out;
  EXPECT_TRUE(has(r.err, "vornctl: cancelling job ")) << r.err;
  EXPECT_EQ(count_children(d.pid), 0);
}

// A tmux server of the test's own, with one 80x24 window running sh.
struct tmux_t {
  std::string sock;
  explicit tmux_t(const std::string &dir) : sock(dir + "/tmux.sock") {
    run({"new-session", "-d", "-x", "80", "-y", "24", "-s", "t", "env PS1='local$ ' /bin/sh"});
  }
  ~tmux_t() { run({"kill-server"}); }
  int run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock});
    std::string out;
    return run_capture(args, &out);
  }
  void type(const std::string &keys) const {
    run({"send-keys", "-t", "t", "-l", keys});
    run({"send-keys", "-t", "t", "Enter"});
  }
  std::string pane() const {
    std::string out;
    run_capture({"/usr/bin/tmux", "-S", sock, "capture-pane", "-p", "-J", "-t", "t"}, &out);
    return out;
  }
  // Waits until the pane shows part; the pane's text either way.
  std::string wait(const std::string &part, int ms = 30000) const {
    std::string text;
    for (uint64_t end = now_ms() + static_cast<uint64_t>(ms); now_ms() < end; usleep(50000))
      if ((text = pane()).find(part) != std::string::npos) break;
    return text;
  }
};

// A shell as ssh gives one: typed commands run, the window size follows
// the terminal, Ctrl-] detaches with the terminal restored, attach replays
// the output, and the shell's exit ends the session with its status.
TEST(VornctlShellTest, InteractiveSessionInTmux) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  tmux_t tm(d.dir);
  std::string ctl = std::string(VORNCTL_BIN) + " --socket " + d.sock;
  tm.type("stty -g > " + d.dir + "/stty.before; " + ctl + " shell; echo shell-rc=$?");
  std::string text = tm.wait("Ctrl-] detaches");
  size_t at = text.find("vornctl: shell ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string job = text.substr(at + 15, 16);

  tm.type("echo hi-$((6*7))");
  EXPECT_TRUE(has(tm.wait("\nhi-42"), "\nhi-42"));
  conn_t c(d.sock);
  tm.run({"resize-window", "-t", "t", "-x", "100", "-y", "30"});
  std::string list;
  for (uint64_t end = now_ms() + 30000; now_ms() < end; usleep(50000))
    if (has(list = c.ask(op_req("pty_list")), "\"rows\":30,\"cols\":100")) break;
  EXPECT_TRUE(has(list, "{\"job_id\":\"" + job + "\"")) << list;
  EXPECT_TRUE(has(list, "\"rows\":30,\"cols\":100,")) << list;

  tm.run({"send-keys", "-t", "t", "C-]"});
  text = tm.wait("shell-rc=0");
  EXPECT_TRUE(has(text, "vornctl: detached from shell " + job)) << text;
  tm.type("stty -g > " + d.dir + "/stty.after; echo saved");
  tm.wait("\nsaved");
  EXPECT_EQ(slurp(d.dir + "/stty.after"), slurp(d.dir + "/stty.before"));
  EXPECT_TRUE(has(c.ask(op_req("pty_list")), "\"exited\":false}"));

  tm.type("clear");
  for (uint64_t end = now_ms() + 30000; now_ms() < end && has(tm.pane(), "hi-42"); usleep(50000))
    tm.run({"clear-history", "-t", "t"});
  ASSERT_FALSE(has(tm.pane(), "hi-42"));
  tm.type(ctl + " attach " + job + "; echo attach-rc=$?");
  EXPECT_TRUE(has(tm.wait("\nhi-42"), "\nhi-42"));  // replayed from the shell's ring
  tm.type("exit 5");
  text = tm.wait("attach-rc=5");
  EXPECT_TRUE(has(text, "attach-rc=5")) << text;
  EXPECT_EQ(c.ask(op_req("pty_list")), ok("[]"));  // the ended shell was closed
  tm.type("stty -g > " + d.dir + "/stty.after; echo saved-again");
  tm.wait("\nsaved-again");
  EXPECT_EQ(slurp(d.dir + "/stty.after"), slurp(d.dir + "/stty.before"));
}

// The completion offers options, operation names and the argument keys of
// the operation being typed, from the vornctl on the command line.
TEST(VornctlCompletionTest, NamesAndKeys) {
  std::string script = __FILE__;
  script = script.substr(0, script.rfind('/')) + "/../dist/vornctl.bash-completion";
  const struct {
    std::vector<std::string> words;  // as bash splits the line (at "=" too)
    std::string offered;
  } cases[] = {
      {{"ex"}, "exec\nexec_detached\n"},
      {{"--js"}, "--json\n"},
      {{"sh"}, "shell\nshells\n"},
      {{"--socket", "/x", "exec", "m"}, "merge_stderr=\n"},
      {{"marrowick_run", "confirm", "=", "true", "p"}, "passes=\nprofile=\n"},
      {{"help", "pty_r"}, "pty_resize\n"},
      {{"read_file", "path", "=", script.substr(0, script.rfind('/') + 1) + "vornctl.bash-c"}, script + "\n"},
      {{"ping", ""}, ""},
  };
  for (const auto &c : cases) {
    std::string words = VORNCTL_BIN, line = VORNCTL_BIN;
    for (size_t i = 0; i < c.words.size(); i++) {
      words += " '" + c.words[i] + "'";
      bool joined = c.words[i] == "=" || (i > 0 && c.words[i - 1] == "=");
      line += (joined ? "" : " ") + c.words[i];
    }
    std::string out;
    int rc = run_capture({"/bin/bash", "-c",
                          "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                              std::to_string(c.words.size()) + "; COMP_LINE='" + line +
                              "'; COMP_POINT=${#COMP_LINE}; _vornctl; "
                              "[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\""},
                         &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, c.offered) << line;
  }
}

}  // namespace
