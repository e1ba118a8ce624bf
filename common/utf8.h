// UTF-8 checks and lossy decoding for text that comes from outside (files, the
// output of other programs, the environment).
#pragma once

#include <string>
#include <string_view>

namespace cv {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD, in
// the manner of the usual lossy decoders (a sequence cut at either end of the input
// therefore becomes a single replacement character).
std::string utf8_lossy(std::string_view bytes);

}  // namespace cv
