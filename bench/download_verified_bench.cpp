// Fetches one URL with download_verified into a directory and prints the seconds it
// took, for bench/download_bench.sh.
//   download_verified_bench URL DIRECTORY NAME SHA256
#include <chrono>
#include <cstdio>

#include "runtime/download.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL DIRECTORY NAME SHA256\n", argv[0]);
    return 2;
  }
  auto client = cv::HttpClient::build();
  if (!client) {
    std::fprintf(stderr, "Error: %s\n", client.error().joined().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto r = cv::download_verified_blocking(**client, argv[1], argv[2], argv[3], argv[4]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().joined().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
