#include "main.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "config.h"
#include "conn.h"
#include "exec.h"
#include "jobs.h"
#include "log.h"
#include "util.h"

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
const char *g_cfg_path = nullptr;
static char g_cfg_path_buf[256];

static void on_sig(int sig) {
  if (sig == SIGHUP) g_reload = 1;
  else g_stop = 1;
}

static void shutdown_and_exit(int lfd, const char *bound_path) {
  close(lfd);
  unlink(bound_path);
  jobs_kill_all_nonpty();
  jobs_kill_all_ptys();
  log_msg(LOG_INF, "shutdown");
  // Connection threads may still be blocked in a write or waiting on a
  // job's condition variable: end without running the destructors of the
  // shared state they use.
  fflush(nullptr);
  _exit(0);
}

// Lets the daemon hold as many descriptors as its hard limit allows.
static void raise_fd_limit(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) < 0) log_msg(LOG_WRN, "setrlimit(RLIMIT_NOFILE): %s", strerror(errno));
}

// At most one line a second for a repeating condition; the lines held back
// are counted and the count goes out with the next line.
struct log_limit_t {
  uint64_t last_ms;
  unsigned held;
};

// True when a line may go out now, with *held the lines held back since the
// last one; false when this one is held back.
static bool log_limit_pass(log_limit_t *l, unsigned *held) {
  uint64_t now = now_ms();
  if (l->last_ms && now - l->last_ms < 1000) {
    l->held++;
    return false;
  }
  *held = l->held;
  l->held = 0;
  l->last_ms = now;
  return true;
}

static void log_accept_failure(log_limit_t *l, int err) {
  unsigned held;
  if (!log_limit_pass(l, &held)) return;
  if (held) log_msg(LOG_WRN, "accept: %s (%u more since the last report)", strerror(err), held);
  else log_msg(LOG_WRN, "accept: %s", strerror(err));
}

static void sleep_ms(int ms) { poll(nullptr, 0, ms); }

static void set_group(const char *path, const char *group) {
  char buf[4096];
  struct group gr, *res = nullptr;
  if (getgrnam_r(group, &gr, buf, sizeof buf, &res) != 0 || !res) {
    log_msg(LOG_WRN, "group %s not found — socket left with default group", group);
    return;
  }
  if (chown(path, static_cast<uid_t>(-1), res->gr_gid) < 0)
    log_msg(LOG_WRN, "chown group %s: %s", group, strerror(errno));
}

int main(int argc, char **argv) {
  const char *cfg_path = nullptr;
  int level = LOG_INF;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-c")) {
      if (i + 1 < argc) cfg_path = argv[++i];
    } else if (!strcmp(argv[i], "-v")) {
      level = LOG_DBG;
    } else if (!strcmp(argv[i], "--version")) {
      printf("vornd " VORND_VERSION "\n");
      return 0;
    } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      printf("usage: vornd [-c config] [-v] [-f]\n");
      return 0;
    }
  }
  log_init("vornd", level);
  exec_keep_child_fd_limit();
  raise_fd_limit();
  // Reloads happen after the change to "/": they must read the same file.
  if (cfg_path) {
    config_abs_path(cfg_path, g_cfg_path_buf, sizeof g_cfg_path_buf);
    cfg_path = g_cfg_path_buf;
  }
  if (config_load(cfg_path) < 0) {
    log_msg(LOG_ERR, "configuration refused — not starting");
    return 1;
  }
  if (chdir("/") < 0) log_msg(LOG_WRN, "chdir(/): %s", strerror(errno));

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sig;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  auto cfg = config_current();
  if (!cfg_path && cfg->config_path[0]) {
    snprintf(g_cfg_path_buf, sizeof g_cfg_path_buf, "%s", cfg->config_path);
    cfg_path = g_cfg_path_buf;
  }
  g_cfg_path = cfg_path;

  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) {
    log_msg(LOG_ERR, "socket: %s", strerror(errno));
    return 1;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%.107s", cfg->socket_path);
  unlink(addr.sun_path);
  // The file is created owner-only and opened up to the configured mode
  // only afterwards, so no client connects before mode and group are set.
  mode_t old_mask = umask(0177);
  int bound = bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  int bind_err = errno;
  umask(old_mask);
  if (bound < 0) {
    log_msg(LOG_ERR, "bind %s: %s", addr.sun_path, strerror(bind_err));
    close(lfd);
    return 1;
  }
  if (listen(lfd, 32) < 0) {
    log_msg(LOG_ERR, "listen: %s", strerror(errno));
    close(lfd);
    return 1;
  }
  if (chmod(addr.sun_path, static_cast<mode_t>(cfg->socket_mode)) < 0)
    log_msg(LOG_WRN, "chmod %s: %s", addr.sun_path, strerror(errno));
  if (cfg->socket_group[0]) set_group(addr.sun_path, cfg->socket_group);
  log_msg(LOG_INF, "listening on %s (mode 0%o group %s)", addr.sun_path,
          static_cast<unsigned>(cfg->socket_mode), cfg->socket_group);
  cfg.reset();

  log_limit_t accept_limit = {}, full_limit = {};
  bool at_limit = false;
  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      log_msg(LOG_INF, "SIGHUP — reloading config");
      config_reload(g_cfg_path);
    }
    // At the limit, further clients wait in the backlog until one ends.
    if (conn_active() >= CONN_MAX) {
      unsigned held;
      if (!at_limit && log_limit_pass(&full_limit, &held))
        log_msg(LOG_WRN, "%d connections open — new ones wait", CONN_MAX);
      at_limit = true;
      sleep_ms(100);
      continue;
    }
    at_limit = false;
    struct pollfd pfd = {lfd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0) continue;
    int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Out of descriptors (or memory) the listener stays readable: pause
      // instead of spinning until something is freed.
      log_accept_failure(&accept_limit, errno);
      sleep_ms(100);
      continue;
    }
    conn_start(cfd);
  }
  shutdown_and_exit(lfd, addr.sun_path);
}
