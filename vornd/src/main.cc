#include "main.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "config.h"
#include "conn.h"
#include "jobs.h"
#include "log.h"

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
const char *g_cfg_path = nullptr;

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
  exit(0);
}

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
  config_load(cfg_path);
  if (chdir("/") < 0) log_msg(LOG_WRN, "chdir(/): %s", strerror(errno));

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sig;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  g_cfg_path = cfg_path;

  auto cfg = config_current();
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
  if (bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    log_msg(LOG_ERR, "bind %s: %s", addr.sun_path, strerror(errno));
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

  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      log_msg(LOG_INF, "SIGHUP — reloading config");
      config_load(g_cfg_path);
    }
    struct pollfd pfd = {lfd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0) continue;
    int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno != EINTR && errno != EAGAIN) log_msg(LOG_WRN, "accept: %s", strerror(errno));
      continue;
    }
    pthread_t th;
    int err = pthread_create(&th, nullptr, conn_thread, reinterpret_cast<void *>(intptr_t{cfd}));
    if (err != 0) {
      log_msg(LOG_WRN, "pthread_create: %s", strerror(err));
      close(cfd);
    }
  }
  shutdown_and_exit(lfd, addr.sun_path);
}
