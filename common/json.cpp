/*
 * Turns JSON text into a value tree, then reads typed members out of it with errors meant for the
 * sender. Parsing feeds events through a filter that forwards accepted ones to the library's tree
 * builder and stops at the first one it refuses. Typed reads go through a reader that points into
 * an existing tree, so that tree must outlive the reader and the pointers it hands out. Failures
 * travel as returned errors, with one code for unreadable text and another for readable text of
 * the wrong shape.
 */
#include "common/json.h"

#include <limits>
#include <set>
#include <vector>

namespace cv {
namespace {

// Deeper nesting is refused: a body of a few hundred kilobytes of brackets would
// otherwise exhaust the stack. The same limit as common JSON libraries use.
constexpr int kMaxDepth = 128;

// nlohmann's own document builder behind the checks of the strict reader: a depth
// bound, no repeated key within one object, and failure messages that keep the
// reader's position and the kind of error but never the text that was read (the
// library quotes the offending token, which may be a password or a megabyte of
// digits).
class StrictSax {
 public:
  // The builder writes straight into `root`, so `root` must outlive this object. With exceptions
  // off, failures come back as false from the callbacks.
  explicit StrictSax(Json& root) : dom_(root, /*allow_exceptions_=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return dom_.number_float(v, text);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth check comes first, so a refused object adds neither a key set nor a node to the
  // tree.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  // The innermost object's set decides: {"a":1,"a":2} stops at the second key, while {"a":{"a":1}}
  // passes because each object has its own set. Without the check the later value would silently
  // replace the earlier one.
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      failure_ = json_data_error("duplicate field `" + k + "`");
      return false;
    }
    return dom_.key(k);
  }
  // Popping the set makes the enclosing object's keys current again, so its later keys are checked
  // against its own earlier ones.
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return dom_.end_object();
  }
  // Arrays count towards the depth but push no key set, since they have no keys.
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Returning false ends the parse; the error is kept in `failure_` for the caller to pick up.
  bool parse_error(std::size_t position, const std::string& token, const Json::exception& e) {
    failure_ = Error(describe(position, token, e), kJsonSyntaxError);
    return false;
  }

  // Set when the reader stopped.
  std::optional<Error> failure_;

 private:
  // The test runs before the increment, so 128 open containers are accepted and the 129th is
  // refused. Each successful call is paired with one decrement in `end_object` or `end_array`.
  bool enter() {
    if (depth_ >= kMaxDepth) {
      failure_ = Error("recursion limit exceeded", kJsonSyntaxError);
      return false;
    }
    ++depth_;
    return true;
  }

  // The library's message without its "[json.exception...] " tag and without the
  // quoted token; a message of another shape is replaced by the position alone.
  static std::string describe(std::size_t position, const std::string& token,
                              const Json::exception& e) {
    std::string what = e.what();
    // The tag has to go first, because the prefix tests below compare the start of the bare
    // message.
    if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string::npos)
      what.erase(0, tag + 2);
    // This message quotes the number itself, so it is replaced whole: for 1e999 only the byte
    // position is reported.
    if (what.starts_with("number overflow parsing '"))
      return "number out of range at byte " + std::to_string(position);
    if (!what.starts_with("parse error")) return "syntax error at byte " + std::to_string(position);
    // Cutting just the quoted part keeps the line, the column and any "expected ..." hint after
    // it. If the quote is present in a form that does not match `token`, the whole message is
    // dropped rather than passed on with the text in it.
    const std::string quoted = "; last read: '" + token + "'";
    if (auto at = what.find(quoted); at != std::string::npos) what.erase(at, quoted.size());
    else if (what.find("last read") != std::string::npos)
      return "syntax error at byte " + std::to_string(position);
    return what;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  // One set per open object, innermost last; inside arrays it can be shorter than `depth_`.
  std::vector<std::set<std::string>> keys_;
  int depth_ = 0;
};

}  // namespace

Error json_data_error(std::string message) { return Error(std::move(message), kJsonDataError); }

// An empty key list yields `json` itself. The result points into `json` and is valid only as long
// as that value is alive and unchanged.
const Json* json_path(const Json& json, std::initializer_list<const char*> keys) {
  const Json* at = &json;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string json_text_at(const Json& json, std::initializer_list<const char*> keys) {
  const Json* v = json_path(json, keys);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Result<Json> parse_json_strict(std::string_view text) {
  // nlohmann reads a NUL byte as the end of the input, which would let anything
  // after it through; NUL is never valid in JSON text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Error("syntax error: unexpected NUL byte at offset " + std::to_string(nul),
                 kJsonSyntaxError);
  Json root;
  StrictSax sax(root);
  // Strict mode makes text after the first value an error, so "{} x" is refused.
  bool read = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  // The recorded failure is checked first because it carries the precise message and code, such as
  // a data error for a repeated key; the plain "syntax error" is only a fallback. On either path
  // the partly built `root` is dropped.
  if (sax.failure_) return std::move(*sax.failure_);
  if (!read) return Error("syntax error", kJsonSyntaxError);
  return root;
}

// Invalid UTF-8 inside a string is written as the replacement character; the library's default
// handler would throw instead.
std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string to_compact(const JsonMap& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "value";
  }
}

Result<int64_t> json_integer(const Json& v, int64_t min, int64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The comparison with the int64 maximum guards the casts after it: 18446744073709551615 would
    // otherwise turn into -1 and could pass a range that allows negatives.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        static_cast<int64_t>(u) > max || static_cast<int64_t>(u) < min)
      return json_data_error("invalid value: integer, expected " + std::string(what));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || i > max)
      return json_data_error("invalid value: integer, expected " + std::string(what));
    return i;
  }
  return json_data_error("invalid type: " + json_kind(v) + ", expected " + std::string(what));
}

Result<JsonObjectReader> JsonObjectReader::open(const Json& value, std::string type_name) {
  if (!value.is_object())
    return json_data_error("invalid type: " + json_kind(value) + ", expected " + type_name);
  return JsonObjectReader(&value, std::move(type_name));
}

const Json* JsonObjectReader::find(std::string_view key) const {
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

// A member set to null counts as absent here, while `find` and `member` still return it.
bool JsonObjectReader::has(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null();
}

Result<const Json*> JsonObjectReader::member(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return json_data_error("missing field `" + std::string(key) + "`");
  return v;
}

// An explicit null is present, so it fails as a wrong type ("null, expected a string") and not as
// a missing field.
Result<std::string> JsonObjectReader::string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return json_data_error("missing field `" + std::string(key) + "`");
  if (!v->is_string())
    return json_data_error("invalid type for field `" + std::string(key) + "`: " + json_kind(*v) +
                           ", expected a string");
  return v->get<std::string>();
}

// Missing and null both give an empty optional, but a value of another type is still an error, so
// a mistyped member is not mistaken for an omitted one.
Result<std::optional<std::string>> JsonObjectReader::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return json_data_error("invalid type for field `" + std::string(key) + "`: " + json_kind(*v) +
                           ", expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> JsonObjectReader::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return json_data_error("missing field `" + std::string(key) + "`");
  if (!v->is_boolean())
    return json_data_error("invalid type for field `" + std::string(key) + "`: " + json_kind(*v) +
                           ", expected a boolean");
  return v->get<bool>();
}

Result<std::optional<bool>> JsonObjectReader::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean())
    return json_data_error("invalid type for field `" + std::string(key) + "`: " + json_kind(*v) +
                           ", expected a boolean");
  return std::optional<bool>(v->get<bool>());
}

Result<int64_t> JsonObjectReader::integer(std::string_view key, int64_t min, int64_t max,
                                          std::string_view type) const {
  const Json* v = find(key);
  if (!v) return json_data_error("missing field `" + std::string(key) + "`");
  auto r = json_integer(*v, min, max, type);
  // Prefixes the field name to the range or type message: 70000 read as a u16 member `n` gives
  // "field `n`: invalid value: integer, expected u16".
  if (!r) return json_data_error("field `" + std::string(key) + "`: " + r.error().message());
  return r;
}

Result<std::optional<int64_t>> JsonObjectReader::optional_integer(std::string_view key, int64_t min,
                                                                  int64_t max,
                                                                  std::string_view type) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<int64_t>{};
  auto r = json_integer(*v, min, max, type);
  if (!r) return json_data_error("field `" + std::string(key) + "`: " + r.error().message());
  return std::optional<int64_t>(*r);
}

// The range passed to `integer` makes the narrowing cast lossless; `u32` relies on the same rule.
Result<uint16_t> JsonObjectReader::u16(std::string_view key) const {
  auto r = integer(key, 0, 65535, "u16");
  if (!r) return std::move(r).error();
  return static_cast<uint16_t>(*r);
}

Result<uint32_t> JsonObjectReader::u32(std::string_view key) const {
  auto r = integer(key, 0, 4294967295LL, "u32");
  if (!r) return std::move(r).error();
  return static_cast<uint32_t>(*r);
}

// Does not go through `json_integer`, whose int64 result would refuse the upper half of the range,
// from 9223372036854775808 up. A signed number is accepted when it is not negative; -1 is reported
// as an invalid type.
Result<uint64_t> JsonObjectReader::u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return json_data_error("missing field `" + std::string(key) + "`");
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return json_data_error("field `" + std::string(key) + "`: invalid type: " + json_kind(*v) +
                         ", expected u64");
}

}  // namespace cv
