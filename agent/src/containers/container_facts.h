// Small readings of the engine's container records and checks of plan values,
// shared by the container modules.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace cv::agent::containers {

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A letter or "_", then letters, digits or "_".
inline bool valid_env_name(std::string_view name) {
  if (name.empty() || !(is_letter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

// The boolean at a path of the record; false when absent or not a boolean.
inline bool bool_at(const Json& json, std::initializer_list<const char*> keys) {
  const Json* v = json_path(json, keys);
  return v && v->is_boolean() && v->get<bool>();
}

// A label of an inspected container or of a list entry; "" when absent.
inline std::string label_of(const Json& container, const char* label) {
  const Json* labels = json_path(container, {"Config", "Labels"});
  if (!labels) labels = json_path(container, {"Labels"});  // list entries carry them at the top
  if (!labels || !labels->is_object()) return {};
  auto it = labels->find(label);
  return it != labels->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A port number 1–65535 written in decimal; fails (without message) otherwise.
inline Result<int> parse_port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return Error("");
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return Error("");
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return Error("");
  return value;
}

inline int64_t bytes_of_mib(int64_t mib) { return mib * 1024 * 1024; }

}  // namespace cv::agent::containers
