// What one proxy rule publishes through the relay gateway: a port of a project or a
// service already listening on this machine, carried to 127.0.0.1:target. The same
// record is the body of POST /api/proxy and the "resource" of every rule view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "frame/route.h"

namespace cv {

struct Resource {
  std::optional<std::string> project;  // project id, or none for a local service
  uint16_t target = 0;                 // local port on 127.0.0.1
  std::string protocol;                // "tcp" or "udp" (checked by validation, not here)

  bool operator==(const Resource&) const = default;
};

// The body type of POST /api/proxy: an object with "target" (u16) and "protocol"
// (text) required, "project" text or null and optional; other keys are ignored.
extern const BodyType kResourceBody;

// Reads a Resource from a JSON value of that shape (kJsonDataError otherwise).
Result<Resource> read_resource(const Json& value);

// {"project": text or null, "target": n, "protocol": text}, in that order.
Json resource_to_json(const Resource& resource);

}  // namespace cv
