/*
 * Passes the arguments to cv::real_main and returns its result.
 */
#include "cli.h"

int main(int argc, char** argv) { return cv::real_main(argc, argv); }
