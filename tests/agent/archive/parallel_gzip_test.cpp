// The threaded gzip writer produces one ordinary gzip member: any reader gets the
// input back, whatever the input's length against the block size and the thread
// count, and a failing output ends it.
#include <zlib.h>

#include <random>

#include <gtest/gtest.h>

#include "agent/src/archive/parallel_gzip.h"

namespace cv::agent::archive {
namespace {

std::string gunzip(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // a single member, nothing after it
  inflateEnd(&z);
  return out;
}

TEST(ParallelGzip, RoundTrips) {
  std::mt19937 rng(3);
  struct Case {
    size_t size;
    unsigned threads;
  };
  const std::vector<Case> cases = {{0, 4}, {10, 1}, {1 << 20, 4}, {(1 << 20) + 1, 2}, {3'500'000, 4}, {9'000'000, 3}};
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 7 == 0 ? rng() : 'a' + (i / 5) % 26);
    size_t at = 0;
    std::string gz;
    auto written = gzip_parallel(
        [&](char* buf, size_t n) -> Result<size_t> {
          size_t k = std::min(n, std::min<size_t>(data.size() - at, 70'000));  // short reads
          std::copy(data.data() + at, data.data() + at + k, buf);
          at += k;
          return k;
        },
        [&](const char* d, size_t n) -> Status {
          gz.append(d, n);
          return ok_status();
        },
        6, c.threads);
    ASSERT_TRUE(written.ok()) << c.size;
    EXPECT_EQ(*written, gz.size());
    EXPECT_EQ(gunzip(gz), data) << c.size;
  }
  auto failing = gzip_parallel([](char*, size_t) -> Result<size_t> { return size_t{0}; },
                              [](const char*, size_t) -> Status { return Error("full"); }, 6, 2);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(), "full");
}

}  // namespace
}  // namespace cv::agent::archive
