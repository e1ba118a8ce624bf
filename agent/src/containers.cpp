/*
 * Runs a project as a container with its own network, volume and secrets, driving the container
 * engine through asynchronous calls. A request is parsed and checked, then createProject makes the
 * network, the volume and the container in that order, starts it and hands over the secrets.
 * Engine objects are found again by names derived from the project id, and facts needed later,
 * such as the port to probe, are kept in container labels. Secrets stay in the vault and are
 * copied into a memory file system after a start, so a path that starts a container must also
 * deliver them. A missing object counts as success when stopping or removing, which lets those
 * calls be repeated.
 */
#include "containers.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <set>

#include "engine/engine_client.h"
#include "secrets.h"
#include "common/crypto.h"

namespace cv::agent {

using engine::Verb;

namespace {

// Applies when the request names no size. Both the volume's quota and the storage label fall back
// to it, and they must keep using the same value to agree.
constexpr int64_t kDefaultStorageGb = 10;
constexpr int kStopGraceSeconds = 10;
// A container without a health check counts as ready only once it has been up this long, so one
// that exits right after its start is not reported ready in between.
constexpr auto kReadyAfterStart = std::chrono::milliseconds(3000);
constexpr char kSecretsDir[] = "/run/secrets";
// A tmpfs lives in memory and is emptied when the container stops, which is why the secrets have
// to be delivered again after a start. The size bounds the rendered file together with its
// temporary copy.
constexpr char kSecretsTmpfs[] = "rw,noexec,nosuid,size=8m";

// Waits for the secret file, exports its assignments, then runs the image's own
// entrypoint and command (passed as the positional arguments). While it waits it
// is process 1, which ignores SIGTERM unless it traps it: without the trap a stop
// in that moment would wait out the whole grace period.
constexpr char kSecretsEntrypoint[] =
    "trap 'exit 143' TERM INT; "
    "while [ ! -f /run/secrets/.env ]; do sleep 0.2; done; trap - TERM INT; "
    "set -a; . /run/secrets/.env; set +a; exec \"$@\"";

// Installs the rendered secrets from standard input, unless a copy is already there;
// written under a temporary name first so a reader never sees half a file.
constexpr char kDeliverScript[] =
    "umask 077; "
    "if [ -f /run/secrets/.env ]; then cat >/dev/null; exit 0; fi; "
    "t=/run/secrets/.env.tmp.$$; "
    "cat >\"$t\" && chmod 600 \"$t\" && mv -f \"$t\" /run/secrets/.env";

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

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts shell identifiers only: DB_PASS and _x pass, 2FA and MY-KEY do not. renderSecrets writes
// the name unquoted into a file that a shell sources, so a looser rule here would let a name be
// read as shell code.
bool validEnvName(std::string_view name) {
  if (name.empty() || !(isLetter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

// Makes an error without a status code, unlike the project id and quota size errors, which carry
// 400.
Error bodyError(std::string message) { return Error(std::move(message)); }

// The engine's time text (RFC 3339 with up to nanoseconds, UTC) as a time point;
// nullopt for the zero time the engine reports for a container never started.
std::optional<std::chrono::system_clock::time_point> parseEngineTime(const std::string& text) {
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &mon, &day, &hour, &min, &sec) != 6) {
    return std::nullopt;
  }
  // The engine's zero time is in year 1, so it ends here and the caller sees no start time.
  if (year <= 1) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the time zone of the process; mktime would shift the
  // result by the local offset.
  time_t secs = timegm(&tm);
  auto point = std::chrono::system_clock::from_time_t(secs);
  auto dot = text.find('.');
  if (dot != std::string::npos) {
    // Collects at most nine fraction digits and pads with zeros to nanoseconds. For ".5" one digit
    // is read, nanos is 5, and eight multiplications by ten make it 500000000. Further digits are
    // dropped.
    int64_t nanos = 0;
    int digits = 0;
    for (size_t i = dot + 1; i < text.size() && isDigit(text[i]) && digits < 9; ++i, ++digits) {
      nanos = nanos * 10 + (text[i] - '0');
    }
    while (digits++ < 9) nanos *= 10;
    point += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(nanos));
  }
  return point;
}

// A missing path or a value that is not a boolean reads as false, so callers need not tell the two
// apart.
bool boolAt(const Json& json, std::initializer_list<const char*> keys) {
  const Json* v = json_path(json, keys);
  return v && v->is_boolean() && v->get<bool>();
}

// Returns an empty text when the label is absent or not a text. Callers rely on that: an empty id
// never equals a project's id, and an empty port label fails to parse and is passed over.
std::string labelOf(const Json& container, const char* label) {
  const Json* labels = json_path(container, {"Config", "Labels"});
  if (!labels) labels = json_path(container, {"Labels"});  // list entries carry them at the top
  if (!labels || !labels->is_object()) return {};
  auto it = labels->find(label);
  return it != labels->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key and null both give an empty list. The order of the request is kept, which matters
// for tcpPorts because its first entry becomes the readiness probe port.
Result<std::vector<int>> readPortList(const JsonObjectReader& r, std::string_view key) {
  std::vector<int> out;
  const Json* v = r.find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return bodyError(std::string(key) + ": expected a list of port numbers");
  for (const auto& item : *v) {
    auto port = json_integer(item, 1, 65535, "port");
    if (!port.ok()) return bodyError(std::string(key) + ": every entry must be an integer 1–65535");
    out.push_back(static_cast<int>(*port));
  }
  return out;
}

// Takes null as an empty map, and refuses numbers and booleans instead of turning them into text,
// so a value reaches the container exactly as it was sent.
Result<std::vector<std::pair<std::string, std::string>>> readTextMap(const JsonObjectReader& r,
                                                                    std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* v = r.find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return bodyError(std::string(key) + ": expected a map of texts");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return bodyError(std::string(key) + ": every value must be a text");
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// The limit of five digits keeps the sum at 99999 or less, so it cannot overflow before the range
// check; "65536" gets that far and is refused there. Signs and spaces fail the digit test. The
// error text is empty because callers put their own message in its place.
Result<int> parsePortText(std::string_view text) {
  if (text.empty() || text.size() > 5) return Error("");
  int value = 0;
  for (char c : text) {
    if (!isDigit(c)) return Error("");
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return Error("");
  return value;
}

// Refuses control characters and DEL. The cast to unsigned makes bytes from 128 up count as large
// values, so UTF-8 text passes on platforms where char is signed as well.
bool is_visible_ascii_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 32 && c != 127; });
}

// The 64-bit type is needed: the largest memory limit, 65536 MiB, is 68719476736 bytes, which does
// not fit in 32 bits.
int64_t bytesOfMib(int64_t mib) { return mib * 1024 * 1024; }

}  // namespace

// ---- names and checks ----

Status validateProjectId(std::string_view id) {
  if (!is_uuid_v4_lower(id)) return Error(kInvalidProjectId, 400);
  return ok_status();
}

// Accepts three forms: a project id alone, the id with "-undo", or the id with "-stage-" and a
// second UUID. The check is this strict because the key becomes a directory name under the storage
// root, and the removal script passes that directory to rm -rf.
Status validateVolumeKey(std::string_view key) {
  constexpr size_t kIdLength = 36;
  if (key.size() < kIdLength || !is_uuid_v4_lower(key.substr(0, kIdLength))) {
    return Error(kInvalidProjectId, 400);
  }
  // The length test above guarantees at least 36 characters, so this cannot run past the end; for
  // a plain id it is empty.
  std::string_view rest = key.substr(kIdLength);
  if (rest.empty() || rest == "-undo") return ok_status();
  constexpr std::string_view stage = "-stage-";
  if (rest.substr(0, stage.size()) == stage && is_uuid_v4_lower(rest.substr(stage.size()))) {
    return ok_status();
  }
  return Error(kInvalidProjectId, 400);
}

std::string containerName(std::string_view id) { return "cv-" + std::string(id); }
std::string volumeName(std::string_view id) { return "cv-vol-" + std::string(id); }
std::string networkName(std::string_view id) { return "cv-net-" + std::string(id); }

// Derives the number from the first four bytes of the id's SHA-256 digest, highest byte first, so
// a digest beginning 00 00 01 02 gives 258. Nothing needs to be stored, since the same id leads to
// the same number. Two ids can share a number; the setup script's owner file detects that and
// exits with 12.
uint32_t quotaProjectNumber(std::string_view id) {
  std::string digest = sha256_raw(id);
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  uint32_t n = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
  // Zero is moved to 1 because XFS uses project 0 for files that belong to no project.
  return n == 0 ? 1 : n;
}

// Writes one NAME='value' assignment for each secret, to be sourced by a shell. Inside single
// quotes the shell expands nothing, so dollar signs, backslashes and line breaks in a value
// survive unchanged.
std::string renderSecrets(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::string out;
  for (const auto& [name, value] : secrets) {
    out += name;
    out += "='";
    for (char c : value) {
      if (c == '\'') {
        // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out += "'\n";
  }
  return out;
}

// An unset start time or exit code is written as null, so both keys are present in the answer even
// when there is no container.
Json ContainerState::toJson() const {
  Json out = Json::object();
  out["exists"] = exists;
  out["running"] = running;
  out["ready"] = ready;
  out["health"] = health;
  out["startedAt"] = startedAt ? Json(*startedAt) : Json();
  out["exitCode"] = exitCode ? Json(*exitCode) : Json();
  return out;
}

// Turns the request body into a typed request, stopping at the first fault. The id, image,
// cpuLimit and memLimitMb must be present; other fields may be missing or null and then keep the
// defaults of the request type. Nothing in the engine or the vault is touched here.
Result<CreateProjectRequest> parseCreateProjectRequest(const Json& body) {
  auto reader = JsonObjectReader::open(body, "struct CreateProjectRequest");
  if (!reader.ok()) return std::move(reader).error();
  const auto& r = *reader;
  CreateProjectRequest req;

  const Json* id = r.find("id");
  if (!id || !id->is_string()) return Error(kInvalidProjectId, 400);
  req.id = id->get<std::string>();
  CV_TRY_STATUS(validateProjectId(req.id));

  const Json* image = r.find("image");
  if (!image || !image->is_string() || image->get<std::string>().empty()) {
    return bodyError("image: required, a non-empty text");
  }
  req.image = image->get<std::string>();
  if (!is_visible_ascii_text(req.image)) return bodyError("image: must be printable text");

  if (const Json* v = r.find("presetKey"); v && !v->is_null()) {
    if (!v->is_string()) return bodyError("presetKey: expected a text");
    req.presetKey = v->get<std::string>();
  }
  if (const Json* v = r.find("startStopped"); v && !v->is_null()) {
    if (!v->is_boolean()) return bodyError("startStopped: expected a boolean");
    req.startStopped = v->get<bool>();
  }
  req.tcpPorts = CV_TRY(readPortList(r, "tcpPorts"));
  req.udpPorts = CV_TRY(readPortList(r, "udpPorts"));
  req.env = CV_TRY(readTextMap(r, "env"));
  req.secrets = CV_TRY(readTextMap(r, "secrets"));
  // Checked here, before anything exists, so a bad name creates nothing.
  for (const auto& [name, value] : req.secrets) {
    if (!validEnvName(name)) return Error(kInvalidEnvName);
  }

  if (const Json* v = r.find("storageGb"); v && !v->is_null()) {
    auto gb = json_integer(*v, 1, 2000, "storageGb");
    if (!gb.ok()) return bodyError("storageGb: expected an integer 1–2000");
    req.storageGb = *gb;
  }
  if (const Json* v = r.find("httpPort"); v && !v->is_null()) {
    auto port = json_integer(*v, 1, 65535, "httpPort");
    if (!port.ok()) return bodyError("httpPort: expected an integer 1–65535 or null");
    req.httpPort = static_cast<int>(*port);
  }
  const Json* cpu = r.find("cpuLimit");
  if (!cpu || !cpu->is_number()) return bodyError("cpuLimit: required, a number above 0 and at most 16");
  req.cpuLimit = cpu->get<double>();
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused as
  // well.
  if (!(req.cpuLimit > 0 && req.cpuLimit <= 16)) {
    return bodyError("cpuLimit: required, a number above 0 and at most 16");
  }
  const Json* mem = r.find("memLimitMb");
  if (!mem) return bodyError("memLimitMb: required, an integer 64–65536");
  auto memValue = json_integer(*mem, 64, 65536, "memLimitMb");
  if (!memValue.ok()) return bodyError("memLimitMb: required, an integer 64–65536");
  req.memLimitMb = *memValue;

  if (const Json* v = r.find("volumePath"); v && !v->is_null()) {
    if (!v->is_string() || v->get<std::string>().empty() || v->get<std::string>()[0] != '/') {
      return bodyError("volumePath: expected a text beginning with \"/\"");
    }
    req.volumePath = v->get<std::string>();
    if (req.volumePath.find(':') != std::string::npos || !is_visible_ascii_text(req.volumePath)) {
      return bodyError("volumePath: must be a plain absolute path");
    }
  }
  if (const Json* v = r.find("ports"); v && !v->is_null()) {
    if (!v->is_object()) return bodyError("ports: expected a map from port to host port");
    for (auto it = v->begin(); it != v->end(); ++it) {
      auto internal = parsePortText(it.key());
      if (!internal.ok()) return bodyError("ports: every key must be a port number 1–65535");
      // Starts as a failure, so a text that does not parse stays refused without a branch of its
      // own. The host port may be sent as 8080 or as "8080"; both end up as 8080.
      Result<int64_t> host = Error("");
      if (it.value().is_string()) {
        auto parsed = parsePortText(it.value().get<std::string>());
        if (parsed.ok()) host = int64_t(*parsed);
      } else {
        host = json_integer(it.value(), 1, 65535, "port");
      }
      if (!host.ok()) return bodyError("ports: every value must be a port number 1–65535");
      req.ports.emplace_back(*internal, static_cast<int>(*host));
    }
  }
  if (const Json* v = r.find("command"); v && !v->is_null()) {
    // Null or a missing key leaves the command unset, and createProject then uses the image's own.
    // An empty list still counts as a set command and is passed on as empty.
    if (!v->is_array()) return bodyError("command: expected a list of texts");
    std::vector<std::string> command;
    for (const auto& item : *v) {
      if (!item.is_string()) return bodyError("command: every entry must be a text");
      command.push_back(item.get<std::string>());
    }
    req.command = std::move(command);
  }
  return req;
}

// ---- ProjectContainers ----

ProjectContainers::ProjectContainers(engine::EngineClient& engine, SecretVault& vault,
                                     ContainerSettings settings)
    : engine_(engine), vault_(vault), settings_(std::move(settings)) {}

// Uses the log function from the settings when there is one and standard error otherwise.
void ProjectContainers::log(const std::string& line) const {
  if (settings_.log) {
    settings_.log(line);
  } else {
    std::cerr << line << std::endl;
  }
}

// Looks first and creates only when nothing is found, so repeated calls are harmless. Another task
// can create the network between the two steps, and the conflict answer to that race is treated as
// success.
Task<Status> ProjectContainers::ensureNetwork(std::string name) {
  auto found = co_await engine_.inspectNetwork(name);
  if (!found.ok()) co_return std::move(found).error();
  if (found->has_value()) co_return ok_status();
  Json spec = Json::object();
  spec["Name"] = name;
  spec["Driver"] = "bridge";
  spec["CheckDuplicate"] = true;
  auto created = co_await engine_.createNetwork(std::move(spec));
  // A concurrent creator may have won; that is the state we wanted.
  if (!created.ok() && created.error().code() != 409) co_return std::move(created).error();
  co_return ok_status();
}

Task<Status> ProjectContainers::ensureProjectNetwork(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  co_return co_await ensureNetwork(networkName(id));
}

// Gives the image for the quota helper: the configured one, or else the image this agent itself
// runs from. The second case relies on Docker setting a container's host name to its short id by
// default, so the host name can be used to inspect the agent's own container. An agent with
// another host name, or outside a container, needs the setting.
Task<Result<std::string>> ProjectContainers::agentImage() {
  if (!settings_.agentImage.empty()) co_return settings_.agentImage;
  // The array is zeroed and one byte is held back, so the name stays terminated even when
  // gethostname cuts it short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) co_return errno_error().context("no host name");
  auto self = co_await engine_.inspectContainer(host);
  if (!self.ok()) co_return std::move(self).error();
  if (!self->has_value()) co_return Error("Could not find the agent's own container");
  std::string image = json_text_at(**self, {"Image"});
  if (image.empty()) co_return Error("Could not find the agent's own image");
  co_return image;
}

// Pulls only when the image is absent locally, so a copy already present is used without
// contacting a registry. createProject does not use this; it pulls on each new deployment.
Task<Status> ProjectContainers::ensureImage(std::string ref) {
  auto found = co_await engine_.inspectImage(ref);
  if (!found.ok()) co_return std::move(found).error();
  if (found->has_value()) co_return ok_status();
  co_return co_await engine_.pullImage(ref);
}

// Runs a shell script in a short-lived container that sees the project directories as /storage and
// the quota owner records as /quota-ids. A helper that cannot run and a script that exits with a
// nonzero code both come back as errors, the second with the script's output.
Task<Status> ProjectContainers::runQuotaHelper(std::string script, std::vector<std::string> args) {
  auto image = co_await agentImage();
  if (!image.ok()) co_return std::move(image).error();
  const std::string& root = settings_.storageRoot;
  HelperSpec spec;
  spec.image = *image;
  spec.entrypoint = {"/bin/sh", "-c"};
  // With sh -c, the word after the script becomes $0, so "quota-helper" has to stand there for the
  // arguments that follow to arrive as $1, $2 and $3.
  spec.cmd = {std::move(script), "quota-helper"};
  for (auto& arg : args) spec.cmd.push_back(std::move(arg));
  spec.cap_drop = {"ALL"};
  // All other capabilities are dropped. SYS_ADMIN is needed to set quotas and MKNOD to create the
  // device node in the script; the last two let it work on files owned by other users.
  spec.cap_add = {"SYS_ADMIN", "MKNOD", "DAC_OVERRIDE", "FOWNER"};
  spec.binds = {root + "/projects:/storage", root + "/quota-ids:/quota-ids"};
  auto ran = co_await run_helper(engine_, spec);
  if (!ran.ok()) co_return std::move(ran).error();
  // A leftover helper container does not change what the script did, so this is logged and the
  // exit code still decides the result.
  if (!ran->removed.ok()) log("quota helper removal failed: " + ran->removed.error().message());
  if (ran->exit_code != 0) {
    std::string detail = std::move(ran->output);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    co_return Error("quota helper exited with " + std::to_string(ran->exit_code) +
                    (detail.empty() ? "" : ": " + detail));
  }
  co_return ok_status();
}

Task<Status> ProjectContainers::ensureQuotaVolume(std::string id, int64_t sizeGb,
                                                  std::map<std::string, std::string> labels) {
  // The wider volume key check is used here instead of the project id check, so "-undo" and
  // "-stage-" volumes can have quotas too.
  CV_CO_TRY_STATUS(validateVolumeKey(id));
  if (sizeGb < 1 || sizeGb > 2000) co_return Error(kInvalidStorageQuota, 400);
  const std::string name = volumeName(id);
  auto existing = co_await engine_.inspectVolume(name);
  if (!existing.ok()) co_return std::move(existing).error();
  Json spec = Json::object();
  spec["Name"] = name;
  spec["Driver"] = "local";
  Json labelJson = Json::object();
  for (const auto& [k, v] : labels) labelJson[k] = v;
  spec["Labels"] = std::move(labelJson);
  // Outside production there is no quota: a plain named volume is made, or an existing one kept as
  // it is, and the size has no effect.
  if (!settings_.production) {
    if (existing->has_value()) co_return ok_status();
    auto created = co_await engine_.createVolume(std::move(spec));
    if (!created.ok()) co_return std::move(created).error();
    co_return ok_status();
  }

  const std::string dir = settings_.storageRoot + "/projects/" + id;
  // An existing volume is accepted only when it is a bind onto this project's quota directory. Any
  // other volume keeps its data elsewhere, where the quota would not apply, so the call stops
  // before changing anything.
  if (existing->has_value()) {
    const Json& vol = **existing;
    bool bound = json_text_at(vol, {"Driver"}) == "local" && json_text_at(vol, {"Options", "o"}) == "bind" &&
                 json_text_at(vol, {"Options", "device"}) == dir;
    if (!bound) co_return Error(kLegacyVolume);
  }
  std::vector<std::string> args = {id, std::to_string(quotaProjectNumber(id)), std::to_string(sizeGb)};
  // This has to come before the volume is created, because the script makes the directory that the
  // volume binds to. It also runs for an existing volume, so a new size takes effect: moving from
  // 10 to 20 sets the hard limit to 20 GiB.
  Status quota = co_await runQuotaHelper(kQuotaSetupScript, std::move(args));
  if (!quota.ok()) {
    // The detailed cause goes to the log, while the caller gets a fixed message without helper
    // output.
    log("quota setup for " + id + " failed: " + quota.error().joined());
    co_return Error(kQuotaSetupFailed);
  }
  Json opts = Json::object();
  // These options make the local driver bind mount the directory, so data written to the volume
  // lands where the project quota counts it.
  opts["type"] = "none";
  opts["o"] = "bind";
  opts["device"] = dir;
  spec["DriverOpts"] = std::move(opts);
  auto created = co_await engine_.createVolume(std::move(spec));
  if (!created.ok()) co_return std::move(created).error();
  co_return ok_status();
}

// Removes the project's directory and, if this id owns it, the record of its quota number.
// Removing a bind volume leaves the directory behind, so production needs this extra step;
// elsewhere the data goes with the volume and there is nothing to do.
Task<Status> ProjectContainers::deleteQuotaVolume(std::string id) {
  CV_CO_TRY_STATUS(validateVolumeKey(id));
  if (!settings_.production) co_return ok_status();
  std::vector<std::string> args = {id, std::to_string(quotaProjectNumber(id))};
  co_return co_await runQuotaHelper(kQuotaDeleteScript, std::move(args));
}

// ---- deployment ----

namespace {

// Port keys ("53/tcp") and their host ports, in request order.
std::vector<std::pair<std::string, int>> portBindings(const CreateProjectRequest& req) {
  auto listed = [](const std::vector<int>& list, int port) {
    return std::find(list.begin(), list.end(), port) != list.end();
  };
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [internal, host] : req.ports) {
    std::vector<const char*> protocols;
    // A port listed for both protocols is published twice: 53 mapped to host port 5300 gives
    // "53/tcp" and "53/udp", both on 5300. A port in neither list is taken as TCP. Ports that
    // appear only in the lists, without a mapping, are not published.
    if (listed(req.udpPorts, internal)) {
      if (listed(req.tcpPorts, internal)) protocols.push_back("tcp");
      protocols.push_back("udp");
    } else {
      protocols.push_back("tcp");
    }
    for (const char* proto : protocols) out.emplace_back(std::to_string(internal) + "/" + proto, host);
  }
  return out;
}

// Docker reports an unset entrypoint or command as null, which gives an empty list here.
std::vector<std::string> stringList(const Json* v) {
  std::vector<std::string> out;
  if (v && v->is_array()) {
    for (const auto& item : *v) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

Task<Result<std::string>> ProjectContainers::createProject(CreateProjectRequest req) {
  // The request was checked by parseCreateProjectRequest; the id is checked again
  // because it goes into every name below.
  CV_CO_TRY_STATUS(validateProjectId(req.id));
  for (const auto& [name, value] : req.secrets) {
    if (!validEnvName(name)) co_return Error(kInvalidEnvName);
  }
  // The hook is optional. It runs before the network and volume are looked at, and its failure
  // ends the deployment with nothing created.
  if (finishReplacement) CV_CO_TRY_STATUS(co_await finishReplacement(req.id));

  const std::string id = req.id;
  const std::string name = containerName(id);
  const std::string network = networkName(id);
  const std::string volume = volumeName(id);

  // What this call made, so a failure before the container exists leaves the engine
  // as it found it. The quota directory is kept: it may hold earlier data.
  bool madeNetwork = false, madeVolume = false, madeSecrets = false;
  // Undoes only what the flags say this call made, so an earlier deployment's volume or secrets
  // survive a failed attempt. Its own failures are logged and do not replace the error that led
  // here.
  auto cleanUp = [&]() -> Task<void> {
    if (madeSecrets) {
      auto job = [&] { return vault_.removeSecrets(id); };
      auto removed = co_await run_blocking(std::move(job));
      if (!removed.ok()) log("secret clean-up for " + id + " failed: " + removed.error().message());
    }
    if (madeVolume) {
      auto removed = co_await engine_.removeVolume(volume);
      if (!removed.ok() && removed.error().code() != 404) {
        log("volume clean-up for " + id + " failed: " + removed.error().message());
      }
    }
    if (madeNetwork) {
      auto removed = co_await engine_.removeNetwork(network);
      if (!removed.ok() && removed.error().code() != 404) {
        log("network clean-up for " + id + " failed: " + removed.error().message());
      }
    }
  };

  // The steps sit in an inner coroutine so that each early return, whatever step it comes from,
  // passes the one clean-up check after it.
  Result<std::string> outcome = co_await [&]() -> Task<Result<std::string>> {
    auto net = co_await engine_.inspectNetwork(network);
    if (!net.ok()) co_return std::move(net).error();
    // Set before creation is attempted, so a creation that fails halfway is cleaned up too. That
    // is why the clean-up accepts a 404 for something that never came to exist.
    madeNetwork = !net->has_value();
    CV_CO_TRY_STATUS(co_await ensureNetwork(network));

    auto vol = co_await engine_.inspectVolume(volume);
    if (!vol.ok()) co_return std::move(vol).error();
    madeVolume = !vol->has_value();
    CV_CO_TRY_STATUS(co_await ensureQuotaVolume(id, req.storageGb.value_or(kDefaultStorageGb)));

    auto existing = co_await engine_.inspectContainer(name);
    if (!existing.ok()) co_return std::move(existing).error();
    // A container with this name means the project was deployed before. It is started if wanted
    // and its id returned, while the image, environment, limits and secrets of the new request are
    // not applied to it.
    if (existing->has_value()) {
      const Json& c = **existing;
      // Something made by someone else must stay untouched, and so must its
      // network and volume if this call made them.
      if (labelOf(c, kLabelProject) != id) co_return Error(kOwnershipMismatch);
      // The flags are cleared before the start, because a failing start must not take the volume
      // or network away from a container that uses them.
      madeNetwork = madeVolume = false;
      if (!req.startStopped) CV_CO_TRY_STATUS(co_await startProject(id));
      co_return json_text_at(c, {"Id"});
    }

    CV_CO_TRY_STATUS(co_await engine_.pullImage(req.image));
    // Read after the pull, because the tag may point to another image since then. The container is
    // created from the image's id, so it matches the entrypoint and command read here.
    auto image = co_await engine_.inspectImage(req.image);
    if (!image.ok()) co_return std::move(image).error();
    if (!image->has_value()) co_return Error("No such image: " + req.image, 404);
    const Json& img = **image;

    const bool hasSecrets = !req.secrets.empty();
    auto readJob = [&] { return vault_.readSecrets(id); };
    auto hadSecrets = co_await run_blocking(std::move(readJob));
    // True only when the vault was read and held nothing. If the read fails, earlier secrets may
    // exist, so the clean-up must leave them alone.
    madeSecrets = hadSecrets.ok() && !hadSecrets->has_value();
    auto saveJob = [&] { return vault_.saveSecrets(id, req.secrets); };
    // The secrets must be stored before the container starts, since delivery reads them back from
    // the vault and not from the request.
    CV_CO_TRY_STATUS(co_await run_blocking(std::move(saveJob)));

    Json config = Json::object();
    config["Image"] = json_text_at(img, {"Id"});
    Json env = Json::array();
    for (const auto& [k, v] : req.env) env.push_back(k + "=" + v);
    env.push_back(std::string("CORVANTIS_SECRETS_REQUIRED=") + (hasSecrets ? "1" : "0"));
    config["Env"] = std::move(env);
    // Only the wrapped case below needs this combined list; without the wrapper the engine falls
    // back to the image's command by itself.
    std::vector<std::string> command =
        req.command ? *req.command : stringList(json_path(img, {"Config", "Cmd"}));
    // Replacing the entrypoint makes Docker ignore the image's own entrypoint and command, so both
    // are passed on as arguments. An entrypoint of ["entry.sh"] with the command ["serve"] becomes
    // the command ["entry.sh", "serve"], which the wrapper runs through exec once the secrets are
    // loaded. With an empty or "custom" preset key the image's entrypoint stays in place.
    if (hasSecrets && !req.presetKey.empty() && req.presetKey != "custom") {
      std::vector<std::string> run = stringList(json_path(img, {"Config", "Entrypoint"}));
      run.insert(run.end(), command.begin(), command.end());
      config["Entrypoint"] = Json::array({"/bin/sh", "-c", kSecretsEntrypoint, "corvantis-secrets"});
      config["Cmd"] = run;
    } else if (req.command) {
      config["Cmd"] = *req.command;
    }
    // Later calls read these back: startProject and reconcileSecrets use the secrets label,
    // getState the port and preset labels. A changed name or format must keep those readers
    // working for containers that already exist.
    Json labels = Json::object();
    labels[kLabelProject] = id;
    labels[kLabelPreset] = req.presetKey;
    labels[kLabelSecrets] = hasSecrets ? "true" : "false";
    labels[kLabelHttpPort] = req.httpPort ? std::to_string(*req.httpPort) : "";
    // Only the first TCP port is recorded; an empty text means there is none to probe.
    labels[kLabelTcpProbe] = req.tcpPorts.empty() ? "" : std::to_string(req.tcpPorts.front());
    labels[kLabelStorageGb] = std::to_string(req.storageGb.value_or(kDefaultStorageGb));
    config["Labels"] = std::move(labels);

    Json exposed = Json::object();
    Json bindings = Json::object();
    for (const auto& [key, hostPort] : portBindings(req)) {
      exposed[key] = Json::object();
      bindings[key] = Json::array(
          {Json::object({{"HostIp", settings_.publicBindIp}, {"HostPort", std::to_string(hostPort)}})});
    }
    config["ExposedPorts"] = std::move(exposed);

    Json host = Json::object();
    host["Memory"] = bytesOfMib(req.memLimitMb);
    // Docker counts memory and swap together in this limit, so setting it equal to the memory
    // limit leaves the container no swap.
    host["MemorySwap"] = bytesOfMib(req.memLimitMb);
    // The process limit grows with memory but never falls below 512: a limit of 256 MiB gives 512
    // processes, one of 2048 MiB gives 2048.
    host["PidsLimit"] = std::max<int64_t>(512, req.memLimitMb);
    // The engine counts in billionths of a processor, so 1.5 becomes 1500000000. Rounding avoids
    // losing a unit where the product falls just below a whole number.
    host["NanoCpus"] = static_cast<int64_t>(std::llround(req.cpuLimit * 1e9));
    host["SecurityOpt"] = Json::array({"no-new-privileges:true"});
    host["LogConfig"] =
        Json::object({{"Type", "json-file"}, {"Config", Json::object({{"max-size", "10m"}, {"max-file", "3"}})}});
    if (settings_.production) host["StorageOpt"] = Json::object({{"size", "2G"}});
    host["Mounts"] = Json::array(
        {Json::object({{"Type", "volume"}, {"Source", volume}, {"Target", req.volumePath}})});
    host["PortBindings"] = std::move(bindings);
    host["NetworkMode"] = network;
    host["RestartPolicy"] = Json::object({{"Name", "unless-stopped"}});
    if (hasSecrets) host["Tmpfs"] = Json::object({{kSecretsDir, kSecretsTmpfs}});
    config["HostConfig"] = std::move(host);
    config["NetworkingConfig"] =
        Json::object({{"EndpointsConfig", Json::object({{network, Json::object()}})}});

    auto created = co_await engine_.createContainer(name, std::move(config));
    if (!created.ok()) co_return std::move(created).error();
    // From here on the container exists; a later deployment re-attaches to it.
    madeNetwork = madeVolume = madeSecrets = false;
    // A container created stopped gets no secrets yet; they stay in the vault until startProject
    // delivers them.
    if (!req.startStopped) {
      CV_CO_TRY_STATUS(co_await engine_.startContainer(name));
      // Delivery must follow the start, because exec needs a running container and the tmpfs is
      // mounted only then. The wrapper entrypoint waits for the file in the meantime. If this step
      // fails, the container remains and the error is returned.
      if (hasSecrets) CV_CO_TRY_STATUS(co_await deliverSecretsTo(name, id));
    }
    co_return std::move(created).value();
  }();
  // Once the container has been created or found the flags are false, so this call then removes
  // nothing.
  if (!outcome.ok()) co_await cleanUp();
  co_return outcome;
}

// ---- run state ----

Task<Status> ProjectContainers::startProject(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  const std::string name = containerName(id);
  auto inspected = co_await engine_.callJson(Verb::get, "/containers/" + name + "/json");
  if (!inspected.ok()) co_return std::move(inspected).error();
  const bool secrets = labelOf(*inspected, kLabelSecrets) == "true";
  // Volume recovery runs only for a stopped container and before the start, so it does not work on
  // the volume while this container is using it.
  if (!boolAt(*inspected, {"State", "Running"})) {
    if (recoverVolume) CV_CO_TRY_STATUS(co_await recoverVolume(id));
    CV_CO_TRY_STATUS(co_await engine_.startContainer(name));
  }
  // Done for a running container as well, since an earlier start may have failed before the
  // delivery. The install script leaves an existing copy alone, so repeating it is harmless.
  if (secrets) CV_CO_TRY_STATUS(co_await deliverSecretsTo(name, id));
  co_return ok_status();
}

// A missing container is already in the wanted state, so a 404 is success. A container that
// ignores the stop signal is killed after the ten-second grace period.
Task<Status> ProjectContainers::stopProject(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  auto stopped = co_await engine_.stopContainer(containerName(id), kStopGraceSeconds);
  if (!stopped.ok() && stopped.error().code() != 404) co_return stopped;
  co_return ok_status();
}

// Goes through a full stop and start instead of the engine's restart, because the stop empties the
// secrets tmpfs and startProject is what fills it again.
Task<Status> ProjectContainers::restartProject(std::string id) {
  CV_CO_TRY_STATUS(co_await stopProject(id));
  co_return co_await startProject(id);
}

Task<Result<bool>> ProjectContainers::probe(std::string id, int port) {
  CV_CO_TRY_STATUS(co_await ensureImage(kBusyboxImage));
  HelperSpec spec;
  // The -z option only tests whether the port accepts a connection, and -w 2 gives up after two
  // seconds. The container's name resolves because Docker provides DNS on user-defined networks.
  spec.cmd = {"nc", "-z", "-w", "2", containerName(id), std::to_string(port)};
  // The probe must reach the project's container, so it joins the project's own
  // network, and only that one.
  spec.network = networkName(id);
  spec.memory_bytes = bytesOfMib(16);
  spec.pids = 16;
  auto ran = co_await run_helper(engine_, spec, /*collect=*/false);
  if (!ran.ok()) co_return std::move(ran).error();
  if (!ran->removed.ok()) log("readiness probe removal failed: " + ran->removed.error().message());
  // A refused connection or a timeout is an ordinary false; an error is returned only when the
  // probe itself could not be run.
  co_return ran->exit_code == 0;
}

Task<Result<ContainerState>> ProjectContainers::getState(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  auto inspected = co_await engine_.inspectContainer(containerName(id));
  if (!inspected.ok()) co_return std::move(inspected).error();
  ContainerState state;
  // No container is a valid answer: the untouched default state is returned, not an error.
  if (!inspected->has_value()) co_return state;
  const Json& c = **inspected;
  state.exists = true;
  // Docker reports Running as true while a container waits between restart attempts, so Restarting
  // has to be excluded or a crash loop would look like a running project.
  state.running = boolAt(c, {"State", "Running"}) && !boolAt(c, {"State", "Restarting"});
  std::string health = json_text_at(c, {"State", "Health", "Status"});
  // Any other text, including the empty one for a container without a health check, is reported as
  // "none".
  state.health = (health == "healthy" || health == "unhealthy" || health == "starting") ? health : "none";
  state.ready = state.running && (state.health == "none" || state.health == "healthy");
  std::string started = json_text_at(c, {"State", "StartedAt"});
  auto startedAt = parseEngineTime(started);
  if (startedAt) state.startedAt = started;
  if (state.ready && state.health == "none") {
    // Without a known start time the container is not ready. With one, a container started 2
    // seconds ago is not ready and one started 3 seconds ago is.
    state.ready = startedAt && std::chrono::system_clock::now() - *startedAt >= kReadyAfterStart;
  }
  int probePort = 0;
  // The HTTP port is preferred and the first TCP port comes second. An empty or malformed label
  // does not parse, so the search moves on.
  for (const char* label : {kLabelHttpPort, kLabelTcpProbe}) {
    if (probePort) break;
    auto parsed = parsePortText(labelOf(c, label));
    if (parsed.ok()) probePort = *parsed;
  }
  // With no usable port label, the preset decides: a "redis" project is probed on 6379. An unknown
  // preset leaves the port at 0, and readiness then rests on health and uptime alone.
  if (!probePort) {
    static const std::vector<std::pair<std::string, int>> kPresetPorts = {
        {"postgres", 5432}, {"mariadb", 3306}, {"mongodb", 27017}, {"redis", 6379}};
    std::string preset = labelOf(c, kLabelPreset);
    for (const auto& [key, port] : kPresetPorts) {
      if (key == preset) probePort = port;
    }
  }
  // The probe starts a helper container, so it runs only after the cheaper checks have passed. A
  // probe that cannot run fails the whole call instead of reporting the project as not ready.
  if (state.ready && probePort) {
    auto probed = co_await probe(id, probePort);
    if (!probed.ok()) co_return std::move(probed).error();
    state.ready = *probed;
  }
  // The exit code is given only when the container is not running, which includes one waiting to
  // be restarted.
  if (!state.running) {
    const Json* code = json_path(c, {"State", "ExitCode"});
    if (code && code->is_number_integer()) state.exitCode = code->get<int64_t>();
  }
  co_return state;
}

// ---- removal ----

Task<Status> ProjectContainers::destroyProject(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  if (finishReplacement) CV_CO_TRY_STATUS(co_await finishReplacement(id));
  // Containers go first because the engine refuses to remove a volume that is still in use. The
  // loop stops at the first real failure, so data and secrets are kept until both containers are
  // gone and the call can be repeated.
  const std::vector<std::string> containers = {"cv-ssh-" + id, containerName(id)};
  for (const std::string& name : containers) {
    auto removed = co_await engine_.removeContainer(name, true, true);
    if (!removed.ok() && removed.error().code() != 404) co_return removed;
  }
  auto volume = co_await engine_.removeVolume(volumeName(id));
  if (!volume.ok() && volume.error().code() != 404) co_return volume;
  // This follows the volume's removal, so the directory is not deleted beneath a volume that still
  // points to it.
  CV_CO_TRY_STATUS(co_await deleteQuotaVolume(id));
  auto removeJob = [&] { return vault_.removeSecrets(id); };
  CV_CO_TRY_STATUS(co_await run_blocking(std::move(removeJob)));

  const std::string network = networkName(id);
  // Wrapped so that its failures end up in one status, which is logged below without failing the
  // removal.
  Status net = co_await [&]() -> Task<Status> {
    auto found = co_await engine_.inspectNetwork(network);
    if (!found.ok()) co_return std::move(found).error();
    if (!found->has_value()) co_return ok_status();
    // Docker refuses to remove a network with attached containers, so whatever is still connected
    // is detached first. One that has left in the meantime gives a 404 and is skipped.
    if (const Json* attached = json_path(**found, {"Containers"}); attached && attached->is_object()) {
      for (auto it = attached->begin(); it != attached->end(); ++it) {
        auto detached = co_await engine_.disconnectNetwork(network, it.key(), true);
        if (!detached.ok() && detached.error().code() != 404) co_return detached;
      }
    }
    auto removed = co_await engine_.removeNetwork(network);
    if (!removed.ok() && removed.error().code() != 404) co_return removed;
    co_return ok_status();
  }();
  // By now the containers, volume and secrets are gone, so a network that cannot be removed leaves
  // no project data behind and the call still succeeds.
  if (!net.ok()) log("network removal for " + id + " failed: " + net.error().joined());
  co_return ok_status();
}

// ---- secrets ----

Task<Status> ProjectContainers::deliverSecrets(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  co_return co_await deliverSecretsTo(containerName(id), id);
}

// Takes the container as a separate argument because callers address it differently: by its name
// after a start, and by its engine id in reconcileSecrets. The project id selects the entry in the
// vault.
Task<Status> ProjectContainers::deliverSecretsTo(std::string container, std::string id) {
  auto readJob = [&] { return vault_.readSecrets(id); };
  auto stored = co_await run_blocking(std::move(readJob));
  if (!stored.ok()) co_return std::move(stored).error();
  // Nothing stored, or an empty set, counts as delivered, and no process is started in the
  // container.
  if (!stored->has_value() || (*stored)->empty()) co_return ok_status();
  std::vector<std::string> argv = {"/bin/sh", "-c", kDeliverScript};
  // The values travel over standard input, so they do not appear in the command line, where a
  // process listing inside the container would show them.
  auto ran = co_await engine_.exec(container, std::move(argv), renderSecrets(**stored));
  if (!ran.ok()) co_return std::move(ran).error().context(kSecretsInstallFailed);
  // The caller gets only the fixed message; the script's output is left out.
  if (ran->exitCode != 0) co_return Error(kSecretsInstallFailed);
  co_return ok_status();
}

// Offers the secrets again to running containers labelled as having them, which covers a start
// that was never followed by a delivery, such as one by the engine's restart policy. It returns no
// status: failures are logged.
Task<void> ProjectContainers::reconcileSecrets() {
  Json filters = Json::object();
  // Label filters must all match, so a container needs the project label, with any value, and the
  // secrets label set to true.
  filters["label"] = Json::array({kLabelProject, std::string(kLabelSecrets) + "=true"});
  filters["status"] = Json::array({"running"});
  auto listed = co_await engine_.listContainers(std::move(filters), false);
  if (!listed.ok()) {
    log("secret delivery: could not list containers: " + listed.error().message());
    co_return;
  }
  if (!listed->is_array()) co_return;
  for (const auto& c : *listed) {
    std::string id = labelOf(c, kLabelProject);
    std::string container = json_text_at(c, {"Id"});
    // The id comes from a label, which anyone creating a container can set, so it is checked
    // before it is used to look up secrets.
    if (!validateProjectId(id).ok() || container.empty()) continue;
    auto delivered = co_await deliverSecretsTo(container, id);
    // One container's failure does not keep the remaining ones from being served.
    if (!delivered.ok()) log("secret delivery to " + containerName(id) + " failed: " + delivered.error().joined());
  }
}

}  // namespace cv::agent
