#include "runtime/install_request.h"

#include <string_view>

#include "common/detached.h"
#include "api_error.h"
#include "runtime/ensure_runtime.h"
#include "store/database.h"
#include "store/jobs.h"
#include "store/settings.h"

namespace cv {
namespace {

constexpr uint64_t kDefaultHostMemory = 1024;
constexpr uint32_t kMinMemory = 1024;
constexpr uint32_t kMaxMemory = 65536;
constexpr uint32_t kMinDisk = 10;
constexpr uint32_t kMaxDisk = 500;

bool location_is_acceptable(std::string_view location) {
  if (location.empty()) return true;
  if (location.front() != '/') return false;
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and a location holding a NUL would pass.
  if (location.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  // Walks the segments between slashes and refuses one that is exactly "..": "/a/../b" fails at
  // its third segment, while "/a/..b" passes. A trailing slash gives one last empty segment, after
  // which start is size + 1 and the loop ends.
  while (start <= location.size()) {
    size_t end = location.find('/', start);
    if (end == std::string_view::npos) end = location.size();
    if (location.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// A stored configuration whose reservation differs from `body` is a refusal; no
// stored configuration is none.
Status check_reservation(const std::optional<std::string>& stored, const Config& body) {
  if (!stored) return {};
  Config current = CV_TRY(parse_config(*stored));
  if (!same_reservation(current, body)) return Error(err_bad_request(kFixedReservationMessage));
  return {};
}

}  // namespace

Task<Status> store_install_configuration(std::string data_dir, Config config) {
  co_return co_await with_write(std::move(data_dir), [&](Db& db) -> Status {
    std::optional<std::string> stored = CV_TRY(get_setting(db, "config"));
    CV_TRY_STATUS(check_reservation(stored, config));
    CV_TRY_STATUS(put_setting(db, "config", config_json(config)));
    return put_setting(db, "runtime", "installing");
  });
}

uint64_t host_memory_limit(const JsonMap& machine) {
  auto it = machine.find("memory");
  if (it == machine.end() || !it->is_number_integer()) return kDefaultHostMemory;
  uint64_t total = 0;
  // Unsigned values are read as such first, because one above the int64_t maximum would not
  // survive the signed read below.
  if (it->is_number_unsigned()) {
    total = it->get<uint64_t>();
  } else {
    int64_t v = it->get<int64_t>();
    if (v < 0) return kDefaultHostMemory;
    total = static_cast<uint64_t>(v);
  }
  return total == 0 ? kDefaultHostMemory : total;
}

std::optional<const char*> config_refusal(const Config& c, uint64_t host_memory_mib) {
  bool mode_ok = c.mode == "desktop" || c.mode == "server";
  // The host limit applies on top of the fixed range: on a 16384 MiB host a budget of 32768 is
  // refused although it is below 65536. With the 1024 fallback, only a budget of exactly 1024
  // passes.
  bool memory_ok = c.memory >= kMinMemory && c.memory <= kMaxMemory && c.memory <= host_memory_mib;
  bool disk_ok = c.disk >= kMinDisk && c.disk <= kMaxDisk;
  if (!mode_ok || !memory_ok || !disk_ok) return kInvalidConfigMessage;
  if (!location_is_acceptable(c.location)) return kInvalidLocationMessage;
  return std::nullopt;
}

Task<RouteReply> post_install(RequestContext& ctx) {
  const AppState& state = ctx.state;
  auto config = config_from_json(ctx.body);
  if (!config) co_return config.error();
  if (auto refusal = config_refusal(*config, host_memory_limit(state.fixed->machine)))
    co_return err_bad_request(*refusal);

  auto stored = co_await load_setting(state.fixed->data_dir, "config");
  if (!stored) co_return stored.error();
  Status unchanged = check_reservation(*stored, *config);
  if (!unchanged) co_return unchanged.error();

  AsyncMutex::Guard guard = state.locks.install_lock->try_lock();
  if (!guard.owns()) co_return err_bad_request(kInstallRunningMessage);
  Status written = co_await store_install_configuration(state.fixed->data_dir, *config);
  if (!written) co_return written.error();

  // Named locals, so no temporary of the spawn lives in a co_await expression.
  auto executor = co_await asio::this_coro::executor;
  Task<void> preparation = ensure_runtime(state, std::move(*config), std::move(guard));
  spawn_detached(executor, std::move(preparation));
  co_return http::json_response(200, R"({"started":true})");
}

}  // namespace cv
