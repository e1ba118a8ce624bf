/*
 * Supplies a Python program that takes the place of Caddy, and the helpers that install it, steer
 * it and read back what it did. Test and program communicate through two files in the data
 * directory's tls folder: fake-edge.json, written before the program starts, and fake-edge.log, to
 * which it appends. The pid helpers and the listening check are built on filtering that log by
 * line prefix. Certificates for its TLS mode are made with the openssl command.
 */
#include "support/fake_edge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "support/service_fixture.h"

namespace cv::test {
namespace {

// The program looks for its files beside its own path, so the helpers here find its log only when
// it is installed in the tls folder. It reads the behaviour file once, at start. Each log line is
// a single append, so threads do not mix their text. "listening" is logged after listen(), so
// connections are accepted from then on. The PROXY line is read one byte at a time, up to 108
// bytes, to leave the TLS handshake that follows it unread in the socket. After that, received
// data is echoed back. The port is fixed, so only one instance can listen at a time.
constexpr const char* kProgram = R"PY(#!/usr/bin/python3
# A stand-in for Caddy: records how it was started and every connection's PROXY line.
import json, os, socket, ssl, sys, threading

here = os.path.dirname(os.path.abspath(sys.argv[0]))

def log(text):
    fd = os.open(os.path.join(here, "fake-edge.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.write(fd, (text + "\n").encode())
    os.close(fd)

try:
    with open(os.path.join(here, "fake-edge.json")) as f:
        behaviour = json.load(f)
except FileNotFoundError:
    behaviour = {}

log("start pid=%d ppid=%d args=%s" % (os.getpid(), os.getppid(), " ".join(sys.argv[1:])))
if "exit" in behaviour:
    sys.exit(behaviour["exit"])

context = None
if "cert" in behaviour:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(behaviour["cert"], behaviour["key"])

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 18743))
server.listen(64)
log("listening pid=%d" % os.getpid())

def serve(conn, peer):
    try:
        line = b""
        while not line.endswith(b"\r\n") and len(line) < 108:
            b = conn.recv(1)
            if not b:
                break
            line += b
        if peer[0] != "127.0.0.1":
            log("untrusted-peer " + peer[0])
            return
        if not line.startswith(b"PROXY ") or not line.endswith(b"\r\n"):
            log("no-proxy-line " + repr(line))
            return
        log("proxy " + line[:-2].decode())
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except Exception as e:
                log("tls-failed " + str(e))
                return
        while True:
            data = conn.recv(4096)
            if not data:
                break
            conn.sendall(data)
    except OSError:
        pass
    finally:
        conn.close()

while True:
    c, peer = server.accept()
    threading.Thread(target=serve, args=(c, peer), daemon=True).start()
)PY";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  // ASSERT_EQ needs a function returning void and leaves only this one: after a failed command the
  // caller still carries on.
  ASSERT_EQ(rc, 0) << command;
}

// Replaces the whole behaviour, so a later call drops what an earlier one set. The mkdir result is
// ignored because the folder may already exist; data_dir itself must exist.
void write_behaviour(const std::string& data_dir, const std::string& json) {
  ::mkdir((data_dir + "/tls").c_str(), 0700);
  write_text(data_dir + "/tls/fake-edge.json", json);
}

// Reads a number from the newest start line, so after a restart it describes the latest process.
// Words are matched from their beginning: in "start pid=41 ppid=7 args=run" the field "pid" gives
// 41 and does not match "ppid=7". Gives -1 when there is no start line or no such field.
pid_t start_field(const std::string& data_dir, const std::string& field) {
  auto starts = fake_edge_lines(data_dir, "start ");
  if (starts.empty()) return -1;
  std::istringstream in(starts.back());
  std::string word;
  while (in >> word)
    if (word.rfind(field + "=", 0) == 0) return static_cast<pid_t>(std::stol(word.substr(field.size() + 1)));
  return -1;
}

}  // namespace

std::string fake_edge_program() { return kProgram; }

void install_fake_edge(const std::string& path) {
  write_text(path, kProgram);
  ::chmod(path.c_str(), 0700);
}

std::string make_fake_edge_archive(const std::string& path) {
  TempDir staging;
  install_fake_edge(staging.file("caddy"));
  // -C stores the entry as plain "caddy", without the staging path. The paths stand in single
  // quotes, so they must not contain one.
  run("tar -czf '" + path + "' -C '" + staging.path() + "' caddy");
  return sha256_hex(read_file(path));
}

void fake_edge_exits(const std::string& data_dir, int code) {
  write_behaviour(data_dir, "{\"exit\":" + std::to_string(code) + "}");
}

void fake_edge_serves_tls(const std::string& data_dir, const std::string& cert,
                          const std::string& key) {
  // The paths go into the JSON unescaped, so they must hold no quotes or backslashes.
  write_behaviour(data_dir, "{\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"}");
}

std::vector<std::string> fake_edge_log(const std::string& data_dir) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(data_dir + "/tls/fake-edge.log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> fake_edge_lines(const std::string& data_dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& line : fake_edge_log(data_dir))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

pid_t fake_edge_pid(const std::string& data_dir) { return start_field(data_dir, "pid"); }
pid_t fake_edge_parent(const std::string& data_dir) { return start_field(data_dir, "ppid"); }

bool fake_edge_listening(const std::string& data_dir, pid_t pid) {
  auto lines = fake_edge_lines(data_dir, "listening ");
  // Compares whole lines, so pid 12 is not taken for a logged pid 123.
  return std::find(lines.begin(), lines.end(), "listening pid=" + std::to_string(pid)) != lines.end();
}

bool process_gone_within(pid_t pid, int seconds) {
  if (pid <= 0) return false;  // no such record; and kill(-1, ...) means every process
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Signal 0 only probes. A failure other than ESRCH, such as EPERM, means the process still
    // exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie has ended; only its parent's wait is missing.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain spaces or ")", so the last ")" is sought;
    // the state letter is two characters after it, as in "41 (a) b) Z 7".
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
      return true;
    // Tested after the probes, so even a limit of 0 seconds gets one full check.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Leaves ca.pem, for clients to verify against, and leaf.pem with leaf.key, for the server. The
// names must not be empty, since the first becomes the leaf's common name.
void make_test_certificates(const std::string& dir, const std::vector<std::string>& names) {
  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = ::inet_pton(AF_INET, n.c_str(), buf) == 1 || ::inet_pton(AF_INET6, n.c_str(), buf) == 1;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on the chain.
    if (!san.empty()) san += ',';
    san += ip ? "IP:" : "DNS:";
    san += n;
  }
  // The alternative names are added at signing through -extfile, as the request made below does
  // not carry them.
  write_text(dir + "/leaf.ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=edge-test-ca -keyout '" + dir +
      "/ca.key' -out '" + dir + "/ca.pem'");
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + names.front() + " -keyout '" + dir +
      "/leaf.key' -out '" + dir + "/leaf.csr'");
  // Needs the outputs of both commands above: the CA's certificate and key, and the leaf's
  // request.
  run("openssl x509 -req -in '" + dir + "/leaf.csr' -CA '" + dir + "/ca.pem' -CAkey '" + dir +
      "/ca.key' -CAcreateserial -days 2 -extfile '" + dir + "/leaf.ext' -out '" + dir +
      "/leaf.pem'");
}

}  // namespace cv::test
