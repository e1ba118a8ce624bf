/*
 * Brings up a pebble certificate authority for edge tests, plants the Caddy wrapper under a data
 * directory and reads back what the edge logged there. Starting pebble means making certificates
 * and a configuration, spawning the process, then polling until its issuing root can be
 * downloaded. The readers parse plain files in the tls directory, so they have something to report
 * only after the wrapper has been installed and run.
 */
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

// The wrapper's source, shared with the edge benchmark (bench/edge_bench.sh).
constexpr const char* kWrapperSource = CORVANTIS_SOURCE_DIR "/tests/support/acme_edge_wrapper.py";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The rfind with position 0 matches the prefix at the start of a line only. Lines come back in
// file order, prefix included.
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
  // Validation succeeds without contacting the client, skips its random delay, and good nonces are
  // not rejected at random, so issuance is quick and repeatable.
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
  // The child is handed over before the polling, so an early return below destroys p and its
  // destructor ends the process.
  p->child_ = std::move(*child);
  p->root_ = d + "/pebble-root.pem";
  p->bundle_ = d + "/bundle.pem";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    // With -f curl turns an HTTP error into a non-zero exit, so the loop ends only once the root
    // has really been fetched. ca.pem is what verifies pebble's own listener.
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
  std::string wrapper = read_file(kWrapperSource);
  // ASSERT_FALSE returns from this function when it fails, so no empty wrapper is written. The
  // caller itself keeps running.
  ASSERT_FALSE(wrapper.empty()) << "cannot read " << kWrapperSource;
  write_text(data_dir + "/tls/caddy", wrapper);
  ::chmod((data_dir + "/tls/caddy").c_str(), 0700);
}

AcmeEdgePids acme_edge_pids(const std::string& data_dir) {
  AcmeEdgePids pids;
  auto starts = log_lines(data_dir, "start ");
  // The last start line wins, so after a restart the pids are those of the newest run. A line
  // "start pid=12 ppid=7 caddy=15" gives wrapper 12, worker 7 and caddy 15; the word "start" has
  // no '=' and is skipped.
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
  // Six is the length of "proxy " with its space.
  for (auto& l : log_lines(data_dir, "proxy ")) out.push_back(l.substr(6));
  return out;
}

std::string acme_edge_caddy_log(const std::string& data_dir) {
  return read_file(data_dir + "/tls/caddy.log") + read_file(data_dir + "/tls/https.log");
}

}  // namespace cv::test
