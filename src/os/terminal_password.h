// Reading a secret from the controlling terminal without echoing it.
#pragma once

#include <string>

#include "common/result.h"

namespace cv {

// Writes `prompt` to the controlling terminal, reads one line from it with echo
// turned off (the line feed is still shown) and restores the terminal. The line end
// (LF or CRLF) is removed. No terminal, a read failure or text that is not UTF-8 is
// an error.
Result<std::string> prompt_password(const std::string& prompt);

}  // namespace cv
