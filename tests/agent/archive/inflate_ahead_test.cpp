// Inflating ahead of the reader gives exactly what a gzip reader gives (members
// one after another, padding after the last ignored, anything else passed as it
// is), reports damaged or truncated data and a failing input, and stops reading
// its input when the reader is done early.
#include <zlib.h>

#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "agent/src/archive/inflate_ahead.h"

namespace cv::agent::archive {
namespace {

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Mixed data that compresses somewhat, so the inflated side outgrows the input.
std::string sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 5 == 0 ? rng() : 'a' + (i / 7) % 26);
  return data;
}

// A source over `bytes` giving at most `step` bytes a call.
ReadFn source_of(const std::string& bytes, size_t step, std::atomic<size_t>* reads = nullptr) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, step, at, reads](char* buf, size_t n) -> Result<size_t> {
    if (reads) ++*reads;
    size_t k = std::min({n, step, bytes.size() - *at});
    std::copy(bytes.data() + *at, bytes.data() + *at + k, buf);
    *at += k;
    return k;
  };
}

// Everything the source gives, read in pieces of `piece` bytes.
Result<std::string> read_all(const ReadFn& input, size_t piece = 10'000) {
  std::string out;
  auto consumed = with_inflate_ahead(input, [&](const ReadFn& inflated) -> Result<size_t> {
    std::string buf(piece, '\0');
    for (;;) {
      auto got = inflated(buf.data(), buf.size());
      if (!got.ok()) return std::move(got).error();
      if (*got == 0) return out.size();
      out.append(buf.data(), *got);
    }
  });
  if (!consumed.ok()) return std::move(consumed).error();
  return out;
}

TEST(InflateAhead, GivesWhatAGzipReaderGives) {
  const std::string big = sample(12'000'000, 1);  // well past the window between the threads
  const std::string small = sample(70'000, 2);
  const std::string plain = "not gzip at all";
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
    size_t step;
  };
  const std::vector<Case> cases = {
      {"one member, large", gzip(big), big, 1 << 20},
      {"one member, a byte a read", gzip(small), small, 1},
      {"two members", gzip(small) + gzip(plain), small + plain, 777},
      {"padding after the member", gzip(small) + std::string(1024, '\0'), small, 4096},
      {"empty member", gzip(""), "", 100},
      {"plain bytes pass as they are", plain, plain, 3},
      {"one byte that could start gzip", std::string(1, '\x1f'), std::string(1, '\x1f'), 1},
      {"empty input", "", "", 100},
  };
  for (const auto& c : cases) {
    auto got = read_all(source_of(c.input, c.step));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().joined();
    EXPECT_TRUE(*got == c.expected) << c.name << ": " << got->size() << " bytes, expected "
                                    << c.expected.size();
  }
}

TEST(InflateAhead, DamagedTruncatedAndFailingInputs) {
  const std::string data = sample(3'000'000, 3);
  std::string damaged = gzip(data);
  damaged[damaged.size() / 2] ^= 0x55;
  std::string wrong_check = gzip(data);
  wrong_check[wrong_check.size() - 6] ^= 0x01;  // the CRC-32 of the trailer
  const std::string truncated = gzip(data).substr(0, 100'000);
  for (const auto& [name, input] : std::vector<std::pair<std::string, std::string>>{
           {"damaged", damaged}, {"wrong check value", wrong_check}, {"truncated", truncated}}) {
    auto got = read_all(source_of(input, 65536));
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().message(), kInvalidArchive) << name;
  }

  // A failing input comes back as it came, after what was read before it.
  const std::string gz = gzip(data);
  size_t at = 0;
  ReadFn failing = [&](char* buf, size_t n) -> Result<size_t> {
    if (at >= gz.size() / 2) return Error("Could not read the backup");
    size_t k = std::min(n, gz.size() / 2 - at);
    std::copy(gz.data() + at, gz.data() + at + k, buf);
    at += k;
    return k;
  };
  auto got = read_all(failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Could not read the backup");
}

TEST(InflateAhead, AReaderThatStopsEarlyStopsTheInput) {
  const std::string data = sample(24'000'000, 4);
  const std::string gz = gzip(data);
  std::atomic<size_t> reads{0};
  auto result = with_inflate_ahead(source_of(gz, 4096, &reads), [](const ReadFn& inflated) -> Result<size_t> {
    char buf[100];
    auto got = inflated(buf, sizeof buf);
    if (!got.ok()) return std::move(got).error();
    return Error("the reader refuses the rest");
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "the reader refuses the rest");
  // At most the window ahead (8 MiB of output) was inflated: a small part of the input.
  EXPECT_LT(reads.load() * 4096, gz.size() / 2);
}

}  // namespace
}  // namespace cv::agent::archive
