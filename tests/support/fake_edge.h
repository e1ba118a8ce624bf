// A stand-in for the HTTPS edge program (tls/caddy) and what the edge tests need
// around it. The fake records how it was started and, for every connection to
// 127.0.0.1:18743, whether a PROXY line came first and from 127.0.0.1; then it
// echoes the rest, after a TLS handshake when it was given a certificate. Its
// behaviour comes from tls/fake-edge.json, its record goes to tls/fake-edge.log.
// Run it only inside a private network namespace (the port is fixed).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cv::test {

// The fake program's text (a Python 3 script).
std::string fake_edge_program();
// Writes the fake as `path` (mode 0700).
void install_fake_edge(const std::string& path);
// A gzip'd tar archive holding the fake under the name "caddy", written to `path`;
// returns its SHA-256 in lower-case hex.
std::string make_fake_edge_archive(const std::string& path);

// Behaviours, written to <data>/tls/fake-edge.json (tls/ is created).
void fake_edge_exits(const std::string& data_dir, int code);
void fake_edge_serves_tls(const std::string& data_dir, const std::string& cert,
                          const std::string& key);

// The record's lines in order ("" entries never appear).
std::vector<std::string> fake_edge_log(const std::string& data_dir);
// The lines that begin with `prefix`.
std::vector<std::string> fake_edge_lines(const std::string& data_dir, const std::string& prefix);
// The pid of the most recently started fake (from its "start" line), -1 if none.
pid_t fake_edge_pid(const std::string& data_dir);
// The pid that started it (the HTTPS worker), -1 if none.
pid_t fake_edge_parent(const std::string& data_dir);
// Whether the fake started as `pid` accepts connections on 127.0.0.1:18743.
bool fake_edge_listening(const std::string& data_dir, pid_t pid);
// Whether process `pid` is gone (or a zombie) within `seconds`.
bool process_gone_within(pid_t pid, int seconds);

// A throw-away certificate authority in `dir` (ca.pem) and a leaf signed by it for
// `names` (DNS names or IP addresses): leaf.pem (the chain) and leaf.key.
void make_test_certificates(const std::string& dir, const std::vector<std::string>& names);

}  // namespace cv::test
