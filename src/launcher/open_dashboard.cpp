#include "launcher/open_dashboard.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/crypto.h"
#include "common/limits.h"
#include "common/spawn.h"
#include "os/quoting.h"
#include "os/ssh_destination.h"
#include "store/data_dir.h"

namespace cv {
namespace {

bool headless_requested() {
  return std::getenv("SSH_CONNECTION") != nullptr || std::getenv("CORVANTIS_HEADLESS") != nullptr;
}

// JSON-style string literal for the script; the link is ASCII from our own format,
// but anything else is escaped so it cannot end the literal or the script element.
std::string script_string(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view(":/.#=-_?&%+~@!$,;*()[]").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

// Starts the opener on a private redirect page; false when it cannot be started.
// The page is removed once the opener has ended and the browser has had a moment to
// read it (the opener hands the file over; the browser reads it a little later).
bool open_in_browser(const std::string& opener, const std::string& data_dir, const std::string& link,
                     std::ostream& out) {
  std::string page = data_dir + "/open-" + uuid_v4() + ".html";
  if (!write_new_private_file(page, redirect_page(link)).ok()) {
    ::unlink(page.c_str());
    return false;
  }
  SpawnOptions o;
  o.argv = {opener, page};
  o.out = StdioSpec::null();
  o.err = StdioSpec::null();
  auto child = spawn(o);
  if (!child.ok()) {
    ::unlink(page.c_str());
    return false;
  }
  out << kOpenedInBrowserMessage << "\n";
  out.flush();
  if (child->exits_within(limits().browser_opener_wait)) (void)child->wait_blocking();
  std::this_thread::sleep_for(limits().browser_page_grace);
  ::unlink(page.c_str());
  return true;
}

}  // namespace

std::string headless_instructions(const std::string& link, uint16_t port,
                                  const std::string& destination) {
  std::string p = std::to_string(port);
  return "From your computer, run:\n  ssh -N -L " + p + ":127.0.0.1:" + p + " " + destination +
         "\nThen open this private link:\n" + link + "\n";
}

std::string redirect_page(const std::string& link) {
  std::string attr = xml_escape(link);
  return "<!doctype html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + attr + "\">"
         "<title>Corvantis Local</title></head><body>"
         "<script>location.replace(" + script_string(link) + ");</script>"
         "<a href=\"" + attr + "\">Open Corvantis Local</a></body></html>\n";
}

void open_dashboard(const Platform& platform, const std::string& data_dir, const std::string& link, uint16_t port,
                    std::ostream& out) {
  // Only macOS has a browser opener at the fixed path; elsewhere that path may be a
  // different program altogether (on Debian it is an alternative of xdg-open, which
  // fails on a server after having "started").
  std::optional<std::string> opener = platform.browser_opener();
  bool opened = !headless_requested() && opener && open_in_browser(*opener, data_dir, link, out);
  if (!opened) out << headless_instructions(link, port, ssh_destination());
  out.flush();
}

}  // namespace cv
