// Reading the end of a log file for a message shown to the user.
#pragma once

#include <cstddef>
#include <string>

namespace cv {

// At most the last `count` bytes of the file at `path`, decoded as UTF-8 with invalid
// sequences (a sequence cut at the start included) replaced by U+FFFD. Any failure
// (missing or unreadable file) gives the empty text.
std::string read_file_tail(const std::string& path, size_t count);

}  // namespace cv
