/*
 * Checks project ids and volume keys and derives engine object names and a quota number from them.
 * The names are plain concatenation, so validation has to come before their use.
 */
#include "containers.h"

#include "common/crypto.h"

namespace cv::agent {

Status validate_project_id(std::string_view id) {
  if (!is_uuid_v4_lower(id)) return Error(kInvalidProjectId, 400);
  return ok_status();
}

Status validate_volume_key(std::string_view key) {
  constexpr size_t kIdLength = 36;
  if (key.size() < kIdLength || !is_uuid_v4_lower(key.substr(0, kIdLength))) {
    return Error(kInvalidProjectId, 400);
  }
  std::string_view rest = key.substr(kIdLength);
  // Accepted forms are the bare id, the id plus "-undo", and the id plus "-stage-" and a second
  // UUID.
  if (rest.empty() || rest == "-undo") return ok_status();
  constexpr std::string_view stage = "-stage-";
  if (rest.substr(0, stage.size()) == stage && is_uuid_v4_lower(rest.substr(stage.size()))) {
    return ok_status();
  }
  return Error(kInvalidProjectId, 400);
}

std::string container_name(std::string_view id) { return "cv-" + std::string(id); }
std::string volume_name(std::string_view id) { return "cv-vol-" + std::string(id); }
std::string network_name(std::string_view id) { return "cv-net-" + std::string(id); }

uint32_t quota_project_number(std::string_view id) {
  std::string digest = sha256_raw(id);
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  // Takes the first four digest bytes, highest first: 00 00 01 02 gives 258. Two ids can share a
  // number, which the owner file in the quota setup script detects.
  uint32_t n = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
  // XFS gives files without a project the number 0, so it cannot stand for one.
  return n == 0 ? 1 : n;
}

}  // namespace cv::agent
