/*
 * Answers quick one-reply requests from uname, the process's own ids and /proc, building each
 * answer as a JSON object sent with reply_ok or reply_err. meminfo_parse turns /proc/meminfo text
 * into byte totals for op_meminfo. proc_running walks /proc and reads each process's name with
 * read_proc_comm, which op_services_check uses to report three services.
 */
#include "ops_basic.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "main.h"
#include "util.h"

int op_ping(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  return reply_ok(fd, req_id, "{\"pong\":true}");
}

int op_info(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  struct utsname u;
  // On failure the zeroed struct makes machine, release and sysname empty strings instead of
  // undefined bytes.
  if (uname(&u) < 0) memset(&u, 0, sizeof u);
  sb_guard g;
  sb_appendz(&g, "{");
  sb_kv_str(&g, "version", VORND_VERSION, 1);
  sb_kv_str(&g, "machine", u.machine, 1);
  sb_kv_str(&g, "release", u.release, 1);
  sb_kv_str(&g, "sysname", u.sysname, 1);
  sb_kv_int(&g, "euid", static_cast<long long>(geteuid()), 1);
  sb_kv_int(&g, "pid", static_cast<long long>(getpid()), 0);
  sb_appendz(&g, "}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

void meminfo_parse(const char *text, meminfo_t *out) {
  *out = meminfo_t{};
  for (const char *line = text; line && *line;) {
    long long v;
    // /proc/meminfo values are in kB, hence the * 1024, so "MemTotal: 16 kB" gives 16384. Lines
    // matching none of the four keys are skipped, and a key repeated later overwrites the earlier
    // value.
    if (sscanf(line, "MemTotal: %lld", &v) == 1) out->mem_total = v * 1024;
    else if (sscanf(line, "MemAvailable: %lld", &v) == 1) out->mem_available = v * 1024;
    else if (sscanf(line, "MemFree: %lld", &v) == 1) out->mem_free = v * 1024;
    else if (sscanf(line, "SwapTotal: %lld", &v) == 1) out->swap_total = v * 1024;
    // A last line without a newline ends the loop because line becomes null.
    line = strchr(line, '\n');
    if (line) line++;
  }
}

int op_meminfo(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  sb_guard text;
  if (read_file_all("/proc/meminfo", &text, 65536) < 0)
    return reply_err(fd, req_id, "EIO", "cannot read /proc/meminfo");
  meminfo_t m;
  meminfo_parse(sb_str(&text.sb), &m);
  sb_guard g;
  sb_appendz(&g, "{");
  sb_kv_int(&g, "mem_total", m.mem_total, 1);
  sb_kv_int(&g, "mem_available", m.mem_available, 1);
  sb_kv_int(&g, "mem_free", m.mem_free, 1);
  sb_kv_int(&g, "swap_total", m.swap_total, 0);
  sb_appendz(&g, "}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

int read_proc_comm(int pid, char *out, size_t cap) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  char buf[64];
  // At most 63 bytes are read so buf[n] always has room for the terminator; a longer name is cut,
  // and only one trailing newline is removed.
  size_t n = fread(buf, 1, 63, f);
  fclose(f);
  if (n == 0) return -1;
  buf[n] = 0;
  if (buf[n - 1] == '\n') buf[n - 1] = 0;
  snprintf(out, cap, "%s", buf);
  return 0;
}

bool proc_running(const char *const *names) {
  DIR *d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (!found) {
    struct dirent *e = readdir(d);
    if (!e) break;
    // Only numeric entries are processes; one that exits before its comm is read is skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int pid = atoi(e->d_name);
    char comm[64];
    if (pid <= 0 || read_proc_comm(pid, comm, sizeof comm) < 0) continue;
    // Stops at the first match, both here and in the outer loop.
    for (const char *const *n = names; *n && !found; n++) found = strcmp(comm, *n) == 0;
  }
  closedir(d);
  return found;
}

// Walks /proc three times, once per service group; the fixed text plus three true/false words fits
// in the 256 bytes of result.
int op_services_check(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  static const char *const smb[] = {"smbd", nullptr};
  static const char *const nfs[] = {"nfsd", "rpc.nfsd", "rpc.mountd", nullptr};
  static const char *const afp[] = {"afpd", "cnid_metad", nullptr};
  char result[256];
  snprintf(result, sizeof result,
           "{\"services\":[{\"key\":\"smb\",\"label\":\"SMB / Samba\",\"running\":%s},"
           "{\"key\":\"nfs\",\"label\":\"NFS\",\"running\":%s},"
           "{\"key\":\"afp\",\"label\":\"AFP\",\"running\":%s}]}",
           proc_running(smb) ? "true" : "false", proc_running(nfs) ? "true" : "false",
           proc_running(afp) ? "true" : "false");
  return reply_ok(fd, req_id, result);
}
