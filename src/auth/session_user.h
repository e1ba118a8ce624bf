// SessionUser: the caller behind a valid bearer session.
#pragma once

#include <string>

namespace cv {

struct SessionUser {
  std::string id;
  std::string name;
  bool owner = false;  // the role is "owner"
};

}  // namespace cv
