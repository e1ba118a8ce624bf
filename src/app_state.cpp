#include "app_state.h"

namespace cv {

AppState make_app_state(asio::any_io_executor ex) {
  AppState s;
  s.hash_permits = std::make_shared<TryPermits>(2);
  s.login_attempts = std::make_shared<LoginAttempts>();
  s.install_lock = std::make_shared<AsyncMutex>(ex);
  s.change_lock = std::make_shared<AsyncMutex>(ex);
  s.running_publications = std::make_shared<Registry<std::string, RunningPublication>>(ex);
  s.proxy_tasks = std::make_shared<Registry<uint8_t, ProxySession>>(ex);
  s.relay_plan = std::make_shared<RelayPlanSlot>();
  s.streams = std::make_shared<Registry<std::string, StatsBroadcast>>(ex);
  s.port_transports = std::make_shared<Registry<uint16_t, PortListenerGuard>>(ex);
  s.wsl_keeper = std::make_shared<Registry<int, WslKeeper>>(ex);
  return s;
}

}  // namespace cv
