// The engine client's own parsing: image references, the multiplexed stream and
// the engine's error replies.
#include <gtest/gtest.h>

#include "agent/src/engine/engine_client.h"

namespace cv::agent::engine {
namespace {

// Checks the client's parsing helpers on fixed inputs, with no engine running. Image references,
// query text and error replies are literals compared with their expected parts, while frame()
// builds the stream data that StreamDemuxer takes apart again.
TEST(ImageReference, SplitsIntoImageAndTag) {
  struct Case {
    std::string ref, image, tag;
  };
  const std::vector<Case> cases = {
      {"nginx:alpine", "nginx", "alpine"},
      {"busybox", "busybox", "latest"},
      {"127.0.0.1:5000/library/busybox", "127.0.0.1:5000/library/busybox", "latest"},
      {"127.0.0.1:5000/team/app:1.2", "127.0.0.1:5000/team/app", "1.2"},
      {"debian@sha256:abd67ffcfa541b485a3dff59865ab629aa048a6c613e639d36e7456b0b229241", "debian",
       "sha256:abd67ffcfa541b485a3dff59865ab629aa048a6c613e639d36e7456b0b229241"},
      {"ghcr.io/owner/image:v2", "ghcr.io/owner/image", "v2"},
  };
  for (const auto& c : cases) {
    auto [image, tag] = split_image_reference(c.ref);
    EXPECT_EQ(image, c.image) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
  }
  EXPECT_EQ(query_escape("a b/c:d&e=f"), "a%20b%2Fc%3Ad%26e%3Df");
}

// Builds an 8-byte header, the stream number, three zero bytes and the length with its highest
// byte first, then the payload. A length of 70000 becomes the bytes 0, 1, 0x11, 0x70.
std::string frame(char stream, std::string_view payload) {
  std::string out = {stream, 0, 0, 0};
  uint32_t n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
  return out;
}

TEST(StreamDemuxer, SeparatesStreamsAcrossSplitFrames) {
  std::string stream = frame(1, "out1 ") + frame(2, "err") + frame(1, std::string(70000, 'x')) + frame(1, "");
  // Fed one byte at a time, then all at once: the same result.
  StreamDemuxer bytewise;
  for (char c : stream) bytewise.feed(std::string_view(&c, 1));
  StreamDemuxer whole;
  whole.feed(stream);
  for (auto* d : {&bytewise, &whole}) {
    EXPECT_EQ(d->take_out(), "out1 " + std::string(70000, 'x'));
    EXPECT_EQ(d->take_err(), "err");
  }
  // A partial frame waits for the rest.
  StreamDemuxer partial;
  std::string f = frame(1, "hello");
  // The first 10 bytes are the header and "he", so nothing may come out yet.
  partial.feed(f.substr(0, 10));
  EXPECT_EQ(partial.take_out(), "");
  partial.feed(f.substr(10));
  EXPECT_EQ(partial.take_out(), "hello");
}

TEST(EngineError, CarriesTheEngineMessageAndStatus) {
  struct Case {
    unsigned status;
    std::string body, message;
  };
  // The message is taken from the JSON if it has one, else from the body without its line end. An
  // empty body gives a general text with the status.
  const std::vector<Case> cases = {
      {404, R"({"message":"No such container: cv-x"})", "No such container: cv-x"},
      {409, "conflict text\n", "conflict text"},
      {500, "", "container engine error 500"},
      {400, R"({"message":""})", R"({"message":""})"},
  };
  for (const auto& c : cases) {
    Error e = engine_error(c.status, c.body);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.code(), static_cast<int>(c.status));
  }
}

}  // namespace
}  // namespace cv::agent::engine
