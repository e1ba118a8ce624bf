/*
 * Builds a project's state reply from one engine inspection record, fetched afresh on each call
 * with no state kept between calls. Readiness is narrowed step by step: the container must run,
 * its health check must not object, a container without one must have been up long enough, and a
 * known port must answer the probe. The probe comes last because it is the only step after the
 * inspection that waits on the engine again.
 */
#include "containers.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/limits.h"
#include "containers/container_facts.h"
#include "engine/engine_client.h"

namespace cv::agent {

using namespace containers;

namespace {

// The engine's time text (RFC 3339 with up to nanoseconds, UTC) as a time point;
// nullopt for the zero time the engine reports for a container never started.
std::optional<std::chrono::system_clock::time_point> parse_engine_time(const std::string& text) {
  // Zeroed because the fields not set below must not hold garbage when timegm reads them; timegm
  // takes the fields as UTC, whatever the host's time zone.
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &mon, &day, &hour, &min, &sec) != 6) {
    return std::nullopt;
  }
  if (year <= 1) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  time_t secs = timegm(&tm);
  auto point = std::chrono::system_clock::from_time_t(secs);
  auto dot = text.find('.');
  if (dot != std::string::npos) {
    int64_t nanos = 0;
    int digits = 0;
    // Reads up to nine fraction digits and pads shorter ones to nanoseconds: ".5" gives 5, then
    // eight factors of ten make 500,000,000.
    for (size_t i = dot + 1; i < text.size() && is_digit(text[i]) && digits < 9; ++i, ++digits) {
      nanos = nanos * 10 + (text[i] - '0');
    }
    while (digits++ < 9) nanos *= 10;
    point += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(nanos));
  }
  return point;
}

}  // namespace

Json ContainerState::to_json() const {
  Json out = Json::object();
  out["exists"] = exists;
  out["running"] = running;
  out["ready"] = ready;
  out["health"] = health;
  out["startedAt"] = startedAt ? Json(*startedAt) : Json();
  out["exitCode"] = exitCode ? Json(*exitCode) : Json();
  return out;
}

Task<Result<ContainerState>> ProjectContainers::get_state(std::string id) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  auto inspected = co_await engine_.inspect_container(container_name(id));
  if (!inspected.ok()) co_return std::move(inspected).error();
  ContainerState state;
  // A missing container is a successful answer with the default state, not an error.
  if (!inspected->has_value()) co_return state;
  const Json& c = **inspected;
  state.exists = true;
  // The engine can report a container as running while it is waiting to restart it; that counts as
  // not running here.
  state.running = bool_at(c, {"State", "Running"}) && !bool_at(c, {"State", "Restarting"});
  std::string health = json_text_at(c, {"State", "Health", "Status"});
  state.health = (health == "healthy" || health == "unhealthy" || health == "starting") ? health : "none";
  state.ready = state.running && (state.health == "none" || state.health == "healthy");
  std::string started = json_text_at(c, {"State", "StartedAt"});
  auto startedAt = parse_engine_time(started);
  if (startedAt) state.startedAt = started;
  if (state.ready && state.health == "none") {
    // An unreadable or zero start time leaves the container not ready.
    state.ready = startedAt && std::chrono::system_clock::now() - *startedAt >= limits().container_ready_after_start;
  }
  int probePort = 0;
  // The HTTP port wins. An empty or invalid label fails to parse and gives way to the next: "" and
  // then "8080" probes 8080.
  for (const char* label : {kLabelHttpPort, kLabelTcpProbe}) {
    if (probePort) break;
    auto parsed = parse_port_text(label_of(c, label));
    if (parsed.ok()) probePort = *parsed;
  }
  if (!probePort) {
    static const std::vector<std::pair<std::string, int>> kPresetPorts = {
        {"postgres", 5432}, {"mariadb", 3306}, {"mongodb", 27017}, {"redis", 6379}};
    std::string preset = label_of(c, kLabelPreset);
    for (const auto& [key, port] : kPresetPorts) {
      if (key == preset) probePort = port;
    }
  }
  // An engine failure during the probe fails the whole call, whereas a refused connection only
  // clears ready.
  if (state.ready && probePort) {
    auto probed = co_await probe(id, probePort);
    if (!probed.ok()) co_return std::move(probed).error();
    state.ready = *probed;
  }
  if (!state.running) {
    const Json* code = json_path(c, {"State", "ExitCode"});
    if (code && code->is_number_integer()) state.exitCode = code->get<int64_t>();
  }
  co_return state;
}

}  // namespace cv::agent
