// Quoting of data for the two languages the system writes text in for other
// programs: the POSIX shell (administrator scripts) and XML (launchd property lists).
#pragma once

#include <string>
#include <string_view>

namespace cv {

// `text` in single quotes for the shell, each single quote inside written as '\''.
// The result always stands for exactly `text` as one shell word.
std::string shell_quote(std::string_view text);

// `text` with & < > and double quote replaced by their XML entities (single quotes are
// left alone); safe inside XML element content and double-quoted attributes.
std::string xml_escape(std::string_view text);

}  // namespace cv
