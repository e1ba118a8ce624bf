/*
 * Turns an Error's message chain into text, on one line or as a report, and builds Errors from
 * errno values.
 */
#include "common/result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cv {

std::string Error::joined(std::string_view sep) const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out.append(sep);
    out.append(chain_[i]);
  }
  return out;
}

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  const auto& chain = error.chain();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
      out += "\n    " + chain[1];
    } else {
      for (size_t i = 1; i < chain.size(); ++i) {
        char num[32];
        // Causes start at chain[1], so i - 1 numbers the first one 0, printed as "    0: ".
        std::snprintf(num, sizeof num, "%5zu: ", i - 1);
        out += "\n";
        out += num;
        out += chain[i];
      }
    }
  }
  out += "\n";
  return out;
}

Error errno_error(int err) {
  // The system's own wording, as "No such file or directory (os error 2)".
  char buf[256];
  // Use the returned pointer, not `buf`: the GNU strerror_r may return a static string and leave
  // `buf` untouched.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

Error errno_error() { return errno_error(errno); }

}  // namespace cv
