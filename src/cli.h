// Process entry: mode selection, command-line parsing and dispatch.
#pragma once

namespace cv {

// The process entry: ignores SIGPIPE, builds the runtime, runs the chosen mode and
// maps its result to the exit status (0, or 1 after printing the error report).
int real_main(int argc, char** argv);

}  // namespace cv
