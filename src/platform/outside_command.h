// A fully built outside command: what a runtime host hands the installation to run.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cv {

struct OutsideCommand {
  std::string program;
  std::vector<std::string> args;
  // Variables set on top of the service's own environment (replacing equal names).
  std::vector<std::pair<std::string, std::string>> env;
};

}  // namespace cv
