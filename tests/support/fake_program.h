// Fake outside programs: small shell scripts standing where the platform's table
// points, recording what they were asked.
#pragma once

#include <string>

namespace cv::test {

// Writes an executable /bin/sh script at `path` with `body` after the "#!" line.
void write_script(const std::string& path, const std::string& body);

}  // namespace cv::test
