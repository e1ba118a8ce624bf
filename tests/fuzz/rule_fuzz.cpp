// The publication rule reader and the source-list parser on arbitrary bytes: reading
// never crashes and fails only with data or syntax errors, a rule that reads back
// survives the stored form unchanged, its checks never crash, and every source
// entry either parses to a network that contains its own address or is refused with
// the one message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/rule.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rule = cv::deserialize_rule(text);
  if (!rule.ok()) {
    int code = rule.error().code();
    check(code == cv::kJsonSyntaxError || code == cv::kJsonDataError);
  } else {
    auto again = cv::deserialize_rule(cv::serialize_rule(*rule));
    check(again.ok() && *again == *rule);
    (void)cv::rule_to_value(*rule);
    if (cv::check_rule_ports(*rule, 18741).ok()) {
      auto checked = cv::check_rule_target(*rule, 18741, size % 2 == 0);
      if (checked.ok()) check(checked->size() == rule->sources.size());
    }
  }
  auto net = cv::parse_source_filters(text);
  if (net.ok()) {
    check(net->contains(net->address));
    check(net->prefix >= 0 && net->prefix <= (net->address.is_v4() ? 32 : 128));
  } else {
    check(net.error().message() == cv::kRuleSourceText);
  }
  return 0;
}
