// The files of install/ that the executable carries (generated at build time).
#pragma once

#include <string_view>

namespace cv::install_files {

// The bytes of the embedded file `name` ("install.sh", "workloads.yaml.in"); empty
// for an unknown name.
std::string_view embedded_install_file(std::string_view name);

}  // namespace cv::install_files
