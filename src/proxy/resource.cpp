/*
 * Converts a proxy rule's resource between JSON and its struct, and supplies the body check for
 * adding a rule.
 */
#include "proxy/resource.h"

namespace cv {
namespace {

constexpr const char* kResourceTypeName = "struct Resource";

Status check_resource(const Json& body) {
  // The parsed value is thrown away; the add handler reads the body again through the same
  // function, so both apply the same rules.
  auto resource = read_resource(body);
  if (!resource) return std::move(resource).error();
  return {};
}

}  // namespace

const BodyType kResourceBody{kResourceTypeName, &check_resource};

Result<Resource> read_resource(const Json& value) {
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(value, kResourceTypeName));
  Resource out;
  out.project = CV_TRY(r.optional_string("project"));
  out.target = CV_TRY(r.u16("target"));
  out.protocol = CV_TRY(r.string("protocol"));
  return out;
}

Json resource_to_json(const Resource& resource) {
  Json out = Json::object();
  // A local service is written as null rather than left out.
  out["project"] = resource.project ? Json(*resource.project) : Json(nullptr);
  out["target"] = resource.target;
  out["protocol"] = resource.protocol;
  return out;
}

}  // namespace cv
