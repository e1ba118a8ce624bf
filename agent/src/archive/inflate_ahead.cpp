#include "archive/inflate_ahead.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cv::agent::archive {
namespace {

constexpr size_t kInputBytes = size_t{256} << 10;
constexpr size_t kChunkBytes = size_t{1} << 20;

// The inflated chunks between the two threads.
class Pipe {
 public:
  // Waits for room; false once the reader has gone (the chunk is dropped).
  bool put(std::string chunk) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return stopped_ || queued_ < kInflateAheadBytes; });
    if (stopped_) return false;
    queued_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
    return true;
  }
  void end(std::optional<Error> failure) {
    std::lock_guard lock(m_);
    ended_ = true;
    failure_ = std::move(failure);
    cv_.notify_all();
  }
  // The next chunk; empty at the end; the failure when the writer failed.
  Result<std::string> take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !chunks_.empty() || ended_; });
    if (chunks_.empty()) {
      if (failure_) return *failure_;
      return std::string();
    }
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= chunk.size();
    cv_.notify_all();
    return chunk;
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t queued_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  std::optional<Error> failure_;
};

Error damaged(const char* why) { return Error(kInvalidArchive).caused_by(std::string("read: ") + why); }

bool is_gzip_start(const std::string& in, size_t from, size_t have) {
  return have - from >= 2 && static_cast<uint8_t>(in[from]) == 0x1f &&
         static_cast<uint8_t>(in[from + 1]) == 0x8b;
}

// Reads `input` to its end (or until the reader has gone) into `pipe`; returns the
// failure, if any.
std::optional<Error> produce(const ReadFn& input, Pipe& pipe) {
  std::string in(kInputBytes, '\0');
  size_t have = 0;
  // Enough of the start to tell gzip from anything else.
  while (have < 2) {
    auto got = input(in.data() + have, in.size() - have);
    if (!got.ok()) return std::move(got).error();
    if (*got == 0) break;
    have += *got;
  }
  if (!is_gzip_start(in, 0, have)) {
    while (have > 0) {
      if (!pipe.put(in.substr(0, have))) return std::nullopt;
      auto got = input(in.data(), in.size());
      if (!got.ok()) return std::move(got).error();
      have = *got;
    }
    return std::nullopt;
  }

  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error("out of memory");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::string out(kChunkBytes, '\0');
  size_t used = 0;
  bool member_open = true;
  for (;;) {
    size_t from = 0;
    while (from < have) {
      if (!member_open) {
        // After a member only another member may follow; anything else is trailing
        // padding and ends the stream, as gzip readers treat it.
        if (have - from < 2) {
          // Too little to tell: keep it for the next read.
          in.erase(0, from);
          in.resize(kInputBytes);
          have -= from;
          from = 0;
          break;
        }
        if (!is_gzip_start(in, from, have)) {
          if (used > 0) (void)pipe.put(out.substr(0, used));
          return std::nullopt;
        }
        inflateReset(&z);
        member_open = true;
      }
      z.next_in = reinterpret_cast<Bytef*>(in.data() + from);
      z.avail_in = static_cast<uInt>(have - from);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(kChunkBytes - used);
      const size_t before_in = from, before_out = used;
      int r = inflate(&z, Z_NO_FLUSH);
      from = have - z.avail_in;
      used = kChunkBytes - z.avail_out;
      if (r == Z_STREAM_END) {
        member_open = false;
      } else if ((r != Z_OK && r != Z_BUF_ERROR) || (from == before_in && used == before_out)) {
        // With input and room both given, zlib moves or the data is bad.
        return damaged("damaged gzip data");
      }
      if (used == kChunkBytes) {
        if (!pipe.put(std::move(out))) return std::nullopt;
        out.assign(kChunkBytes, '\0');
        used = 0;
      }
    }
    if (from >= have) have = 0;
    auto got = input(in.data() + have, in.size() - have);
    if (!got.ok()) return std::move(got).error();
    if (*got == 0) {
      if (member_open) return damaged("truncated gzip data");
      if (used > 0) (void)pipe.put(out.substr(0, used));
      return std::nullopt;
    }
    have += *got;
  }
}

}  // namespace

Result<size_t> with_inflate_ahead(const ReadFn& input,
                                  const std::function<Result<size_t>(const ReadFn&)>& consume) {
  Pipe pipe;
  std::thread producer([&] { pipe.end(produce(input, pipe)); });
  // Whatever way `consume` ends, the thread is told and joined before the pipe goes.
  struct Join {
    Pipe& pipe;
    std::thread& thread;
    ~Join() {
      pipe.stop();
      thread.join();
    }
  } join{pipe, producer};

  std::string current;
  size_t offset = 0;
  ReadFn source = [&](char* buf, size_t size) -> Result<size_t> {
    if (offset == current.size()) {
      auto next = pipe.take();
      if (!next.ok()) return std::move(next).error();
      current = std::move(*next);
      offset = 0;
      if (current.empty()) return size_t{0};
    }
    size_t n = std::min(size, current.size() - offset);
    std::memcpy(buf, current.data() + offset, n);
    offset += n;
    return n;
  };
  return consume(source);
}

}  // namespace cv::agent::archive
