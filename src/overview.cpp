/*
 * Answers two GET requests from the request context and the store. The overview is built in
 * stages, for anonymous callers, then signed-in users, then the owner, and the first store read
 * that fails ends the request with its error instead of a partial object.
 */
#include "overview.h"

#include "api_error.h"
#include "common/crypto.h"
#include "store/accounts.h"
#include "store/settings.h"

namespace cv {

Task<RouteReply> get_instance_proof(RequestContext& ctx) {
  auto it = ctx.params.find("nonce");
  std::string body;
  // A missing nonce is treated like one of the wrong length. Only the length is checked, not that
  // the bytes are hex.
  if (it != ctx.params.end() && it->second.size() == 64)
    body = hmac_sha256_hex(ctx.state.fixed->instance_key, it->second);
  co_return http::text_response(200, std::move(body));
}

Task<RouteReply> get_overview(RequestContext& ctx) {
  const std::string& dir = ctx.state.fixed->data_dir;
  auto claimed = co_await owner_account_exists(dir);
  if (!claimed) co_return claimed.error();
  JsonMap reply = {{"claimed", *claimed}};
  // Without "authorization" there is no caller; with it, the frame has refused
  // anything but a valid session.
  if (!ctx.user) co_return http::json_response(200, to_compact(reply));

  const SessionUser& user = *ctx.user;
  reply["user"] = JsonMap{{"name", user.name}, {"owner", user.owner}};
  auto runtime = co_await load_setting(dir, "runtime");
  if (!runtime) co_return runtime.error();
  reply["runtime"] = runtime->value_or("new");

  if (user.owner) {
    reply["machine"] = ctx.state.fixed->machine;
    auto step = co_await load_setting(dir, "step");
    if (!step) co_return step.error();
    // A step that was never stored becomes JSON null, so the owner's reply still carries the key.
    reply["step"] = *step ? JsonMap(**step) : JsonMap(nullptr);
    auto config = co_await load_setting(dir, "config");
    if (!config) co_return config.error();
    JsonMap config_value = nullptr;
    // A stored configuration that is not (strict) JSON is reported as missing.
    if (*config && parse_json_strict(**config).ok())
      config_value = JsonMap::parse(**config, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse yields a discarded value instead of throwing; it must
    // become null before serialization.
    if (config_value.is_discarded()) config_value = nullptr;
    reply["config"] = std::move(config_value);
  }
  co_return http::json_response(200, to_compact(reply));
}

}  // namespace cv
