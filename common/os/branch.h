// Which branch of the os layer this build compiles: the Linux calls, or the portable
// POSIX/macOS ones (always on macOS; on Linux when CORVANTIS_PORTABLE_OS is set).
#pragma once

#if defined(__linux__) && !defined(CORVANTIS_PORTABLE_OS)
#define CV_OS_LINUX 1
#else
#define CV_OS_LINUX 0
#endif
