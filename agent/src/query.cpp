/*
 * Scans the raw query pair by pair, decoding each key until one matches, so later duplicates are
 * not looked at.
 */
#include "query.h"

#include "common/http_server.h"

namespace cv::agent {

namespace {
std::optional<std::string> decode(std::string_view text) {
  std::string plus(text);
  // Plus signs become spaces before percent decoding, so an escaped "%2B" still comes out as a
  // plus.
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return http::percent_decode(plus);
}
}  // namespace

Result<std::optional<std::string>> query_value(std::string_view target, std::string_view name) {
  std::string_view query = http::raw_query(target);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    // A key that does not decode is skipped, while a bad value under the wanted key fails with
    // 400.
    if (!key || *key != name) continue;
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Error("malformed query value", 400);
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>();
}

}  // namespace cv::agent
