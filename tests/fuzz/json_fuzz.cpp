// The strict JSON reader on arbitrary bytes: parsing never crashes, what it accepts
// survives a compact round trip unchanged, and typed reads only ever return values
// or data errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

namespace {

// Aborts so that libFuzzer records the input as a crash. Unlike assert, it still works when NDEBUG
// is defined.
void check(bool condition) {
  if (!condition) abort();
}

// Tries each typed read on each member whatever its type, then descends into members that are
// objects. Objects inside arrays are not visited.
void read_members(const cv::Json& value) {
  auto reader = cv::JsonObjectReader::open(value, "struct Fuzz");
  if (!reader.ok()) {
    check(reader.error().code() == cv::kJsonDataError);
    return;
  }
  for (const auto& [key, member] : value.items()) {
    auto expect_typed = [](const auto& r) { check(r.ok() || r.error().code() == cv::kJsonDataError); };
    expect_typed(reader->string(key));
    expect_typed(reader->optional_string(key));
    expect_typed(reader->boolean(key));
    expect_typed(reader->optional_boolean(key));
    expect_typed(reader->u16(key));
    expect_typed(reader->u32(key));
    expect_typed(reader->u64(key));
    // A narrow range, so that small numbers reach both outcomes: 5 may be returned, 6 has to be a
    // data error.
    expect_typed(reader->integer(key, -5, 5, "small"));
    expect_typed(reader->optional_integer(key, INT64_MIN, INT64_MAX, "i64"));
    auto u16 = reader->u16(key);
    // A number written as 1.0 must not be read as a u16, even though its value is whole.
    if (u16.ok()) check(member.is_number_integer() || member.is_number_unsigned());
    // A member that is present but null counts as absent.
    check(reader->has(key) == !member.is_null());
    if (member.is_object()) read_members(member);
  }
  check(!reader->member("\x01missing").ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = cv::parse_json_strict(text);
  if (!parsed.ok()) {
    int code = parsed.error().code();
    check(code == cv::kJsonSyntaxError || code == cv::kJsonDataError);
    return 0;
  }
  // The input's own spacing may be lost here, so the text comparison below is between the first
  // and second compact forms, not with the input.
  std::string compact = cv::to_compact(*parsed);
  auto again = cv::parse_json_strict(compact);
  check(again.ok());
  check(*again == *parsed);
  check(cv::to_compact(*again) == compact);
  (void)cv::json_kind(*parsed);
  read_members(*parsed);
  if (parsed->is_array())
    for (const auto& element : *parsed) (void)cv::json_integer(element, 0, 65535, "u16");
  return 0;
}
