// Outside commands of the runtime installation, run with all their output appended
// to the installation log, so a failure can show the user the command's last words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/result.h"
#include "common/runtime.h"
#include "platform/outside_command.h"

namespace cv {

inline constexpr const char* kInstallStoppedPrefix = "Installation stopped. ";
inline constexpr const char* kInstallLogName = "install.log";
inline constexpr const char* kInstallPreviousLogName = "install.previous.log";
// install.log is set aside as install.previous.log once it is larger than this.
inline constexpr uint64_t kInstallLogRotateBytes = 2'000'000;
// How much of the log's end a failure carries.
inline constexpr size_t kInstallLogTailBytes = 1600;

// Runs `command` to its end with standard output and standard error appended to
// ⟨data_dir⟩/install.log (rotated first when it is over 2,000,000 bytes) and standard
// input fed from `input`, or empty when there is none. Exit status 0 succeeds; any
// other end fails with "Installation stopped. " followed by the log's last 1,600
// bytes. A command that cannot start fails with that error and writes nothing to the
// log. The process must ignore SIGPIPE (the service does), since a child may exit
// without reading all of its input.
Task<Status> run_logged_install_command(OutsideCommand command, std::string data_dir,
                                        std::optional<std::string> input);

// Writes all of `bytes` into `pipe` without blocking a worker, then closes it so the
// reader sees the end of its input. A write failure (the reader went away, or the
// write was cancelled) is the result.
Task<Status> feed_child_stdin(asio::posix::stream_descriptor& pipe, std::string_view bytes);

}  // namespace cv
