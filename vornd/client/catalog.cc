/*
 * Holds vornctl's catalogue of daemon operations as one static array that ends with a row whose
 * name is null, and finds a row by name. Each row carries the name, a streaming flag, the argument
 * list that kv.cc reads to type key=value words, the help summary and the view that renders the
 * reply. The catalogue test walks this array alongside the daemon's own table. It fails unless
 * names and streaming flags match row for row and no row is left over, so rows must keep the
 * daemon's order.
 */
#include "catalog.h"

#include <string.h>

#include "views.h"

// A streaming flag of 1 marks the operations the daemon answers with a series of event frames. In
// an argument list, a "!" marks a required key and a ":int", ":bool" or ":list" suffix gives its
// type, so "pid!:int" is a required integer and "path" is an optional string. The closing all-null
// row is the sentinel where vc_op_find and the catalogue test stop, so a row placed after it is
// never reached.
const vc_opdef_t g_vc_ops[] = {
    {"ping", 0, "", "check that the daemon answers", &vc_view_generic},
    {"info", 0, "", "daemon version, kernel, euid and pid", &vc_view_generic},
    {"meminfo", 0, "", "memory totals", &vc_view_bytes},
    {"services_check", 0, "", "whether SMB, NFS and AFP run", &vc_view_generic},
    {"iostat_stream", 1, "", "disk statistics every second (iostat)", &vc_view_iostat},
    {"marrowick_run", 1, "confirm!:bool passes:int profile mode mem extended:bool",
     "run the memory tester (profile quick|standard|thorough, mode full)", &vc_view_marrowick},
    {"marrowick_kill", 0, "", "stop every running memory tester", &vc_view_generic},
    {"fio_run", 1, "target_dir! test size direct:int runtime:int rw bs iodepth:int",
     "disk benchmark (test seq1m|rnd4k|full|custom)", &vc_view_fio},
    {"zpool_iostat_stream", 1, "pool", "pool and vdev statistics every second", &vc_view_zpool},
    {"zpool_list", 0, "", "imported pools", &vc_view_generic},
    {"procs_list", 0, "", "processes with command line and resident memory", &vc_view_generic},
    {"procs_kill", 0, "name! signal:int", "signal every process of an allowlisted name", &vc_view_generic},
    {"read_file", 0, "path! max_bytes:int", "print an allowlisted file", &vc_view_text},
    {"read_dir", 0, "path!", "list an allowlisted directory", &vc_view_generic},
    {"dmesg", 0, "max_bytes:int", "the kernel log", &vc_view_text},
    {"smart_get", 0, "device! type", "a disk's SMART report (device /dev/sdX, type: smartctl -d)", &vc_view_text},
    {"smart_scan", 0, "device! tool log type", "extended SMART report (log farm|devstat, tool seachest)",
     &vc_view_text},
    {"dmidecode", 0, "type", "hardware inventory (type: a DMI type number)", &vc_view_text},
    {"sysinfo", 0, "", "uname and /proc/cpuinfo", &vc_view_generic},
    {"dump_logs", 1, "output_dir", "archive the system logs", &vc_view_generic},
    {"exec", 1, "cmd! argv:list merge_stderr:bool",
     "run an allowlisted program (or: exec -- CMD ARGS...), with its exit status", &vc_view_exec},
    {"pty", 1, "cmd argv:list shell_env rows:int cols:int", "open a shell (see: vornctl shell)",
     &vc_view_generic},
    {"pty_attach", 1, "job_id! since:int", "follow a shell (see: vornctl attach)", &vc_view_generic},
    {"pty_list", 0, "", "open shells", &vc_view_generic},
    {"pty_input", 0, "job_id! b64!", "type base64 bytes into a shell", &vc_view_generic},
    {"pty_resize", 0, "job_id! rows:int cols:int", "resize a shell's terminal", &vc_view_generic},
    {"pty_close", 0, "job_id!", "end a shell", &vc_view_generic},
    {"bin_check", 0, "names!:list", "where each tool is found", &vc_view_generic},
    {"mounts", 0, "", "mounted file systems", &vc_view_generic},
    {"write_file", 0, "path! data! mode:int append:bool", "write an allowlisted file", &vc_view_generic},
    {"exec_detached", 0, "cmd! argv:list log_path! cwd", "start a program detached, output to log_path",
     &vc_view_generic},
    {"config_get", 0, "", "the configuration", &vc_view_generic},
    {"config_apply", 0, "level ops exec pty read_file write_file fio_targets procs_kill",
     "set the level (dev|safe|locked) or allowlists (comma lists, ALL, NONE)", &vc_view_generic},
    {"proc_signal", 0, "pid!:int signal", "send TERM, KILL, INT, HUP, STOP, CONT, USR1 or USR2", &vc_view_generic},
    {"proc_renice", 0, "pid!:int nice:int", "set a process's nice value", &vc_view_generic},
    {"cpufreq_set", 0, "governor turbo:int", "CPU governor and turbo (1 on, 0 off)", &vc_view_generic},
    {"drop_caches", 0, "level:int", "drop page cache (1), slab (2) or both (3)", &vc_view_generic},
    {"proc_openfiles", 0, "pid!:int", "a process's open files", &vc_view_generic},
    {"proc_detail", 0, "pid!:int", "state, memory, threads and I/O of a process", &vc_view_generic},
    {"cpu_limit", 0, "pid!:int percent:int", "cap a process's CPU share (0 releases)", &vc_view_generic},
    {"log_tail", 1, "path! lines:int", "the last lines of a log, then every new one", &vc_view_lines},
    {nullptr, 0, nullptr, nullptr, nullptr},
};

// Scans linearly up to the sentinel with strcmp, so name must not be null. The first row with an
// equal name wins, and an unknown name gives nullptr.
const vc_opdef_t *vc_op_find(const char *name) {
  for (const vc_opdef_t *op = g_vc_ops; op->name; op++)
    if (!strcmp(op->name, name)) return op;
  return nullptr;
}
