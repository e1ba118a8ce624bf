/*
 * Turns the JSON body of a create-project call into a CreateProjectRequest, field by field, and
 * stops at the first rule that fails. Two small readers handle the shapes that occur twice, port
 * lists and text maps, and hand back a Result that CV_TRY unwraps or passes up. Optional fields
 * treat a missing key and an explicit null alike: the struct's default stays. Parsing fills only
 * the request object, so a refused body changes nothing else.
 */
#include "containers.h"

#include <algorithm>

#include "containers/container_facts.h"

namespace cv::agent {

using namespace containers;

namespace {

// Sets no code of its own, unlike the project id errors below, which pass 400 explicitly.
Error body_error(std::string message) { return Error(std::move(message)); }

// A missing key, a null and an empty list all give an empty vector. Order and duplicates are kept,
// and one bad entry refuses the whole list.
Result<std::vector<int>> read_port_list(const JsonObjectReader& r, std::string_view key) {
  std::vector<int> out;
  const Json* v = r.find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return body_error(std::string(key) + ": expected a list of port numbers");
  for (const auto& item : *v) {
    auto port = json_integer(item, 1, 65535, "port");
    if (!port.ok()) return body_error(std::string(key) + ": every entry must be an integer 1–65535");
    out.push_back(static_cast<int>(*port));
  }
  return out;
}

// Judges only the type of the values; a rule on names, such as the one for secrets, is left to the
// caller.
Result<std::vector<std::pair<std::string, std::string>>> read_text_map(const JsonObjectReader& r,
                                                                    std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* v = r.find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return body_error(std::string(key) + ": expected a map of texts");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return body_error(std::string(key) + ": every value must be a text");
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Refuses the control bytes 0–31 and 127 and accepts the rest, space and bytes from 128 up
// included: the cast turns a signed char of -61 into 195, which passes. An empty text passes too,
// so emptiness needs its own check.
bool is_visible_ascii_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 32 && c != 127; });
}

}  // namespace

Result<CreateProjectRequest> parse_create_project_request(const Json& body) {
  auto reader = JsonObjectReader::open(body, "struct CreateProjectRequest");
  if (!reader.ok()) return std::move(reader).error();
  const auto& r = *reader;
  CreateProjectRequest req;

  const Json* id = r.find("id");
  // A missing id, one of another type and a malformed one all give the same error and code.
  if (!id || !id->is_string()) return Error(kInvalidProjectId, 400);
  req.id = id->get<std::string>();
  CV_TRY_STATUS(validate_project_id(req.id));

  const Json* image = r.find("image");
  if (!image || !image->is_string() || image->get<std::string>().empty()) {
    return body_error("image: required, a non-empty text");
  }
  req.image = image->get<std::string>();
  if (!is_visible_ascii_text(req.image)) return body_error("image: must be printable text");

  if (const Json* v = r.find("presetKey"); v && !v->is_null()) {
    if (!v->is_string()) return body_error("presetKey: expected a text");
    req.presetKey = v->get<std::string>();
  }
  if (const Json* v = r.find("startStopped"); v && !v->is_null()) {
    if (!v->is_boolean()) return body_error("startStopped: expected a boolean");
    req.startStopped = v->get<bool>();
  }
  req.tcpPorts = CV_TRY(read_port_list(r, "tcpPorts"));
  req.udpPorts = CV_TRY(read_port_list(r, "udpPorts"));
  req.env = CV_TRY(read_text_map(r, "env"));
  req.secrets = CV_TRY(read_text_map(r, "secrets"));
  // Checked here, before anything exists, so a bad name creates nothing.
  for (const auto& [name, value] : req.secrets) {
    // render_secrets writes names without quoting them, so names need a rule here while values may
    // hold any text.
    if (!valid_env_name(name)) return Error(kInvalidEnvName);
  }

  if (const Json* v = r.find("storageGb"); v && !v->is_null()) {
    // The same range is enforced again by ensure_quota_volume, so the two must change together.
    auto gb = json_integer(*v, 1, 2000, "storageGb");
    if (!gb.ok()) return body_error("storageGb: expected an integer 1–2000");
    req.storageGb = *gb;
  }
  if (const Json* v = r.find("httpPort"); v && !v->is_null()) {
    auto port = json_integer(*v, 1, 65535, "httpPort");
    if (!port.ok()) return body_error("httpPort: expected an integer 1–65535 or null");
    req.httpPort = static_cast<int>(*port);
  }
  const Json* cpu = r.find("cpuLimit");
  if (!cpu || !cpu->is_number()) return body_error("cpuLimit: required, a number above 0 and at most 16");
  req.cpuLimit = cpu->get<double>();
  // Written as a negated range so that NaN is refused as well, since its comparisons are all
  // false. 0.5 and 16 pass, 0 does not.
  if (!(req.cpuLimit > 0 && req.cpuLimit <= 16)) {
    return body_error("cpuLimit: required, a number above 0 and at most 16");
  }
  const Json* mem = r.find("memLimitMb");
  // This field is required, so null is not skipped as it is for optional fields but goes to
  // json_integer like any other value.
  if (!mem) return body_error("memLimitMb: required, an integer 64–65536");
  auto memValue = json_integer(*mem, 64, 65536, "memLimitMb");
  if (!memValue.ok()) return body_error("memLimitMb: required, an integer 64–65536");
  req.memLimitMb = *memValue;

  if (const Json* v = r.find("volumePath"); v && !v->is_null()) {
    // The type test must stay first, because get<std::string> throws on a value of another type.
    if (!v->is_string() || v->get<std::string>().empty() || v->get<std::string>()[0] != '/') {
      return body_error("volumePath: expected a text beginning with \"/\"");
    }
    req.volumePath = v->get<std::string>();
    // A colon separates the two sides of a bind such as "/data:/storage", so the path may not
    // contain one.
    if (req.volumePath.find(':') != std::string::npos || !is_visible_ascii_text(req.volumePath)) {
      return body_error("volumePath: must be a plain absolute path");
    }
  }
  if (const Json* v = r.find("ports"); v && !v->is_null()) {
    if (!v->is_object()) return body_error("ports: expected a map from port to host port");
    for (auto it = v->begin(); it != v->end(); ++it) {
      // JSON keys are always texts, while the host port may be a text or a number: {"80": "8080"}
      // and {"80": 8080} both give the pair (80, 8080).
      auto internal = parse_port_text(it.key());
      if (!internal.ok()) return body_error("ports: every key must be a port number 1–65535");
      // Starts as a failure so that a text that does not parse reaches the shared check below
      // without a branch of its own.
      Result<int64_t> host = Error("");
      if (it.value().is_string()) {
        auto parsed = parse_port_text(it.value().get<std::string>());
        if (parsed.ok()) host = int64_t(*parsed);
      } else {
        host = json_integer(it.value(), 1, 65535, "port");
      }
      if (!host.ok()) return body_error("ports: every value must be a port number 1–65535");
      req.ports.emplace_back(*internal, static_cast<int>(*host));
    }
  }
  if (const Json* v = r.find("command"); v && !v->is_null()) {
    if (!v->is_array()) return body_error("command: expected a list of texts");
    // Collected aside and assigned once all entries have passed. An empty list is still assigned,
    // unlike a missing or null key.
    std::vector<std::string> command;
    for (const auto& item : *v) {
      if (!item.is_string()) return body_error("command: every entry must be a text");
      command.push_back(item.get<std::string>());
    }
    req.command = std::move(command);
  }
  return req;
}

}  // namespace cv::agent
