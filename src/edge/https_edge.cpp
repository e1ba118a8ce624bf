/*
 * Starts and stops the child process that puts HTTPS in front of the dashboard. A start checks the
 * host, installs the runtime, writes the configuration, spawns the worker and looks once whether
 * it survived. The pipe to the worker's standard input links the two processes: the worker polls
 * it and kills Caddy when it closes. The test options are one object shared by the whole process.
 */
#include "edge/https_edge.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/file_io.h"
#include "common/limits.h"
#include "common/os/host_facts.h"
#include "common/spawn.h"
#include "edge/caddy_config.h"
#include "edge/edge_options.h"
#include "edge/https_runtime.h"
#include "address/public_host.h"
#include "platform/platform.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;

// The worker process with the write end of its standard input; the service never
// writes to it: closing it is the stop signal.
class HttpsWorker {
 public:
  explicit HttpsWorker(Child child) : child_(std::move(child)) {}
  Child& child() { return child_; }

 private:
  Child child_;
};

namespace {

EdgeTestOptions g_options;

Result<Child> start_worker(const std::string& data_dir) {
  std::string program = edge_test_options().worker_program;
  if (program.empty()) program = CV_TRY(os::executable_path());
  SpawnOptions o;
  // async_main parses this line; with no --port given, the default port stands and passes its
  // check.
  o.argv = {program, "--https-worker", "--data-dir", data_dir};
  o.in = StdioSpec::pipe();
  o.out = StdioSpec::null();
  o.err = StdioSpec::null();
  return spawn(o);
}

}  // namespace

const EdgeTestOptions& edge_test_options() { return g_options; }
EdgeTestOptions& mutable_edge_test_options() { return g_options; }

Task<Result<std::shared_ptr<HttpsWorker>>> ensure_https_edge(AppState state, std::string host,
                                                             std::vector<std::string> sources) {
  if (!is_public_host(host)) co_return Error(kEdgeHostText);
  const std::string data_dir = state.fixed->data_dir;
  CV_CO_TRY_STATUS(co_await install_https_runtime(state.http_client, data_dir, state.fixed->platform->releases()));

  // Filled by position: the order must follow the members of EdgeConfigInput.
  EdgeConfigInput input{host, state.fixed->port, data_dir, std::move(sources),
                        state.fixed->edge_key, state.fixed->platform->releases().acme_directory};
  auto text = caddy_config_text(input);
  if (!text) co_return std::move(text).error();
  // The file comes first because Caddy reads it on starting. The lambda owns its copies of the
  // path and text, so it depends on nothing in the coroutine.
  auto write_and_start = [data_dir, text = std::move(*text)]() -> Result<Child> {
    CV_TRY_STATUS(write_file(data_dir + "/tls/caddy.json", text, 0666));
    return start_worker(data_dir);
  };
  auto child = co_await run_blocking(std::move(write_and_start));
  if (!child) co_return std::move(child).error();
  auto worker = std::make_shared<HttpsWorker>(std::move(*child));

  asio::steady_timer grace(co_await asio::this_coro::executor, limits().edge_start_check);
  co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  // When Caddy ends early, for instance over a configuration it rejects, the worker ends too, and
  // that shows here if it happens within the grace time.
  auto exited = https_worker_exited(*worker);
  if (!exited) co_return std::move(exited).error();
  if (*exited) co_return Error(kEdgeStartFailedText);
  co_return worker;
}

Task<void> stop_https_worker(std::shared_ptr<HttpsWorker> worker) {
  if (!worker) co_return;
  worker->child().close_stdin();
  // Whichever wait ends first cancels the other, so a worker that stops quickly does not hold the
  // caller for the full limit.
  asio::steady_timer limit(co_await asio::this_coro::executor, limits().edge_stop);
  // Past the limit the worker is left to end by itself once it sees its closed input.
  co_await (worker->child().wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

Result<bool> https_worker_exited(HttpsWorker& worker) {
  return worker.child().exits_within(std::chrono::milliseconds(0));
}

}  // namespace cv
