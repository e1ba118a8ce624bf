/*
 * Reads single variables through getenv and builds a complete environment list by copying environ
 * and appending the overrides.
 */
#include "os/environment.h"

#include <cstdlib>
#include <set>
#include <string_view>

extern char** environ;

namespace cv {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  // Names are collected first so the inherited entries can be dropped: PATH=/a with an override of
  // /b leaves only PATH=/b.
  std::set<std::string> replaced;
  for (const auto& [name, value] : overrides) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' counts whole as its name.
    std::string name(entry.substr(0, eq));
    if (!replaced.count(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

}  // namespace cv
