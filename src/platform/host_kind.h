// Which kind of host this is, and what the executable was built for.
#pragma once

namespace cv {

enum class HostKind { kMacos, kLinux, kWsl };

// The host the process runs on: macOS for a macOS build; on Linux, WSL when the
// kernel release says so, else Linux. Read once; nothing here reads the environment.
HostKind detect_host_kind();

// The processor architecture the executable was built for ("x86_64", "aarch64").
const char* built_arch_name();

}  // namespace cv
