// The template table: every project is made from one of these records. The table is
// data; the few parts that depend on the user's values (image tag, environment,
// command, HTTP port) are text patterns filled in by resolution:
//   {FIELD}        the stored value of a field (a checkbox stores "on" or "off")
//   {FIELD?A:B}    A when the field's stored value is "on", else B
//   {memLimitMb} {publicHost} {publicUrl}   the resolution context
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::agent {

struct PresetOption {
  std::string value;
  std::string label;
};

// A declarative check of one field's non-empty value; its message names the field
// and the rule, never the value.
struct FieldCheck {
  enum Kind { kNone, kInteger, kLength, kName, kIdentifier, kSlug, kImage, kTimezone } kind = kNone;
  int64_t min = 0;  // kInteger: range; kLength: characters
  int64_t max = 0;
};

struct PresetField {
  std::string key;
  std::string label;
  std::string type;  // "text", "textarea", "select", "checkbox", "number", "password", "version"
  std::vector<PresetOption> options;
  std::string placeholder;
  bool required = false;
  std::string help;
  std::optional<std::string> default_value;
  bool advanced = false;
  std::string group;
  bool create_only = false;
  bool locked_after_create = false;
  bool secret = false;       // goes to the project's secrets, never its environment
  std::string secret_name;   // the credential name when the image expects another one
  FieldCheck check;
};

struct EnvEntry {
  std::string name;
  std::string value;  // a pattern; left out when every field it names is empty
};

// A check across fields: `first`'s value must not occur inside `second`'s.
struct CrossCheck {
  std::string first;
  std::string second;
  std::string message;
};

struct Preset {
  std::string key;
  std::string name;
  std::string category;
  std::string tagline;
  std::string detail;
  double cpu_limit = 1;
  int64_t mem_limit_mb = 512;
  std::string volume_path;
  std::vector<PresetField> fields;
  std::vector<int> tcp_ports;
  std::vector<int> udp_ports;
  std::optional<int> http_port;    // fixed HTTP port of the container
  std::string http_port_field;     // or: the number field that holds it
  std::string image;               // pattern
  std::vector<EnvEntry> env;
  std::vector<std::string> command;  // patterns; empty: the image's own command
  std::vector<CrossCheck> checks;
  bool repository = false;   // deployed from a GitHub repository
  bool x86_only = false;     // needs an x86-64 machine
  bool owner_only = false;   // only the owner may create it
};

// Every template, in table order.
const std::vector<Preset>& presets();

// The template with `key`, or nullptr.
const Preset* get_preset(std::string_view key);

}  // namespace cv::agent
