#include "ops_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "client.h"
#include "util.h"

std::string op_req(const std::string &op, const std::string &args) {
  return vc_request("t", op.c_str(), "", args.empty() ? nullptr : args.c_str(), false);
}

std::vector<std::string> read_rest(conn_t &c) {
  std::vector<std::string> frames;
  for (;;) {
    std::string f = c.next();
    frames.push_back(f);
    if (f == "<closed>") return frames;
    vc_frame_t info;
    vc_classify(f.data(), f.size(), &info);
    if (vc_is_final(info.kind)) return frames;
  }
}

std::vector<std::string> stream_all(conn_t &c, const std::string &payload) {
  if (vc_send(c.fd, payload) < 0) return {"<send failed>"};
  return read_rest(c);
}

std::string json_str(const std::string &js, const std::string &key) {
  size_t p = js.find("\"" + key + "\":\"");
  if (p == std::string::npos) return "<none>";
  std::string out;
  for (size_t i = p + key.size() + 4; i < js.size() && js[i] != '"'; i++) {
    if (js[i] != '\\' || i + 1 >= js.size()) {
      out += js[i];
      continue;
    }
    char e = js[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        out += static_cast<char>(strtol(js.substr(i + 1, 4).c_str(), nullptr, 16));
        i += 4;
        break;
      default: out += e;
    }
  }
  return out;
}

long long json_num(const std::string &js, const std::string &key) {
  size_t p = js.find("\"" + key + "\":");
  if (p == std::string::npos) return -999999;
  return strtoll(js.c_str() + p + key.size() + 3, nullptr, 10);
}

std::string pty_output(const std::vector<std::string> &frames) {
  std::string out;
  for (const std::string &f : frames) {
    if (!has(f, "\"type\":\"out\"")) continue;
    std::string b64 = json_str(f, "b64");
    std::vector<unsigned char> buf(b64.size());
    ssize_t n = b64_decode(b64.data(), b64.size(), buf.data(), buf.size());
    if (n > 0) out.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
  }
  return out;
}

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

std::string write_tool(const std::string &dir, const std::string &name, const std::string &text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
  return path;
}

scoped_env::scoped_env(const char *n, const std::string &value) : name(n) {
  const char *v = getenv(n);
  had = v != nullptr;
  if (v) old = v;
  setenv(n, value.c_str(), 1);
}

scoped_env::~scoped_env() {
  if (had) setenv(name.c_str(), old.c_str(), 1);
  else unsetenv(name.c_str());
}

bool start_in_pid_namespace(daemon_proc &d, const char *bin) {
  // When the wrapper dies (the fixture kills it), the daemon gets SIGTERM,
  // ends its children and exits; the namespace goes with it.
  std::string wrapper = write_tool(
      d.dir, "in-pid-ns",
      std::string("#!/bin/sh\nexec unshare --pid --fork --mount-proc --kill-child=SIGTERM ") +
          bin + " \"$@\"\n");
  return d.start(wrapper.c_str());
}

bool pid_namespace_available() {
  std::string out;
  return run_capture({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}, &out) == 0;
}
