/*
 * Builds the agent's configuration by reading named variables through an EnvLookup, so the same
 * code serves the process environment and any substitute lookup. Values start from the defaults of
 * AgentConfig, and an unset or empty text variable leaves its default standing. Production mode is
 * read first, because the token check depends on it, and the first failed check ends loading.
 */
#include "config.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace cv::agent {
namespace {

constexpr std::array<std::string_view, 5> kPlaceholderTokens = {"change-me", "changeme", "secret",
                                                                "password", "test"};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // The copy keeps the result valid if the environment changes later, since getenv returns a
    // pointer into it.
    return std::string(v);
  };
}

std::string machine_architecture() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

bool is_weak_token(std::string_view token) {
  if (token.size() < kMinimumTokenLength) return true;
  for (auto word : kPlaceholderTokens)
    if (equal_ignoring_case(token, word)) return true;
  return false;
}

Result<AgentConfig> load_config(const EnvLookup& env) {
  AgentConfig c;
  auto text = [&](const char* name, std::string& into) {
    if (auto v = env(name); v && !v->empty()) into = *v;
  };
  // Only the exact value switches production mode on; an unset variable, or "Production" with a
  // capital, leaves it off.
  c.production = env(kProductionVariable).value_or("") == kProductionValue;

  auto token = env("AGENT_TOKEN");
  if (!token || token->empty()) return Error("Missing required env var AGENT_TOKEN");
  if (c.production && is_weak_token(*token))
    return Error("AGENT_TOKEN is weak \u2014 set a strong random value (e.g. `openssl rand -hex 32`).");
  c.token = *token;

  if (auto port = env("AGENT_PORT")) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The end check refuses trailing text: "4000x" parses as 4000 but stops before the x. An empty
    // AGENT_PORT also fails here instead of falling back to the default.
    if (ec != std::errc() || end != port->data() + port->size() || value < 1 || value > 65535)
      return Error("AGENT_PORT must be a port number from 1 to 65535.");
    c.port = static_cast<uint16_t>(value);
  }
  text("AGENT_HOST", c.host);
  text("CORVANTIS_EDITION", c.edition);
  text("CORVANTIS_LOCAL_TRANSPORT", c.local_transport);
  text("PUBLIC_BIND_IP", c.public_bind_ip);
  text("WORKLOAD_NETWORK", c.workload_network);
  text("WORKLOAD_STORAGE_ROOT", c.storage_root);
  text("BACKUPS_DIR", c.backups_dir);
  text("AGENT_STATE_DIR", c.state_dir);
  text("DOCKER_SOCKET", c.docker_socket);
  c.arch = machine_architecture();
  return c;
}

}  // namespace cv::agent
