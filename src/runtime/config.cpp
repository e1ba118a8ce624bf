/*
 * Turns Config into compact JSON and back, and writes the progress text. config_from_json is the
 * one reader: parse_config hands it strictly parsed text, and check_config runs it on an install
 * body just for its error, so stored settings and requests meet the same rules.
 */
#include "runtime/config.h"

#include "store/database.h"
#include "store/settings.h"

namespace cv {

std::string config_json(const Config& config) {
  Json j = Json::object();
  j["mode"] = config.mode;
  j["memory"] = config.memory;
  j["disk"] = config.disk;
  j["location"] = config.location;
  return to_compact(j);
}

Result<Config> config_from_json(const Json& value) {
  // CV_TRY returns at the first failure, so with several bad fields the error names the earliest
  // in this order. Presence and type are checked, not values: memory 0 passes.
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(value, kConfigBody.name));
  Config c;
  c.mode = CV_TRY(r.string("mode"));
  c.memory = CV_TRY(r.u32("memory"));
  c.disk = CV_TRY(r.u32("disk"));
  c.location = CV_TRY(r.string("location"));
  return c;
}

Result<Config> parse_config(std::string_view text) {
  Json value = CV_TRY(parse_json_strict(text));
  return config_from_json(value);
}

bool same_reservation(const Config& a, const Config& b) {
  return a.memory == b.memory && a.disk == b.disk && a.location == b.location;
}

namespace {

Status check_config(const Json& body) {
  auto c = config_from_json(body);
  if (!c) return std::move(c).error();
  return {};
}

}  // namespace

const BodyType kConfigBody{"struct Config", &check_config};

Task<Status> set_runtime_step(const AppState& state, std::string_view text) {
  co_return co_await save_setting(state.fixed->data_dir, "step", std::string(text));
}

}  // namespace cv
