/*
 * Makes sure our service answers on the loopback port, starting it if needed, then prints or opens
 * the dashboard link. open_or_link probes with a fresh nonce and accepts only the HMAC of that
 * nonce under the instance key, so another program on the port is refused before a link that may
 * carry the setup key is given out. The key is read again on each round, since it may not exist
 * yet on the first.
 */
#include "launcher/open_or_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

#include "common/crypto.h"
#include "common/file_io.h"
#include "common/limits.h"
#include "common/spawn.h"
#include "common/utf8.h"
#include "cli.h"
#include "http_client.h"
#include "host_factory.h"
#include "launcher/open_dashboard.h"
#include "modes.h"
#include "os/file_tail.h"
#include "os/install_executable.h"
#include "store/accounts.h"
#include "store/data_dir.h"
#include "store/database.h"

namespace cv {
namespace {

constexpr size_t kLogTailBytes = 800;

// instance.key exactly as stored (no trimming); nullopt when it cannot be read as text.
std::optional<std::string> read_instance_key(const std::string& data_dir) {
  Result<std::string> text = read_file(data_dir + "/instance.key");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Result<Child> start_service(const std::string& data_dir, uint16_t port) {
  std::string exe = CV_TRY(install_executable(data_dir));
  std::string log = data_dir + "/controller.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error();
  SpawnOptions o;
  o.argv = {exe, "serve", "--data-dir", data_dir, "--port", std::to_string(port)};
  o.in = StdioSpec::null();
  o.out = StdioSpec::null();
  // open_or_link quotes the end of this log when the service never proves itself.
  o.err = StdioSpec::file(fd);
  // A process group of its own keeps the terminal's signals (Ctrl-C) away from it.
  o.new_process_group = true;
  auto child = spawn(o);
  ::close(fd);
  return child;
}

}  // namespace

Result<std::string> dashboard_url(const std::string& data_dir, uint16_t port) {
  std::string link = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (CV_TRY(owner_exists(data_dir))) return link;
  std::string key = CV_TRY(load_or_create_key_file(data_dir, "setup.key"));
  // The key goes in the fragment, which browsers leave out of the HTTP request.
  return link + "#setup=" + key;
}

Status open_or_link(const Platform& platform, const std::string& data_dir, uint16_t port, bool link,
                    std::ostream& out) {
  CV_TRY_STATUS(prepare_data_dir(data_dir));
  auto client = CV_TRY(HttpClient::build());
  const std::string nonce = random_hex_token();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/instance/" + nonce;
  const Limits& lim = limits();

  std::optional<Child> started;
  bool proven = false;
  for (int i = 0; i < lim.start_poll_attempts && !proven; ++i) {
    if (auto key = read_instance_key(data_dir)) {
      HttpRequest req;
      req.url = url;
      req.total_limit = lim.instance_probe;
      // Whatever answers is judged by its own reply; a redirect leads nowhere we trust.
      req.follow_redirects = false;
      // Something that answered and then broke its body is still not our service.
      req.keep_reply_on_body_failure = true;
      auto reply = client->perform(req);
      if (reply.ok()) {
        // An empty body cannot equal the hex digest, so a broken reply is refused like a wrong
        // one.
        std::string body = reply->body_failed ? std::string() : reply->body;
        if (!constant_time_equal(body, hmac_sha256_hex(*key, nonce)))
          return Error(kForeignDashboardMessage);
        proven = true;
        break;
      }
    }
    // Reached only when the key was unreadable or the probe failed, so a service that already
    // answers is not started again; later rounds only wait.
    if (i == 0) started = CV_TRY(start_service(data_dir, port));
    std::this_thread::sleep_for(lim.start_poll_interval);
    // A child that has ended stops the wait only from i = 4 on, so one that exits at once still
    // leaves the probes of rounds 1 to 4, if the attempt limit allows them.
    if (started && started->exits_within(Millis(0)) && i >= 4) break;
  }
  if (!proven)
    return Error(dashboard_not_started_message(read_file_tail(data_dir + "/controller.log", kLogTailBytes)));

  std::string dashboard = CV_TRY(dashboard_url(data_dir, port));
  if (link) {
    out << dashboard << "\n";
    out.flush();
  } else {
    open_dashboard(platform, data_dir, dashboard, port, out);
  }
  return ok_status();
}

Status run_open_or_link(const std::string& data_dir, uint16_t port, bool link) {
  return open_or_link(*make_host_platform(), data_dir, port, link, std::cout);
}

}  // namespace cv
