// Handing the dashboard link to the user: the browser on a desktop Mac, SSH tunnel
// instructions everywhere else.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/platform.h"

namespace cv {

inline constexpr const char* kOpenedInBrowserMessage = "Corvantis is open in your browser.";

// The four lines that tell a remote user how to reach the dashboard through an SSH
// tunnel to `destination`, each ending with a line feed.
std::string headless_instructions(const std::string& link, uint16_t port,
                                  const std::string& destination);

// The local page that sends the browser on to `link`, so the link (which may carry
// the setup key) never appears on a command line.
std::string redirect_page(const std::string& link);

// Opens `link` in the browser, or prints the headless instructions to `out` when
// SSH_CONNECTION or CORVANTIS_HEADLESS is set, when the platform has no browser opener
// (every host but macOS) or when the opener cannot be started. The opener is given a
// private page in `data_dir` that redirects to the link, and the page is removed
// once the opener has handed it over. Never fails.
void open_dashboard(const Platform& platform, const std::string& data_dir, const std::string& link, uint16_t port,
                    std::ostream& out);

}  // namespace cv
