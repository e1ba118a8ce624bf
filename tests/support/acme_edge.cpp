#include "support/acme_edge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_edge.h"

namespace cv::test {
namespace {

constexpr const char* kWrapper = R"PY(#!/usr/bin/python3
# tls/caddy for the tests: runs Debian's Caddy 2.6.2 on the edge configuration.
import ctypes, json, os, signal, socket, subprocess, sys, threading

here = os.path.dirname(os.path.abspath(sys.argv[0]))
CADDY_PORT = 18744

def log(text):
    fd = os.open(os.path.join(here, "acme-edge.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.write(fd, (text + "\n").encode())
    os.close(fd)

with open(os.path.join(here, "acme-edge.json")) as f:
    settings = json.load(f)
config_path = sys.argv[sys.argv.index("--config") + 1]
with open(config_path) as f:
    config = json.load(f)
server = config["apps"]["http"]["servers"]["dashboard"]
server.pop("listener_wrappers", None)
server["listen"] = ["127.0.0.1:%d" % CADDY_PORT]
config["apps"]["http"]["https_port"] = CADDY_PORT
for policy in config["apps"]["tls"]["automation"]["policies"]:
    for issuer in policy["issuers"]:
        issuer.pop("profile", None)
        issuer["ca"] = settings["acme"]
        issuer["challenges"]["tls-alpn"]["alternate_port"] = CADDY_PORT
# Should 2.6.2 ever fall back to its own local authority for a host, it must not
# install that root into the machine's trust store (Caddy runs as root here).
config["apps"]["pki"] = {"certificate_authorities": {"local": {"install_trust": False}}}
own_config = os.path.join(here, "caddy-2.6.json")
with open(own_config, "w") as f:
    json.dump(config, f)

libc = ctypes.CDLL(None, use_errno=True)
def die_with_us():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
caddy = subprocess.Popen(["/usr/bin/caddy", "run", "--config", own_config],
                         stdin=subprocess.DEVNULL, preexec_fn=die_with_us)
log("start pid=%d ppid=%d caddy=%d" % (os.getpid(), os.getppid(), caddy.pid))

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 18743))
listener.listen(128)

def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def serve(conn):
    line = b""
    while not line.endswith(b"\r\n") and len(line) < 108:
        b = conn.recv(1)
        if not b:
            conn.close()
            return
        line += b
    log("proxy " + line[:-2].decode(errors="replace"))
    words = line.split()
    upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if len(words) == 6 and words[1] == b"TCP4":
        try:
            upstream.bind((words[2].decode(), 0))
        except OSError:
            pass
    try:
        upstream.connect(("127.0.0.1", CADDY_PORT))
    except OSError:
        conn.close()
        return
    t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
    t.start()
    pump(conn, upstream)
    t.join()
    conn.close()
    upstream.close()

def accept():
    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
sys.exit(caddy.wait())
)PY";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> log_lines(const std::string& data_dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(read_file(data_dir + "/tls/acme-edge.log"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

}  // namespace

std::unique_ptr<Pebble> Pebble::start() {
  std::unique_ptr<Pebble> p(new Pebble());
  const std::string& d = p->dir_.path();
  make_test_certificates(d, {"localhost", "127.0.0.1", "::1"});
  write_text(d + "/pebble.json",
             R"({"pebble":{"listenAddress":"127.0.0.1:14000","managementListenAddress":"127.0.0.1:15000",)"
             R"("certificate":")" + d + R"(/leaf.pem","privateKey":")" + d +
                 R"(/leaf.key","httpPort":5002,"tlsPort":5001,"ocspResponderURL":"",)"
                 R"("externalAccountBindingRequired":false}})");
  SpawnOptions o;
  o.argv = {"/usr/bin/pebble", "-config", d + "/pebble.json", "-dnsserver", "127.0.0.1:8053"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PEBBLE_VA_ALWAYS_VALID=1");
  env.push_back("PEBBLE_VA_NOSLEEP=1");
  env.push_back("PEBBLE_WFE_NONCEREJECT=0");
  o.env = env;
  o.out = StdioSpec::null();
  o.err = StdioSpec::null();
  auto child = spawn(o);
  if (!child) {
    ADD_FAILURE() << "pebble: " << child.error().joined() << " (is Debian's pebble installed?)";
    return nullptr;
  }
  p->child_ = std::move(*child);
  p->root_ = d + "/pebble-root.pem";
  p->bundle_ = d + "/bundle.pem";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    std::string cmd = "curl -sf --cacert '" + d + "/ca.pem' -o '" + p->root_ +
                      "' https://127.0.0.1:15000/roots/0 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) break;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "pebble did not serve within 15 s";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  write_text(p->bundle_, read_file(d + "/ca.pem") + read_file(p->root_));
  return p;
}

Pebble::~Pebble() {
  child_.kill(9);
  (void)child_.wait_blocking();
}

void install_acme_edge_wrapper(const std::string& data_dir) {
  ::mkdir((data_dir + "/tls").c_str(), 0700);
  write_text(data_dir + "/tls/acme-edge.json", std::string(R"({"acme":")") + kPebbleDirectory + "\"}");
  write_text(data_dir + "/tls/caddy", kWrapper);
  ::chmod((data_dir + "/tls/caddy").c_str(), 0700);
}

AcmeEdgePids acme_edge_pids(const std::string& data_dir) {
  AcmeEdgePids pids;
  auto starts = log_lines(data_dir, "start ");
  if (starts.empty()) return pids;
  std::istringstream in(starts.back());
  for (std::string word; in >> word;) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    pid_t v = static_cast<pid_t>(std::atol(word.c_str() + eq + 1));
    std::string key = word.substr(0, eq);
    if (key == "pid") pids.wrapper = v;
    if (key == "ppid") pids.worker = v;
    if (key == "caddy") pids.caddy = v;
  }
  return pids;
}

std::vector<std::string> acme_edge_proxy_lines(const std::string& data_dir) {
  std::vector<std::string> out;
  for (auto& l : log_lines(data_dir, "proxy ")) out.push_back(l.substr(6));
  return out;
}

}  // namespace cv::test
