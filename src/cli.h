// Process entry: mode selection, command-line parsing and dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/runtime.h"

namespace cv {

inline constexpr const char* kUsageLine = "corvantis [open|link|serve|recover] [--data-dir PATH] [--port PORT]";
inline constexpr const char* kVersionLine = "Corvantis Local 0.1.0";
inline constexpr uint16_t kDefaultDashboardPort = 18741;

// The process entry: ignores SIGPIPE, builds the runtime, runs the chosen mode and
// maps its result to the exit status (0, or 1 after printing the error report).
int real_main(int argc, char** argv);

// Sets the file-creation mask to 077, picks a helper mode or parses the command line
// "corvantis [open|link|serve|recover] [--data-dir PATH] [--port PORT]" and runs
// the chosen command. `args` includes the program name, which is never looked at.
Status async_main(Runtime& runtime, const std::vector<std::string>& args);

// True when any argument after the program name equals `flag` exactly.
bool cli_has_flag(const std::vector<std::string>& args, std::string_view flag);

// Parses a port as an unsigned 16-bit decimal number (an optional leading "+", then
// digits), failing with the number parser's own messages.
Result<uint16_t> parse_port(std::string_view text);

// "The dashboard did not start. " followed by `detail`.
std::string dashboard_not_started_message(std::string_view detail);

}  // namespace cv
