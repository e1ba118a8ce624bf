/*
 * Creates and removes size-limited project volumes. In production a volume is a bind onto a
 * directory under the storage root, and a short-lived helper container runs shell scripts that set
 * or clear the XFS project quota there; elsewhere it is a plain local volume without a limit.
 * Setup runs the helper first and creates the engine volume afterwards, since the bind needs its
 * directory.
 */
#include "containers.h"

#include "engine/engine_client.h"

namespace cv::agent {

namespace {

// Quota helper: $1 id, $2 quota project number, $3 size in GiB.
constexpr char kQuotaSetupScript[] = R"SH(set -eu
id="$1"; num="$2"; size="$3"
# xfs_quota names the device of the file system; recreate its node (no access
# rights) inside this helper's own /dev.
info=$(awk '$5 == "/storage" { for (i = 7; i <= NF; i++) if ($i == "-") { print $3, $(i + 2); exit } }' /proc/self/mountinfo)
if [ -n "$info" ]; then
  majmin=${info%% *}; dev=${info#* }
  case "$dev" in
    /dev/*)
      if [ ! -e "$dev" ]; then
        mkdir -p "$(dirname "$dev")"
        mknod -m 000 "$dev" b "${majmin%%:*}" "${majmin#*:}"
      fi ;;
  esac
fi
state=$(xfs_quota -x -c 'state -p' /storage 2>&1) || { echo "no XFS quota state for /storage" >&2; exit 10; }
case "$state" in
  *"Enforcement: ON"*) ;;
  *) echo "project quota enforcement is off on /storage" >&2; exit 11 ;;
esac
mkdir -p "/storage/$id" /quota-ids
if mkdir "/quota-ids/$num" 2>/dev/null || [ ! -f "/quota-ids/$num/owner" ]; then
  printf '%s\n' "$id" > "/quota-ids/$num/owner"
fi
owner=$(cat "/quota-ids/$num/owner")
if [ "$owner" != "$id" ]; then echo "quota project $num belongs to another project" >&2; exit 12; fi
xfs_quota -x -c "project -s -p /storage/$id $num" /storage
xfs_quota -x -c "limit -p bsoft=${size}g bhard=${size}g $num" /storage
)SH";

// Quota removal: $1 id, $2 quota project number.
constexpr char kQuotaDeleteScript[] = R"SH(set -eu
id="$1"; num="$2"
rm -rf "/storage/$id"
if [ -f "/quota-ids/$num/owner" ] && [ "$(cat "/quota-ids/$num/owner")" = "$id" ]; then
  rm -rf "/quota-ids/$num"
fi
)SH";

}  // namespace

Task<Status> ProjectContainers::run_quota_helper(std::string script, std::vector<std::string> args) {
  auto image = co_await agent_image();
  if (!image.ok()) co_return std::move(image).error();
  const std::string& root = settings_.storageRoot;
  HelperSpec spec;
  spec.image = *image;
  spec.entrypoint = {"/bin/sh", "-c"};
  // With "sh -c", the first word after the script becomes $0, so "quota-helper" fills that place
  // and the args that follow start at $1.
  spec.cmd = {std::move(script), "quota-helper"};
  for (auto& arg : args) spec.cmd.push_back(std::move(arg));
  // All capabilities are dropped and a few given back: setting quotas needs SYS_ADMIN and making
  // the device node needs MKNOD.
  spec.cap_drop = {"ALL"};
  spec.cap_add = {"SYS_ADMIN", "MKNOD", "DAC_OVERRIDE", "FOWNER"};
  // The scripts refer to these two mount points by fixed paths, so the right-hand sides must match
  // them.
  spec.binds = {root + "/projects:/storage", root + "/quota-ids:/quota-ids"};
  auto ran = co_await run_helper(engine_, spec);
  if (!ran.ok()) co_return std::move(ran).error();
  // A helper container left behind is only logged, because the script's own exit code decides the
  // outcome.
  if (!ran->removed.ok()) log("quota helper removal failed: " + ran->removed.error().message());
  if (ran->exit_code != 0) {
    // The script's messages become part of the error, so the trailing newlines are cut to keep it
    // on one line's end.
    std::string detail = std::move(ran->output);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    co_return Error("quota helper exited with " + std::to_string(ran->exit_code) +
                    (detail.empty() ? "" : ": " + detail));
  }
  co_return ok_status();
}

Task<Status> ProjectContainers::ensure_quota_volume(std::string id, int64_t sizeGb,
                                                  std::map<std::string, std::string> labels) {
  // Takes a volume key rather than a bare project id, so the "-undo" and "-stage-" volumes can
  // have quotas too.
  CV_CO_TRY_STATUS(validate_volume_key(id));
  if (sizeGb < 1 || sizeGb > 2000) co_return Error(kInvalidStorageQuota, 400);
  const std::string name = volume_name(id);
  auto existing = co_await engine_.inspect_volume(name);
  if (!existing.ok()) co_return std::move(existing).error();
  Json spec = Json::object();
  spec["Name"] = name;
  spec["Driver"] = "local";
  Json labelJson = Json::object();
  for (const auto& [k, v] : labels) labelJson[k] = v;
  spec["Labels"] = std::move(labelJson);
  if (!settings_.production) {
    // An existing volume is accepted as it is here; its labels and options are not compared.
    if (existing->has_value()) co_return ok_status();
    auto created = co_await engine_.create_volume(std::move(spec));
    if (!created.ok()) co_return std::move(created).error();
    co_return ok_status();
  }

  const std::string dir = settings_.storageRoot + "/projects/" + id;
  if (existing->has_value()) {
    const Json& vol = **existing;
    // The options of an existing volume cannot be changed, so it must already be a bind onto
    // exactly this directory. Otherwise the quota would limit a directory the volume does not use.
    bool bound = json_text_at(vol, {"Driver"}) == "local" && json_text_at(vol, {"Options", "o"}) == "bind" &&
                 json_text_at(vol, {"Options", "device"}) == dir;
    if (!bound) co_return Error(kLegacyVolume);
  }
  // The order matches $1 to $3 in the script. This also runs for an existing volume, so calling
  // again with 20 after 10 raises its limit to 20 GiB.
  std::vector<std::string> args = {id, std::to_string(quota_project_number(id)), std::to_string(sizeGb)};
  Status quota = co_await run_quota_helper(kQuotaSetupScript, std::move(args));
  if (!quota.ok()) {
    // The detail goes to the log, while the caller gets a fixed error.
    log("quota setup for " + id + " failed: " + quota.error().joined());
    co_return Error(kQuotaSetupFailed);
  }
  Json opts = Json::object();
  opts["type"] = "none";
  opts["o"] = "bind";
  opts["device"] = dir;
  spec["DriverOpts"] = std::move(opts);
  // For a volume that already exists, Docker answers a create of the same name and driver with the
  // existing one, so this step can be repeated.
  auto created = co_await engine_.create_volume(std::move(spec));
  if (!created.ok()) co_return std::move(created).error();
  co_return ok_status();
}

Task<Status> ProjectContainers::delete_quota_volume(std::string id) {
  CV_CO_TRY_STATUS(validate_volume_key(id));
  if (!settings_.production) co_return ok_status();
  // The number is computed again from the id, so nothing has to be stored for removal. The script
  // clears the number's record only if its owner file names this id.
  std::vector<std::string> args = {id, std::to_string(quota_project_number(id))};
  co_return co_await run_quota_helper(kQuotaDeleteScript, std::move(args));
}

}  // namespace cv::agent
