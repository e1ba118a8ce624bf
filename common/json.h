// The one strict JSON reader of the system, for request bodies, stored records and
// peer messages. Parsing refuses malformed text (a syntax error); typed reading of
// members refuses repeated keys, wrong types, floats where integers belong,
// out-of-range numbers and missing required members (data errors).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace cv {

using Json = nlohmann::ordered_json;  // keeps member order (records)
using JsonMap = nlohmann::json;       // writes keys in byte order (assembled maps)

// Error codes carried by Error::code() for JSON failures.
inline constexpr int kJsonSyntaxError = 1;  // not JSON text at all
inline constexpr int kJsonDataError = 2;    // JSON, but not of the expected shape

// Parses `text` as one JSON value. Malformed text, trailing bytes, invalid UTF-8 or
// nesting deeper than 128 arrays and objects give a kJsonSyntaxError; a key
// repeated within one object gives a kJsonDataError ("duplicate field `key`").
Result<Json> parse_json_strict(std::string_view text);

// Compact serialisation (no spaces), in the value's own member order.
std::string to_compact(const Json& value);
std::string to_compact(const JsonMap& value);

// Describes a JSON value's kind for messages ("string", "integer", "map", ...). The
// value itself is never echoed, since bodies may carry secrets.
std::string json_kind(const Json& value);

// Typed reading of one JSON object as the record `type_name` (for example
// "struct Credential"). Every failure is a kJsonDataError whose message names the
// member and the rule, never the submitted value.
class JsonObjectReader {
 public:
  // Fails unless `value` is an object: "invalid type: <kind>, expected <type_name>".
  static Result<JsonObjectReader> open(const Json& value, std::string type_name);

  bool has(std::string_view key) const;  // present and not null
  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<int64_t> integer(std::string_view key, int64_t min, int64_t max,
                          std::string_view type) const;
  Result<std::optional<int64_t>> optional_integer(std::string_view key, int64_t min,
                                                  int64_t max, std::string_view type) const;
  Result<uint16_t> u16(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  // The raw member, or an error when it is missing.
  Result<const Json*> member(std::string_view key) const;
  const Json* find(std::string_view key) const;  // nullptr when missing

  const std::string& type_name() const { return type_name_; }

 private:
  JsonObjectReader(const Json* obj, std::string type_name)
      : obj_(obj), type_name_(std::move(type_name)) {}
  const Json* obj_;
  std::string type_name_;
};

// Reads a JSON number as an integer in [min, max]; floats and out-of-range values
// are data errors naming `what` ("u16", "i64", ...).
Result<int64_t> json_integer(const Json& value, int64_t min, int64_t max, std::string_view what);

Error json_data_error(std::string message);

// The member reached by following `keys` through nested objects, or nullptr when
// any step is missing or not an object (for reading peers' replies leniently).
const Json* json_path(const Json& json, std::initializer_list<const char*> keys);
// The text at that member, or "" when it is missing or not a string.
std::string json_text_at(const Json& json, std::initializer_list<const char*> keys);

}  // namespace cv
