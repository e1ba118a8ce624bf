/*
 * Reduces one record of the engine's statistics to a flat sample of plain numbers. Nested values
 * are looked up by key path, and a missing or mistyped step counts as absent, so a partial record
 * yields zeros instead of an exception. CPU load is a ratio of two differences, both taken between
 * the current and previous readings carried in the same record, so nothing is remembered between
 * calls. The overload without a time reads the system clock and hands over to the other.
 */
#include "stats_sample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>

namespace cv::agent {

namespace {

// Follows the keys one level at a time. The result points into `value`, so it must not outlive it.
const Json* at(const Json& value, std::initializer_list<const char*> path) {
  const Json* cur = &value;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A numeric value, or nullopt when it is missing or not a number.
std::optional<double> number(const Json& value, std::initializer_list<const char*> path) {
  const Json* found = at(value, path);
  if (!found || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

double number_or0(const Json& value, std::initializer_list<const char*> path) {
  return number(value, path).value_or(0);
}

// Negative totals become 0 and fractions are rounded to the nearest whole byte.
int64_t bytes(double value) { return value <= 0 ? 0 : static_cast<int64_t>(std::llround(value)); }

// Only `a` is lowered, so `b` must already be in lower case.
bool equals_ignoring_case(const std::string& a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

}  // namespace

Json compute_stats(const Json& record, int64_t nowMs) {
  double cpuDelta = number_or0(record, {"cpu_stats", "cpu_usage", "total_usage"}) -
                    number_or0(record, {"precpu_stats", "cpu_usage", "total_usage"});
  double systemDelta = number_or0(record, {"cpu_stats", "system_cpu_usage"}) -
                       number_or0(record, {"precpu_stats", "system_cpu_usage"});
  double cpus = number_or0(record, {"cpu_stats", "online_cpus"});
  // Without a usable online count, the length of the per-CPU list stands in, and after that 1, so
  // that the load is not multiplied by zero.
  if (cpus <= 0) {
    const Json* percpu = at(record, {"cpu_stats", "cpu_usage", "percpu_usage"});
    if (percpu && percpu->is_array()) cpus = static_cast<double>(percpu->size());
  }
  if (cpus <= 0) cpus = 1;
  // With a CPU delta of 50, a system delta of 400 and 4 CPUs this gives 50 / 400 * 4 * 100 = 50.0.
  double cpu = systemDelta > 0 ? cpuDelta / systemDelta * cpus * 100.0 : 0.0;
  cpu = std::round(cpu * 10.0) / 10.0;

  double usage = number_or0(record, {"memory_stats", "usage"});
  auto reclaimable = number(record, {"memory_stats", "stats", "inactive_file"});
  // Only an absent inactive_file falls back to cache; a reported 0 is kept.
  if (!reclaimable) reclaimable = number(record, {"memory_stats", "stats", "cache"});
  double memUsed = std::max(0.0, usage - reclaimable.value_or(0));
  double memLimit = number_or0(record, {"memory_stats", "limit"});

  double rx = 0, tx = 0;
  if (const Json* networks = at(record, {"networks"}); networks && networks->is_object()) {
    for (const auto& [name, net] : networks->items()) {
      rx += number_or0(net, {"rx_bytes"});
      tx += number_or0(net, {"tx_bytes"});
    }
  }
  double blkRead = 0, blkWrite = 0;
  if (const Json* io = at(record, {"blkio_stats", "io_service_bytes_recursive"}); io && io->is_array()) {
    for (const auto& entry : *io) {
      const Json* op = at(entry, {"op"});
      if (!op || !op->is_string()) continue;
      std::string name = op->get<std::string>();
      if (equals_ignoring_case(name, "read")) blkRead += number_or0(entry, {"value"});
      else if (equals_ignoring_case(name, "write")) blkWrite += number_or0(entry, {"value"});
    }
  }

  Json sample = Json::object();
  // A whole percentage is written as an integer ("cpu":0, not 0.0), as readers of
  // the sample's JSON text expect.
  if (std::isfinite(cpu) && cpu == std::floor(cpu) && std::fabs(cpu) < 1e15)
    sample["cpu"] = static_cast<int64_t>(cpu);
  else
    sample["cpu"] = std::isfinite(cpu) ? cpu : 0.0;
  sample["memUsed"] = bytes(memUsed);
  sample["memLimit"] = bytes(memLimit);
  sample["netRx"] = bytes(rx);
  sample["netTx"] = bytes(tx);
  sample["blkRead"] = bytes(blkRead);
  sample["blkWrite"] = bytes(blkWrite);
  sample["ts"] = nowMs;
  return sample;
}

Json compute_stats(const Json& record) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return compute_stats(record, static_cast<int64_t>(now));
}

}  // namespace cv::agent
