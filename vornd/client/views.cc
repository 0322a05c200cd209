/*
 * Renders daemon answers. vc_render_frame sorts each decoded frame and passes "ok" results,
 * "chunk" data and "done" events to one vc_view_t's three callbacks, while it handles error
 * replies, "error" events and "log" events itself. Callbacks share the caller's vc_render_t for
 * the length of one answer. bar_shown tracks a progress bar on err's last line, and output that
 * could land on that line first removes the bar through vc_bar_clear. samples, last_pass,
 * tests_total and rows carry state from chunk to chunk. A frame that ends the answer yields an
 * exit status, and any other frame yields -1.
 */
#include "views.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "util.h"

void vc_bar_clear(vc_render_t *r) {
  if (!r->bar_shown) return;
  // "\r\033[K" moves to column 0 and erases the line. With no bar shown the function returns at
  // once, so callers can call it before any output.
  fputs("\r\033[K", r->err);
  fflush(r->err);
  r->bar_shown = false;
}

// Draws "label [#####.....] 42.0% detail" over the terminal's last line.
static void bar_draw(vc_render_t *r, const std::string &label, double pct, const std::string &detail) {
  // Nothing is drawn unless err is a terminal, and bar_shown then stays false.
  if (!r->bar_tty) return;
  if (pct < 0) pct = 0;
  if (pct > 100) pct = 100;
  char bar[31];
  // With 30 cells, 42.0% gives fill 12 (12.6 truncated): 12 '#' followed by 18 '.'.
  int fill = static_cast<int>(pct * 30 / 100);
  for (int i = 0; i < 30; i++) bar[i] = i < fill ? '#' : '.';
  bar[30] = 0;
  fprintf(r->err, "\r\033[K%s [%s] %5.1f%% %s", label.c_str(), bar, pct, detail.c_str());
  fflush(r->err);
  r->bar_shown = true;
}

void vc_print_error(vc_render_t *r, const std::string &code, const std::string &msg) {
  vc_bar_clear(r);
  // An empty code prints as "ERR".
  fprintf(r->err, "vornctl: %s: %s\n", code.empty() ? "ERR" : code.c_str(), msg.c_str());
  fflush(r->err);
}

static std::string fmt(const char *f, double v) {
  char buf[64];
  // Formats one double; output past 63 characters is cut off.
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Exit status of a program's "done": its own code, 130 after Ctrl-C when
// a signal ended it, VC_EXIT_SIGNALLED for any other signal.
static int program_status(vc_render_t *r, int exit_code) {
  // Masked to a shell status, so 256 gives 0.
  if (exit_code >= 0) return exit_code & 0xFF;
  return r->interrupted ? VC_EXIT_INTERRUPTED : VC_EXIT_SIGNALLED;
}

static int pretty_result(vc_render_t *r, const jv_t &result) {
  vc_bar_clear(r);
  jv_pretty(r->out, result);
  return VC_EXIT_OK;
}

static void compact_chunk(vc_render_t *r, const jv_t &data) {
  vc_bar_clear(r);
  fprintf(r->out, "%s\n", data.kind == jv_t::JV_STR ? data.text.c_str() : jv_compact(data).c_str());
}

// A null result prints nothing, and after Ctrl-C the status is 130 even though the job finished.
static int done_result(vc_render_t *r, int, const jv_t &result) {
  if (result.kind != jv_t::JV_NULL) pretty_result(r, result);
  return r->interrupted ? VC_EXIT_INTERRUPTED : VC_EXIT_OK;
}

const vc_view_t vc_view_generic = {pretty_result, compact_chunk, done_result};

static int bytes_result(vc_render_t *r, const jv_t &result) {
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < result.items.size(); i++)
    rows.push_back({result.keys[i] + ":", human_bytes(result.items[i].num()), "(" + result.items[i].str() + ")"});
  print_columns(r->out, rows, 0);
  return VC_EXIT_OK;
}

const vc_view_t vc_view_bytes = {bytes_result, compact_chunk, done_result};

static int text_result(vc_render_t *r, const jv_t &result) {
  // "data" is preferred over "text"; the text is written as-is with no newline, and a non-string
  // falls back to pretty printing.
  const jv_t &t = result.has("data") ? result["data"] : result["text"];
  if (t.kind != jv_t::JV_STR) return pretty_result(r, result);
  fwrite(t.text.data(), 1, t.text.size(), r->out);
  return VC_EXIT_OK;
}

const vc_view_t vc_view_text = {text_result, compact_chunk, done_result};

static void exec_chunk(vc_render_t *r, const jv_t &data) {
  // Only "line" chunks are shown. stream 2 goes to err and anything else to out, with a flush per
  // line so the two streams appear in arrival order.
  if (data["type"].str() != "line") return;
  FILE *f = data["stream"].int_or(1) == 2 ? r->err : r->out;
  fprintf(f, "%s\n", data["text"].text.c_str());
  fflush(f);
}

static int exec_done(vc_render_t *r, int exit_code, const jv_t &) { return program_status(r, exit_code); }

const vc_view_t vc_view_exec = {pretty_result, exec_chunk, exec_done};

static void lines_chunk(vc_render_t *r, const jv_t &data) {
  fprintf(r->out, "%s\n", data["line"].text.c_str());
  fflush(r->out);
}

const vc_view_t vc_view_lines = {pretty_result, lines_chunk, done_result};

// One table per sample: a header, then a row per device from columns of
// the sample's disk entries.
static void sample_table(vc_render_t *r, const jv_t &disks, const std::vector<const char *> &keys,
                         const std::vector<std::string> &header, bool indent_level) {
  // The header is the first row, so print_columns aligns it with the data.
  std::vector<std::vector<std::string>> rows{header};
  for (size_t i = 0; i < disks.items.size(); i++) {
    const jv_t &d = disks.items[i];
    std::string name = disks.keys[i];
    // Nesting shows as indent: level 2 puts four spaces before the name.
    if (indent_level) name = std::string(static_cast<size_t>(2 * d["level"].int_or(0)), ' ') + name;
    rows.push_back({name, d["dev_class"].str()});
    for (const char *k : keys) rows.back().push_back(fmt("%.2f", d[k].num()));
  }
  // Puts a blank line between successive sample tables, never before the first.
  if (r->samples++ > 0) fputc('\n', r->out);
  print_columns(r->out, rows, 0);
  fflush(r->out);
}

static void iostat_chunk(vc_render_t *r, const jv_t &data) {
  sample_table(r, data["disks"], {"read_iops", "write_iops", "read_kb", "write_kb", "await", "util"},
               {"DEVICE", "CLASS", "R/S", "W/S", "RKB/S", "WKB/S", "AWAIT", "%UTIL"}, false);
}

const vc_view_t vc_view_iostat = {pretty_result, iostat_chunk, done_result};

static void zpool_chunk(vc_render_t *r, const jv_t &data) {
  sample_table(r, data["disks"], {"read_iops", "write_iops", "read_kb", "write_kb"},
               {"NAME", "CLASS", "R/S", "W/S", "RKB/S", "WKB/S"}, true);
}

const vc_view_t vc_view_zpool = {pretty_result, zpool_chunk, done_result};

// fio: test starts and messages on stderr, a bar per test on a terminal,
// and at the end one summary row per test and direction from fio's report.
static std::string latency(double ns) {
  // 1500000 gives "1.50 ms", 2500 gives "2.5 us", and zero or less gives "-".
  if (ns <= 0) return "-";
  if (ns >= 1e6) return fmt("%.2f ms", ns / 1e6);
  if (ns >= 1e3) return fmt("%.1f us", ns / 1e3);
  return fmt("%.0f ns", ns);
}

static void fio_report(vc_render_t *r, const std::string &test, const jv_t &report) {
  for (const jv_t &job : report["jobs"].items) {
    for (const char *dir : {"read", "write"}) {
      const jv_t &side = job[dir];
      // A direction with no bytes and no IOPS is skipped, so a read-only test gets only a read
      // row.
      if (side["io_bytes"].num() <= 0 && side["iops"].num() <= 0) continue;
      // The mean of lat_ns is used, with the mean of clat_ns as the fallback.
      double lat = side["lat_ns"]["mean"].num(side["clat_ns"]["mean"].num());
      // bw is taken as KiB/s. Rows pile up in r->rows until fio_done prints them.
      r->rows.push_back({test, dir, human_bytes(side["bw"].num() * 1024) + "/s", fmt("%.0f", side["iops"].num()),
                         latency(lat)});
    }
  }
}

static void fio_chunk(vc_render_t *r, const jv_t &data) {
  std::string type = data["type"].str();
  // index counts from 0, so it is shown as idx + 1.
  long long idx = data["index"].int_or(0);
  if (type == "start") {
    r->tests_total = static_cast<int>(data["total"].int_or(0));
    vc_bar_clear(r);
    fprintf(r->err, "fio: %d test%s in %s\n", r->tests_total, r->tests_total == 1 ? "" : "s",
            data["work_dir"].str().c_str());
  } else if (type == "test_start") {
    vc_bar_clear(r);
    fprintf(r->err, "[%lld/%d] %s: %s, block size %s, size %s\n", idx + 1, r->tests_total,
            data["name"].str().c_str(), data["rw"].str().c_str(), data["bs"].str().c_str(),
            data["size"].str().c_str());
  } else if (type == "progress") {
    bar_draw(r, fmt("test %.0f", static_cast<double>(idx + 1)) + "/" + std::to_string(r->tests_total),
             data["pct"].num(), "");
  } else if (type == "log") {
    const std::string &line = data["line"].text;
    // fio's own status lines are always dropped, and other log lines are shown only when no bar is
    // drawn.
    bool status = line.find("% done") != std::string::npos || line.compare(0, 5, "Jobs:") == 0;
    if (!status && !r->bar_tty) fprintf(r->err, "fio: %s\n", line.c_str());
  } else if (type == "test_done") {
    const jv_t &raw = data["raw"];
    // The name comes from the first job's jobname, with "test N" when that is empty.
    std::string test = raw["jobs"][size_t{0}]["jobname"].str();
    fio_report(r, test.empty() ? "test " + std::to_string(idx + 1) : test, raw);
  }
  fflush(r->err);
}

static int fio_done(vc_render_t *r, int exit_code, const jv_t &) {
  vc_bar_clear(r);
  if (!r->rows.empty()) {
    // The header is added only when a test reported a row, and nothing is printed otherwise.
    r->rows.insert(r->rows.begin(), {"TEST", "RW", "BANDWIDTH", "IOPS", "LATENCY"});
    print_columns(r->out, r->rows, 0);
  }
  return program_status(r, exit_code);
}

const vc_view_t vc_view_fio = {pretty_result, fio_chunk, fio_done};

// marrowick: the start line, a line per pass, every fault and kernel
// warning as it comes, a bar on a terminal, and the verdict at the end.
static std::string hms(double s) {
  // Rounds to the nearest second: 3725.6 gives 3726, shown as "01:02:06".
  long t = static_cast<long>(s + 0.5);
  char buf[32];
  snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  return buf;
}

static std::string passes(const jv_t &ev) {
  long long total = ev["total_passes"].int_or(0);
  // Pass 3 of 10 gives "pass 3/10".
  std::string s = "pass " + std::to_string(ev["pass"].int_or(0));
  // A run without a pass limit reports the largest 64-bit value.
  if (total > 0 && total < 1000000) s += "/" + std::to_string(total);
  return s;
}

static void marrowick_chunk(vc_render_t *r, const jv_t &ev) {
  std::string kind = ev["event"].str();
  if (kind == "start") {
    vc_bar_clear(r);
    fprintf(r->out, "%s %s: %s mode, %s profile, %s of memory, seed %s\n", ev["name"].str().c_str(),
            ev["version"].str().c_str(), ev["mode"].str().c_str(), ev["profile"].str().c_str(),
            human_bytes(ev["mem_total"].num()).c_str(), ev["seed"].str().c_str());
  } else if (kind == "phase") {
    // A line is printed only when the pass number changes; last_pass starts at -1, so the first
    // phase always prints.
    if (ev["pass"].int_or(0) != r->last_pass) {
      r->last_pass = static_cast<long>(ev["pass"].int_or(0));
      vc_bar_clear(r);
      fprintf(r->out, "%s\n", passes(ev).c_str());
    }
  } else if (kind == "progress") {
    bar_draw(r, passes(ev), ev["pct"].num(),
             ev["algo"].str() + "  hard " + ev["hard"].str() + "  transient " + ev["trans"].str() + "  " +
                 hms(ev["elapsed"].num()) + (ev["paused"].is_true() ? "  paused" : ""));
  } else if (kind == "fault") {
    vc_bar_clear(r);
    fprintf(r->out, "FAULT %s: vaddr %s paddr %s test %s pass %s expected %s actual %s (%s bits, seen %s)%s%s\n",
            ev["class"].str().c_str(), ev["vaddr"].str().c_str(), ev["paddr"].str().c_str(),
            ev["test"].str().c_str(), ev["pass"].str().c_str(), ev["expected"].str().c_str(),
            ev["actual"].str().c_str(), ev["bits"].str().c_str(), ev["count"].str().c_str(),
            ev["dimm"].str().empty() ? "" : " dimm ", ev["dimm"].str().c_str());
  } else if (kind == "klog") {
    // Info-level kernel messages are skipped.
    if (ev["level"].str() == "info") return;
    vc_bar_clear(r);
    fprintf(r->out, "kernel %s: %s\n", ev["level"].str().c_str(), ev["text"].str().c_str());
  } else if (kind == "log") {
    vc_bar_clear(r);
    fprintf(r->out, "%s\n", ev["msg"].str().c_str());
  } else if (kind == "summary") {
    vc_bar_clear(r);
    fprintf(r->out, "verdict: %s\n", ev["verdict"].str().c_str());
    fprintf(r->out, "faults: %s hard, %s transient%s\n", ev["hard"].str().c_str(), ev["transient"].str().c_str(),
            ev["addressing_suspect"].is_true() ? " (addressing suspect)" : "");
    fprintf(r->out, "tested: %s in %s, %s\n", human_bytes(ev["covered_total"].num()).c_str(),
            hms(ev["duration"].num()).c_str(), ev["end_reason"].str().c_str());
  }
  fflush(r->out);
}

// exec_done makes the tester's own exit code vornctl's status.
const vc_view_t vc_view_marrowick = {pretty_result, marrowick_chunk, exec_done};

// iperf3: its text lines as exec shows them; its JSON report (-J) as the
// rates of the whole test.
static std::string rate(double bits_per_second) {
  // 2.5e9 gives "2.50 Gbit/s", and 9.4e8 gives "940.00 Mbit/s".
  if (bits_per_second >= 1e9) return fmt("%.2f Gbit/s", bits_per_second / 1e9);
  return fmt("%.2f Mbit/s", bits_per_second / 1e6);
}

static void iperf3_chunk(vc_render_t *r, const jv_t &data) {
  if (data["type"].str() == "line") return exec_chunk(r, data);
  const jv_t &end = data["end"];
  // A non-line chunk without an "end" object is printed compactly.
  if (end.kind != jv_t::JV_OBJ) return compact_chunk(r, data);
  if (data["error"].kind == jv_t::JV_STR) fprintf(r->err, "iperf3: %s\n", data["error"].text.c_str());
  const jv_t &sent = end["sum_sent"], &received = end["sum_received"], &udp = end["sum"];
  if (sent.kind == jv_t::JV_OBJ)
    fprintf(r->out, "sent:     %s (%s, %s retransmits)\n", rate(sent["bits_per_second"].num()).c_str(),
            human_bytes(sent["bytes"].num()).c_str(), sent["retransmits"].str().c_str());
  if (received.kind == jv_t::JV_OBJ)
    fprintf(r->out, "received: %s (%s)\n", rate(received["bits_per_second"].num()).c_str(),
            human_bytes(received["bytes"].num()).c_str());
  // The UDP line is printed only when there is no sum_sent.
  if (sent.kind != jv_t::JV_OBJ && udp.kind == jv_t::JV_OBJ)
    fprintf(r->out, "udp:      %s, jitter %.3f ms, lost %s/%s (%.2f%%)\n", rate(udp["bits_per_second"].num()).c_str(),
            udp["jitter_ms"].num(), udp["lost_packets"].str().c_str(), udp["packets"].str().c_str(),
            udp["lost_percent"].num());
  fflush(r->out);
}

const vc_view_t vc_view_iperf3 = {pretty_result, iperf3_chunk, exec_done};

// Packet captures: base64 on the wire, raw pcap bytes for the reader.
std::string vc_b64_bytes(const std::string &b64) {
  // Every 4 characters decode to at most 3 bytes, and 3 more bytes of room cover input whose
  // length is not a multiple of 4. A failed decode gives "".
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  ssize_t n = b64_decode(b64.data(), b64.size(), reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

static void pcap_chunk(vc_render_t *r, const jv_t &data) {
  std::string bytes = vc_b64_bytes(data["b64"].text);
  // No newline is added, so stdout carries a byte-exact pcap stream.
  fwrite(bytes.data(), 1, bytes.size(), r->out);
  fflush(r->out);
}

const vc_view_t vc_view_pcap_stream = {pretty_result, pcap_chunk, done_result};

// The capture goes to -o FILE, or to a standard output that is no
// terminal; the summary goes to stderr then, so stdout holds only the file.
static int capture_result(vc_render_t *r, const jv_t &result) {
  std::string bytes = vc_b64_bytes(result["pcap_b64"].text);
  // With -o the file is opened for writing with close-on-exec; without it, output goes to stdout
  // only when stdout is no terminal, and otherwise only the summary is printed.
  FILE *f = r->out_path ? fopen(r->out_path, "wbe") : !isatty(fileno(r->out)) ? r->out : nullptr;
  if (r->out_path && !f) {
    vc_print_error(r, "EIO", std::string("cannot write ") + r->out_path + ": " + strerror(errno));
    return VC_EXIT_USAGE;
  }
  if (f) fwrite(bytes.data(), 1, bytes.size(), f);
  bool failed = f && (fflush(f) != 0 || ferror(f));
  // Closes only a file it opened, never r->out.
  if (f && f != r->out && fclose(f) != 0) failed = true;
  if (failed) {
    vc_print_error(r, "EIO", std::string("cannot write ") + (r->out_path ? r->out_path : "the capture"));
    return VC_EXIT_USAGE;
  }
  fprintf(r->err, "%s packets, %s bytes from %s%s%s\n", result["packets"].str().c_str(),
          result["bytes"].str().c_str(), result["iface"].str().c_str(), f ? " written to " : " (-o FILE saves them)",
          f ? (r->out_path ? r->out_path : "stdout") : "");
  return VC_EXIT_OK;
}

const vc_view_t vc_view_pcap_capture = {capture_result, compact_chunk, done_result};

int vc_render_frame(vc_render_t *r, const vc_view_t *v, const jv_t &frame) {
  // Replies have no "event": an "ok" reply goes to the view, and anything else is an error with
  // status 1.
  if (!frame.has("event")) {
    if (frame["ok"].is_true()) {
      int status = v->result(r, frame["result"]);
      fflush(r->out);
      return status;
    }
    vc_print_error(r, frame["code"].str(), frame["error"].str());
    return VC_EXIT_DAEMON;
  }
  std::string ev = frame["event"].str();
  if (ev == "chunk") {
    v->chunk(r, frame["data"]);
    // -1 means more frames follow.
    return -1;
  }
  if (ev == "log") {
    // A log with stream 2 goes to err, and any other to out.
    FILE *f = frame["stream"].int_or(1) == 2 ? r->err : r->out;
    vc_bar_clear(r);
    fprintf(f, "%s\n", frame["msg"].str().c_str());
    fflush(f);
    return -1;
  }
  if (ev == "done") {
    // The done callback runs first, and exit_code counts as 0 when absent.
    int status = v->done(r, static_cast<int>(frame["exit_code"].int_or(0)), frame["result"]);
    vc_bar_clear(r);
    fflush(r->out);
    return status;
  }
  if (ev == "error") {
    vc_print_error(r, frame["code"].str(), frame["error"].str());
    return VC_EXIT_DAEMON;
  }
  // Unknown events are ignored, and reading goes on.
  return -1;
}
