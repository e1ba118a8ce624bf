/*
 * Reads one block ahead of the one being queued, gathers batches of up to `threads` blocks, and
 * joins the workers before writing, so `output` is called in input order and on the calling
 * thread. gzip_parallel carries the dictionary, the running CRC and the length from batch to
 * batch. A Block belongs to one thread until the join, and its `failed` flag brings a worker's
 * failure back to the caller.
 */
#include "archive/parallel_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace cv::agent::archive {

namespace {

constexpr size_t kBlockBytes = 1 << 20;
// Deflate cannot refer further back than 32 KiB, so a longer dictionary would gain nothing.
constexpr size_t kDictBytes = 32 * 1024;

struct Block {
  std::string in;
  std::string dict;
  std::string out;
  uint32_t crc = 0;
  bool last = false;
  bool failed = false;
};

// Raw deflate of one block; a block that is not the last ends on a byte boundary
// (sync flush), so the blocks can simply be concatenated.
void deflate_block(Block& b, int level) {
  z_stream z{};
  // The negative window size asks for raw deflate, without a header or trailer per block;
  // gzip_parallel writes those once for the whole stream.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    b.failed = true;
    return;
  }
  if (!b.dict.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(b.dict.data()), static_cast<uInt>(b.dict.size()));
  }
  b.out.resize(deflateBound(&z, b.in.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(b.in.data());
  z.avail_in = static_cast<uInt>(b.in.size());
  z.next_out = reinterpret_cast<Bytef*>(b.out.data());
  z.avail_out = static_cast<uInt>(b.out.size());
  int r = deflate(&z, b.last ? Z_FINISH : Z_SYNC_FLUSH);
  if (r == Z_STREAM_ERROR || z.avail_in != 0 || (b.last && r != Z_STREAM_END)) b.failed = true;
  b.out.resize(b.out.size() - z.avail_out);
  deflateEnd(&z);
  b.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.in.data()), static_cast<uInt>(b.in.size())));
}

// Fills `block` from the input (short only at the end).
Result<size_t> fill(const ReadFn& input, std::string& block) {
  block.resize(kBlockBytes);
  size_t have = 0;
  while (have < kBlockBytes) {
    auto got = input(block.data() + have, kBlockBytes - have);
    if (!got.ok()) return std::move(got).error();
    if (*got == 0) break;
    have += *got;
  }
  block.resize(have);
  return have;
}

}  // namespace

Result<uint64_t> gzip_parallel(const ReadFn& input, const WriteFn& output, int level, unsigned threads) {
  threads = std::max(1u, threads);
  uint64_t written = 0;
  auto put = [&](const std::string& bytes) -> Status {
    written += bytes.size();
    return output(bytes.data(), bytes.size());
  };
  // Header: deflate, no name, no time, unknown OS.
  CV_TRY_STATUS(put(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10)));

  uint32_t crc = 0;
  uint64_t total = 0;
  std::string next;
  CV_TRY(fill(input, next));
  std::string dict;
  bool done = false;
  while (!done) {
    std::vector<Block> batch;
    while (batch.size() < threads && !done) {
      Block b;
      b.in = std::move(next);
      CV_TRY(fill(input, next));
      // A block is the last when the read after it finds nothing. Input of exactly 1 MiB therefore
      // gives one block, and empty input gives one empty last block, which still ends the deflate
      // stream properly.
      b.last = next.empty();
      done = b.last;
      b.dict = dict;
      const std::string& tail = b.in.size() >= kDictBytes ? b.in : dict + b.in;
      dict = tail.substr(tail.size() - std::min(tail.size(), kDictBytes));
      batch.push_back(std::move(b));
    }
    std::vector<std::thread> workers;
    for (size_t i = 1; i < batch.size(); ++i) workers.emplace_back(deflate_block, std::ref(batch[i]), level);
    deflate_block(batch[0], level);
    for (auto& w : workers) w.join();
    for (auto& b : batch) {
      if (b.failed) return Error("Compression failed");
      // Combining needs the length of the second piece, so the blocks must be folded in input
      // order.
      crc = static_cast<uint32_t>(crc32_combine(crc, b.crc, static_cast<z_off_t>(b.in.size())));
      total += b.in.size();
      CV_TRY_STATUS(put(b.out));
    }
  }
  std::string trailer(8, '\0');
  // Both trailer fields are little-endian, and the length is kept modulo 2^32: 5 GiB of input is
  // recorded as 1 GiB.
  for (int i = 0; i < 4; ++i) trailer[static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) trailer[static_cast<size_t>(4 + i)] = static_cast<char>((total >> (8 * i)) & 0xff);
  CV_TRY_STATUS(put(trailer));
  return written;
}

}  // namespace cv::agent::archive
