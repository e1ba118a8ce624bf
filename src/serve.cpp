#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_state.h"
#include "auth/password.h"
#include "common/crypto.h"
#include "common/descriptor_budget.h"
#include "common/detached.h"
#include "common/http_server.h"
#include "common/os/descriptors.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "http_client.h"
#include "host_factory.h"
#include "machine_report.h"
#include "os/descriptor_limit.h"
#include "startup_task.h"
#include "store/data_dir.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/settings.h"

namespace cv {
namespace {

// The lock lives as long as the process: the descriptor is never closed, and the
// end of the process releases it.
Status lock_service(const std::string& data_dir) {
  std::string path = data_dir + "/service.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Error e = errno_error();
    ::close(fd);
    return std::move(e).context(kAlreadyRunningMessage);
  }
  return {};
}

Result<int> bind_dashboard(uint16_t port) {
  int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) return errno_error().context(kPortInUseMessage);
  int one = 1;
  // As every server does, so a restart is not refused for connections still in
  // TIME_WAIT; a live listener on the port still makes the bind fail.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    Error e = errno_error();
    ::close(fd);
    return std::move(e).context(kPortInUseMessage);
  }
  return fd;
}

}  // namespace

Result<bool> hand_over_runtime(const std::string& data_dir) {
  return replace_settings_if(data_dir, "runtime", "ready",
                             {{"runtime", "installing"}, {"step", kStartingEngineStep}});
}

Status run_service(Runtime& runtime, const std::string& data_dir, uint16_t port) {
  // Every connection costs a descriptor; the usual soft limit of 1024 is far below
  // what the system grants when asked. The connection cap then keeps what the store,
  // child processes and streams need.
  Result<uint64_t> descriptors = raise_descriptor_limit();
  size_t max_connections =
      descriptors ? http::connection_cap(*descriptors) : limits().http_max_connections;
  if (descriptors) configure_descriptor_budget(*descriptors);
  CV_TRY_STATUS(prepare_data_dir(data_dir));
  CV_TRY_STATUS(lock_service(data_dir));
  int listen_fd = CV_TRY(bind_dashboard(port));
  asio::io_context main_io(1);
  http::tcp::acceptor acceptor(main_io);
  boost::system::error_code ec;
  acceptor.assign(http::tcp::v4(), listen_fd, ec);
  if (ec) return Error(ec.message()).context(kPortInUseMessage);

  CV_TRY_STATUS(init_database(data_dir));
  if (!CV_TRY(owner_exists(data_dir))) CV_TRY(load_or_create_key_file(data_dir, "setup.key"));
  CV_TRY(load_or_create_key_file(data_dir, "vault.key"));
  auto client = CV_TRY(HttpClient::build());
  std::string instance_key = CV_TRY(load_or_create_key_file(data_dir, "instance.key"));
  std::string agent_key = CV_TRY(load_or_create_key_file(data_dir, "agent.key"));
  std::string edge_key = CV_TRY(load_or_create_key_file(data_dir, "edge.key"));
  std::shared_ptr<const Platform> platform = make_host_platform();
  JsonMap machine = machine_report(data_dir, *platform);
  std::string decoy_hash = CV_TRY(hash_password(random_hex_token()));

  ServiceContext context;
  context.data_dir = data_dir;
  context.platform = std::move(platform);
  context.agent_key = std::move(agent_key);
  context.edge_key = std::move(edge_key);
  context.instance_key = std::move(instance_key);
  context.machine = std::move(machine);
  context.decoy_hash = std::move(decoy_hash);
  context.port = port;
  AppState state = make_app_state(runtime.executor(), std::move(context));
  state.http_client = std::move(client);

  bool start_engine = CV_TRY(hand_over_runtime(data_dir));
  spawn_detached(runtime.executor(), run_startup_reconciliation(state, start_engine));

  auto hooks = build_router(state);
  boost::system::error_code served;
  asio::co_spawn(main_io, http::accept_loop(acceptor, runtime.executor(), hooks, max_connections),
                 [&served](std::exception_ptr, boost::system::error_code e) { served = e; });
  main_io.run();
  return Error(served ? served.message() : "The dashboard server stopped");
}

}  // namespace cv
