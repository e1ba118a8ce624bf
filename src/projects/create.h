// Project creation: POST /api/projects turns the static-site template of the
// workload agent's catalog into a stored, deployed project owned by its creator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "frame/route.h"

namespace cv {

inline constexpr const char* kPreviewTemplateMessage =
    "The preview supports the Static website template.";
inline constexpr const char* kProjectFieldsMessage =
    "Check the project name, template and storage allowance.";
inline constexpr const char* kFinishSetupMessage = "Finish machine setup first.";
inline constexpr const char* kAllPortsInUseMessage = "All local project ports are in use.";
inline constexpr const char* kInvalidMemoryMessage = "Invalid template memory";
inline constexpr const char* kBudgetMessage =
    "This project exceeds the machine\u2019s available memory or storage budget.";
inline constexpr const char* kPortsExhaustedMessage = "Project ports exhausted.";

// Bounds of the request, checked before anything is locked or stored.
inline constexpr size_t kMaxProjectNameBytes = 64;  // as sent, before trimming
inline constexpr uint32_t kMinStorageGb = 1;
inline constexpr uint32_t kMaxStorageGb = 500;
inline constexpr size_t kMaxTemplateValues = 100;

// The body of POST /api/projects ("struct New"); other keys are ignored.
struct NewProject {
  std::string name;  // display name, as sent
  std::string key;   // catalog key of the template
  Json values = Json::object();  // object of text to text, passed on unchanged
  uint32_t storage = 0;          // GiB
};

// Reads the body field by field in the order name, key, values, storage; a missing
// member or one of another type is a kJsonDataError naming the member.
Result<NewProject> deserialize_new_project(const Json& body);
extern const BodyType kNewProjectBody;

// One port a template asks for, in the order the host ports are handed out.
struct TemplatePort {
  uint16_t internal = 0;
  std::string proto;  // "tcp" or "udp"
  bool http = false;
};

// Leading and trailing Unicode white space removed.
std::string trim_white_space(std::string_view text);

// The ports of a resolved plan: "httpPort" first (TCP, HTTP), then "tcpPorts", then
// "udpPorts", each entry an integer 0..65535; other entries, and a number already
// listed under either protocol, are skipped.
std::vector<TemplatePort> template_port_list(const Json& plan);

// POST /api/projects: {"id": new project id} once the project is stored and
// deployed. A failure before the store commit leaves nothing stored and no port
// taken; a failed deployment keeps the project, with status "error" and the
// deployment's message, and answers 400 with that message.
Task<RouteReply> create_project_handler(RequestContext& ctx);

}  // namespace cv
