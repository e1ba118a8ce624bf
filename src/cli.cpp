/*
 * Runs the process from argument list to exit status. The socket handoff and three helper flags
 * are tried first and return before the default data directory is worked out. After them one loop
 * collects command, port and data directory, a single check covers the collected values, and the
 * command is dispatched last. Failures travel up as an error Status, which real_main prints to
 * stderr and turns into exit status 1.
 */
#include "cli.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "common/crypto.h"
#include "host_factory.h"
#include "modes.h"
#include "os/systemd_startup.h"
#include "serve.h"
#include "store/data_dir.h"

namespace cv {
namespace {

constexpr const char* kUnknownArgumentMessage = "Unknown argument. Run corvantis --help.";
constexpr const char* kBadLocationMessage = "Use an absolute data directory and a valid port.";

void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

bool cli_has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == flag) return true;
  return false;
}

// A lone "+" is reported as an invalid digit. "0" parses here; async_main is what refuses it.
Result<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return Error("invalid digit found in string");
  }
  // Left to right, as a number parser reads: an overflow found before a bad
  // character is reported as the overflow.
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next step and 655359 after it,
    // well inside 32 bits. "65536x" fails here at its fifth digit as too large, before the x is
    // read.
    if (value > 65535) return Error("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

std::string dashboard_not_started_message(std::string_view detail) {
  return "The dashboard did not start. " + std::string(detail);
}

Status async_main(Runtime& runtime, const std::vector<std::string>& args) {
  ::umask(077);

  // Recognised only as the first argument, with the ID right after it; the flags below are found
  // at any position.
  if (args.size() >= 2 && args[1] == "--handoff-https-socket") {
    if (args.size() < 3) return Error("Missing socket ID");
    std::string id = CV_TRY(parse_uuid(args[2]));
    return run_handoff_https_socket(id);
  }
  if (cli_has_flag(args, "--prepare-runtime")) return Error("This helper requires Linux.");
  if (cli_has_flag(args, "--register-startup")) return register_systemd_service(make_host_platform()->programs());
  if (cli_has_flag(args, "--manage-firewall"))
    return Error("The firewall helper needs OS administrator privileges.");

  // Computed before any argument is read: an unusable CORVANTIS_LOCAL_DATA ends the
  // process even when --data-dir is given.
  std::string data_dir = CV_TRY(default_data_dir());
  std::string command = "open";
  uint16_t port = kDefaultDashboardPort;

  // Arguments take effect from left to right: a repeated command or option replaces the earlier
  // one, and --help or --version ends the run at once, so a bad argument after it goes unnoticed.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      print_line(kUsageLine);
      return {};
    }
    if (arg == "--version") {
      print_line(kVersionLine);
      return {};
    }
    if (arg == "open" || arg == "link" || arg == "serve" || arg == "recover" ||
        arg == "--https-worker") {
      command = arg;
    } else if (arg == "--port") {
      // The next argument is taken whatever it looks like: in "--port serve" the word serve goes
      // to parse_port and fails.
      if (++i >= args.size()) return Error("Missing port");
      port = CV_TRY(parse_port(args[i]));
    } else if (arg == "--data-dir") {
      if (++i >= args.size()) return Error("Missing data directory");
      data_dir = args[i];
    } else if (arg.size() >= 5 && arg.starts_with("-psn_")) {
      // The process serial number macOS may pass to an application.
    } else {
      return Error(kUnknownArgumentMessage);
    }
  }

  // Only the final values are checked, so the default directory has to be absolute too.
  if (data_dir.empty() || data_dir.front() != '/' || port == 0) return Error(kBadLocationMessage);

  if (command == "serve") return run_service(runtime, data_dir, port);
  if (command == "recover") return run_recover(data_dir);
  if (command == "--https-worker") {
    int code = CV_TRY(run_https_worker(data_dir));
    if (code == 0) return {};
    // Caddy's own exit status becomes the worker's; the runtime's threads need no
    // orderly end in this helper.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return run_open_or_link(data_dir, port, command == "link");
}

int real_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Declared outside the try so that it lives until async_main has returned.
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(2, 8);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  Status status = async_main(*runtime, args);
  if (status.ok()) return 0;
  std::string report = format_error_report(status.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace cv
