/*
 * Writes a shell script for tests, closing the file before making it executable.
 */
#include "support/fake_program.h"

#include <sys/stat.h>

#include <fstream>

namespace cv::test {

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

}  // namespace cv::test
