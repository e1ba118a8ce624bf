#include "cli.h"

namespace cv {
int real_main(int, char**) { return 0; }
}  // namespace cv
