// libFuzzer target: raw request bytes through the dashboard's parse, request guard,
// body limit, route table, body types and handlers, without a socket. The service
// state is real: a data directory with an initialised store under /tmp.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app_state.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "store/data_dir.h"
#include "store/database.h"

namespace {

std::string root;  // removed when the fuzzer exits

struct Setup {
  cv::Runtime runtime{2, 2};
  std::shared_ptr<const cv::http::ServerHooks> hooks;

  Setup() {
    char tmpl[] = "/tmp/corvantis-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(root, ec); });
    std::string dir = root + "/data";
    if (!cv::prepare_data_dir(dir).ok() || !cv::init_database(dir).ok()) abort();
    cv::AppState state = cv::make_app_state(runtime.executor());
    state.setup().data_dir = dir;
    // Fixed keys, so seeds can carry a valid edge header.
    state.setup().edge_key = std::string(64, 'e');
    state.setup().instance_key = std::string(64, 'i');
    state.setup().agent_key = cv::random_hex_token();
    state.setup().port = 18741;
    hooks = cv::build_router(state);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  boost::asio::io_context io;
  auto res = cv::answer_raw_request(*setup->hooks, io,
                                    std::string_view(reinterpret_cast<const char*>(data), size));
  // Every answer of an admitted request carries the guard's headers; a refusal (of the
  // guard, or of the frame for ambiguous framing) none.
  if (res && res->result_int() != 403 && res->body() != R"({"error":"Expected a JSON request."})" &&
      res->body() != cv::http::kAmbiguousFramingText &&
      res->body() != cv::http::kUnsupportedCodingText &&
      res->find("content-security-policy") == res->end())
    abort();
  return 0;
}
