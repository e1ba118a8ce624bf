/*
 * Turns a HelperSpec into the engine's container configuration and takes the container through its
 * life: create, start, wait, read the log, remove. The restrictions are set in one place, and both
 * the long-running and the one-shot path create their container through it. A long-running helper
 * is left to its caller, who must remove it by the returned id, while a one-shot helper is removed
 * here. None of the container functions calls HelperImage::ensure, so a caller whose image may be
 * missing has to run that first.
 */
#include "helper_container.h"

#include "engine/engine_client.h"

namespace cv::agent {

namespace {

// Scratch space for tools that want a writable /tmp under the read-only root.
constexpr char kScratchDir[] = "/tmp";
constexpr char kScratchOptions[] = "rw,noexec,nosuid,nodev,size=16m";

Json text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

Json helper_config(const HelperSpec& spec) {
  Json config = Json::object();
  config["Image"] = spec.image;
  // An empty entrypoint is left out instead of being sent as an empty list, so that the image's
  // own stays in force.
  if (!spec.entrypoint.empty()) config["Entrypoint"] = text_list(spec.entrypoint);
  config["Cmd"] = text_list(spec.cmd);
  if (spec.tty) config["Tty"] = true;
  config["Labels"] = Json::object({{kLabelVolumeHelper, "1"}});
  Json host = Json::object();
  if (spec.network.empty()) {
    config["NetworkDisabled"] = true;
    host["NetworkMode"] = "none";
  } else {
    host["NetworkMode"] = spec.network;
  }
  host["ReadonlyRootfs"] = true;
  // In bytes: the default of 128 << 20 is 134217728, or 128 MiB.
  host["Memory"] = spec.memory_bytes;
  host["PidsLimit"] = spec.pids;
  host["SecurityOpt"] = Json::array({"no-new-privileges:true"});
  host["Tmpfs"] = Json::object({{kScratchDir, kScratchOptions}});
  if (!spec.cap_drop.empty()) host["CapDrop"] = text_list(spec.cap_drop);
  if (!spec.cap_add.empty()) host["CapAdd"] = text_list(spec.cap_add);
  if (!spec.binds.empty()) host["Binds"] = text_list(spec.binds);
  if (!spec.mounts.empty()) {
    Json mounts = Json::array();
    for (const auto& m : spec.mounts) {
      mounts.push_back(Json::object(
          {{"Type", "volume"}, {"Source", m.volume}, {"Target", m.target}, {"ReadOnly", m.read_only}}));
    }
    host["Mounts"] = std::move(mounts);
  }
  config["HostConfig"] = std::move(host);
  return config;
}

Task<Result<std::string>> create_helper(engine::EngineClient& engine, const HelperSpec& spec) {
  co_return co_await engine.create_container("", helper_config(spec));
}

Task<Result<std::string>> start_helper(engine::EngineClient& engine, const HelperSpec& spec) {
  auto created = co_await create_helper(engine, spec);
  if (!created.ok()) co_return std::move(created).error();
  std::string helper = *created;
  Status started = co_await engine.start_container(helper);
  // The container already exists here and the caller gets no id with an error, so it must be
  // removed now. The removal's own outcome is dropped to keep the start error as the one reported.
  if (!started.ok()) {
    (void)co_await remove_helper(engine, helper);
    co_return std::move(started).error();
  }
  co_return helper;
}

Task<Status> remove_helper(engine::EngineClient& engine, const std::string& helper) {
  Status removed = co_await engine.remove_container(helper, /*force=*/true, /*volumes=*/true);
  // A 404 counts as success, so removing the same helper twice does no harm.
  if (!removed.ok() && removed.error().code() == 404) co_return ok_status();
  co_return removed;
}

// The spec is read again after the wait, so it and the engine must stay alive until the task has
// finished.
Task<Result<HelperRun>> run_helper(engine::EngineClient& engine, const HelperSpec& spec, bool collect) {
  auto created = co_await create_helper(engine, spec);
  if (!created.ok()) co_return std::move(created).error();
  const std::string helper = *created;
  // Named, so it outlives the coroutine it starts (it holds the captures).
  auto body = [&]() -> Task<Result<HelperRun>> {
    CV_CO_TRY_STATUS(co_await engine.start_container(helper));
    auto code = co_await engine.wait_container(helper);
    if (!code.ok()) co_return std::move(code).error();
    HelperRun run;
    // A non-zero exit code is a result, not an error: the caller has to check it.
    run.exit_code = *code;
    if (!collect) co_return run;
    if (spec.tty) {
      // With a terminal the log is not multiplexed: it is the output as written.
      auto reply = co_await engine.call(engine::Verb::get, "/containers/" + engine::query_escape(helper) +
                                                               "/logs?stdout=1&stderr=1");
      if (!reply.ok()) co_return std::move(reply).error();
      // A reply that arrived can still carry an error status, and its body must not be taken for
      // the helper's output.
      if (reply->status < 200 || reply->status >= 300)
        co_return engine::engine_error(reply->status, reply->body);
      run.output = std::move(reply->body);
    } else {
      auto logs = co_await engine.container_logs(helper);
      if (!logs.ok()) co_return std::move(logs).error();
      // The order between the two streams is lost: "a" on stdout and "b" on stderr give "ba".
      run.output = logs->err + logs->out;
    }
    co_return run;
  };
  auto outcome = co_await body();
  // A co_return in body ends only body, so this also runs after a failed start, wait or log read.
  Status removed = co_await remove_helper(engine, helper);
  if (outcome.ok()) outcome->removed = std::move(removed);
  co_return outcome;
}

// The flag is not a lock: calls that overlap before it is set each inspect the image. Once it is
// set, the engine is no longer asked.
Task<Status> HelperImage::ensure(engine::EngineClient& engine) {
  if (ready_.load()) co_return ok_status();
  auto found = co_await engine.inspect_image(ref_);
  if (!found.ok()) co_return std::move(found).error();
  // A successful inspection without a value means the image is absent; a failed inspection has
  // already returned and pulls nothing.
  if (!found->has_value()) CV_CO_TRY_STATUS(co_await engine.pull_image(ref_));
  // Only a pull that worked is remembered; a failed one is tried again next time.
  ready_.store(true);
  co_return ok_status();
}

}  // namespace cv::agent
