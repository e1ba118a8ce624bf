/*
 * Builds a fresh AppState whose locks and registries sit behind shared pointers, so copying the
 * returned state shares them instead of duplicating them. The http_client pointer is not set here
 * and stays null until the caller assigns it.
 */
#include "app_state.h"

#include "host_factory.h"
#include "platform/platform.h"
#include "stream/stats_broadcast.h"
#include "transport/port_transport.h"
#include "wsl/wsl_runtime.h"

namespace cv {

AppState make_app_state(asio::any_io_executor ex, ServiceContext context) {
  AppState s;
  // Has to happen before the move below, after which the context is reachable only as const
  // through fixed.
  if (!context.platform) context.platform = make_host_platform();
  s.fixed = std::make_shared<const ServiceContext>(std::move(context));
  s.locks.hash_permits = std::make_shared<TryPermits>(2);
  s.locks.login_attempts = std::make_shared<LoginAttempts>();
  s.locks.install_lock = std::make_shared<AsyncMutex>(ex);
  s.locks.change_lock = std::make_shared<AsyncMutex>(ex);
  s.running_publications = std::make_shared<Registry<std::string, RunningPublication>>(ex);
  s.proxy_tasks = std::make_shared<Registry<uint8_t, ProxySession>>(ex);
  s.relay_plan = std::make_shared<RelayPlanSlot>();
  s.streams = std::make_shared<StreamRegistry>(ex);
  s.port_transports = std::make_shared<PortTransportRegistry>(ex);
  s.wsl_keeper = std::make_shared<WslKeeperRegistry>(ex);
  return s;
}

}  // namespace cv
