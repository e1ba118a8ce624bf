// The `open` and `link` commands: make sure this installation's service runs on the
// dashboard port (starting it from the data directory's own copy of the executable
// when nothing answers), prove that whatever answers is ours, then hand the user the
// dashboard.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/result.h"
#include "platform/platform.h"

namespace cv {

inline constexpr const char* kForeignDashboardMessage =
    "Another application is using this installation's dashboard port.";
// The dashboard link: "http://127.0.0.1:{port}/", followed by "#setup=" and the
// setup key (created when missing) while no owner exists.
Result<std::string> dashboard_url(const std::string& data_dir, uint16_t port);

// Finds or starts the service and then prints the link (`link`) or opens the
// dashboard as `platform` does, writing to `out`. Up to the limits table's attempts, each asks
// /instance/{nonce} and accepts only the HMAC of the nonce under instance.key; any
// other reply is kForeignDashboardMessage at once. The first failed attempt installs
// the executable and starts `serve` in its own process group with standard error
// appended to controller.log; a started service that has exited ends the wait from
// the fifth attempt on, with the end of controller.log in the message.
Status open_or_link(const Platform& platform, const std::string& data_dir, uint16_t port, bool link,
                    std::ostream& out);

}  // namespace cv
