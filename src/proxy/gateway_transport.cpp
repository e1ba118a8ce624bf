/*
 * Walks outgoing WebSocket frames byte by byte: it collects each header, then counts down the
 * payload, so the write path knows where the next frame begins.
 */
#include "proxy/gateway_transport.h"

namespace cv {

namespace {

// The header length once its first two bytes are known.
size_t header_length(const uint8_t* h) {
  size_t len7 = h[1] & 0x7f;
  // A masked frame with 300 payload bytes has len7 126, so its header takes 2 + 2 + 4 = 8 bytes.
  size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  return 2 + extended + ((h[1] & 0x80) ? 4 : 0);
}

uint64_t payload_length(const uint8_t* h) {
  uint64_t len7 = h[1] & 0x7f;
  if (len7 < 126) return len7;
  size_t bytes = len7 == 126 ? 2 : 8;
  uint64_t n = 0;
  for (size_t i = 0; i < bytes; ++i) n = (n << 8) | h[2 + i];
  return n;
}

}  // namespace

void OutgoingFrames::consume(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (payload_left_ > 0) {
      size_t take = payload_left_ < n ? static_cast<size_t>(payload_left_) : n;
      payload_left_ -= take;
      p += take;
      n -= take;
      continue;
    }
    header_[header_have_++] = *p++;
    --n;
    // The length can't be worked out before the second byte. An empty payload leaves both counters
    // at zero, so the next byte starts a frame.
    if (header_have_ >= 2 && header_have_ == header_length(header_)) {
      payload_left_ = payload_length(header_);
      header_have_ = 0;
    }
  }
}

}  // namespace cv
