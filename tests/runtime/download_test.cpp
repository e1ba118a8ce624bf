/*
 * Tests a download that must end with either a file of the expected SHA-256 under its final name
 * or no change to that name. Scripted servers supply good, wrong, oversized, truncated, slow and
 * redirected bodies, and the result is checked on disk and in the requests the server saw. The
 * fixture gives each test a fresh directory and checks at the end that no .part file is left in
 * it. Most tests use the blocking form; the last runs the awaitable one and checks which thread
 * pool it occupies.
 */
#include "runtime/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "common/crypto.h"
#include "common/limits.h"
#include "support/await_task.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::ScriptedHttpServer;
using test::ScriptedRequest;
using test::ScriptedResponse;

using test::read_file;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test reads it.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> part_files(const std::string& dir) {
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".part") parts.push_back(e.path().filename());
  return parts;
}

// A body of `size` bytes in a fixed pattern, produced piecewise.
std::function<bool(std::string&)> pattern_body(uint64_t size) {
  // The counter is shared because std::function copies its callable; with a plain member, each
  // copy would start from the full size again.
  auto left = std::make_shared<uint64_t>(size);
  return [left](std::string& chunk) {
    if (*left == 0) return false;
    // At most 1 MiB is produced at a time: 5000 bytes come as one chunk, and 150,000,000 bytes as
    // 143 full chunks and a last one of 53,632.
    size_t n = static_cast<size_t>(std::min<uint64_t>(*left, 1 << 20));
    chunk.assign(n, 'z');
    *left -= n;
    return true;
  };
}

// Must use the same fill byte as pattern_body, otherwise the size tests would fail on the digest
// instead.
std::string pattern_sha256(uint64_t size) {
  std::string all(static_cast<size_t>(size), 'z');
  return sha256_hex(all);
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = HttpClient::build();
    ASSERT_TRUE(c);
    client = *c;
  }
  void TearDown() override {
    // Checked after each test of the fixture, including one that stopped at a failed ASSERT.
    EXPECT_TRUE(part_files(dir.path()).empty()) << "a .part file survived the call";
    mutable_limits() = Limits{};
  }
  std::string target() const { return dir.file("lima.tar.gz"); }

  test::TempDir dir;
  std::shared_ptr<HttpClient> client;
};

const std::string kBody = "the release archive\n";

TEST_F(DownloadTest, FetchesVerifiesAndPlacesTheFile) {
  ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedResponse{200, {}, kBody}; });
  auto r = download_verified_blocking(*client, server.url("/a.tgz"), dir.path(), "lima.tar.gz",
                                      sha256_hex(kBody));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(*r, target());
  EXPECT_EQ(read_file(target()), kBody);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/a.tgz");
  // A compressed transfer would change the bytes on the wire, while the digest is that of the
  // archive itself.
  EXPECT_EQ(server.requests()[0].header("accept-encoding"), "identity");
}

TEST_F(DownloadTest, MatchingFileIsReusedWithoutAnyRequest) {
  write_file(target(), kBody);
  // The server offers a body with another digest, so a needless request would show in both the
  // count and the result.
  ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedResponse{200, {}, "other"}; });
  auto r = download_verified_blocking(*client, server.url("/a.tgz"), dir.path(), "lima.tar.gz",
                                      sha256_hex(kBody));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(read_file(target()), kBody);
}

TEST_F(DownloadTest, StaleFileIsReplacedByAVerifiedDownload) {
  write_file(target(), "an older, different archive");
  ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedResponse{200, {}, kBody}; });
  auto r = download_verified_blocking(*client, server.url("/a.tgz"), dir.path(), "lima.tar.gz",
                                      sha256_hex(kBody));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(read_file(target()), kBody);
}

// Every refused download keeps the final name as it was: absent, or the old file.
struct RefusedCase {
  std::string name;
  std::optional<std::string> existing;  // content of the final name before the call
  std::function<ScriptedResponse(const ScriptedRequest&)> script;
  std::string expected_digest;
  std::string message_contains;
  // Rows that leave this out run with the normal limit; the two oversize rows lower it to 1000
  // bytes.
  uint64_t size_limit = kDownloadSizeLimit;
};

TEST_F(DownloadTest, RefusedDownloadsLeaveNoFileBehind) {
  const std::string good = sha256_hex(kBody);
  // The oversize rows expect the digest of their own body, so size is the sole reason to refuse
  // them. An empty message_contains is found in any text, so those rows check just that the call
  // fails and leaves the files alone.
  std::vector<RefusedCase> cases = {
      {"wrong digest, nothing before", std::nullopt,
       [](const ScriptedRequest&) { return ScriptedResponse{200, {}, kBody}; },
       sha256_hex("something else"), kDownloadIntegrityMessage},
      {"wrong digest keeps the old file", std::string("old"),
       [](const ScriptedRequest&) { return ScriptedResponse{200, {}, kBody}; },
       sha256_hex("something else"), kDownloadIntegrityMessage},
      {"upper-case expectation never matches", std::nullopt,
       [](const ScriptedRequest&) { return ScriptedResponse{200, {}, kBody}; },
       [&] {
         std::string up = good;
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(),
       kDownloadIntegrityMessage},
      {"404", std::nullopt,
       [](const ScriptedRequest&) { return ScriptedResponse{404, {}, "no such release"}; }, good,
       "404"},
      {"503 keeps the old file", std::string("old"),
       [](const ScriptedRequest&) { return ScriptedResponse{503, {}, "busy"}; }, good, "503"},
      {"one byte over the limit", std::nullopt,
       [](const ScriptedRequest&) { return ScriptedResponse{200, {}, std::string(1001, 'x')}; },
       sha256_hex(std::string(1001, 'x')), kDownloadTooLargeMessage, 1000},
      {"over the limit without a length", std::nullopt,
       [](const ScriptedRequest&) {
         ScriptedResponse r;
         r.chunked = true;
         r.generate = pattern_body(5000);
         return r;
       },
       pattern_sha256(5000), kDownloadTooLargeMessage, 1000},
      {"body cut short", std::nullopt,
       [](const ScriptedRequest&) {
         ScriptedResponse r{200, {}, kBody};
         r.cut_after = 5;
         return r;
       },
       good, ""},
      {"redirect loop", std::nullopt,
       [](const ScriptedRequest& req) {
         // Each answer points to the next number, /0 to /1 to /2, so the chain has no end and no
         // address repeats. It relies on the call below starting at /0.
         int n = std::stoi(req.target.substr(1));
         return ScriptedResponse{302, {{"Location", "/" + std::to_string(n + 1)}}, ""};
       },
       good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have left its old file; removing a name that does not exist is not an
    // error.
    fs::remove(target());
    if (c.existing) write_file(target(), *c.existing);
    ScriptedHttpServer server(c.script);
    DownloadOptions options;
    options.size_limit = c.size_limit;
    auto r = download_verified_blocking(*client, server.url("/0"), dir.path(), "lima.tar.gz",
                                        c.expected_digest, options);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.message_contains), std::string::npos) << r.error().joined();
    // For these two failures the user sees exactly this sentence, so containing it is not enough.
    if (c.message_contains == kDownloadIntegrityMessage ||
        c.message_contains == kDownloadTooLargeMessage) {
      EXPECT_EQ(r.error().message(), c.message_contains);
    }
    if (c.existing) {
      EXPECT_EQ(read_file(target()), *c.existing);
    } else {
      EXPECT_FALSE(fs::exists(target()));
    }
    EXPECT_TRUE(part_files(dir.path()).empty());
  }
}

TEST_F(DownloadTest, RedirectsAreFollowed) {
  ScriptedHttpServer server([](const ScriptedRequest& req) {
    if (req.target == "/latest") return ScriptedResponse{302, {{"Location", "/v2.3.0/a.tgz"}}, ""};
    return ScriptedResponse{200, {}, kBody};
  });
  auto r = download_verified_blocking(*client, server.url("/latest"), dir.path(), "lima.tar.gz",
                                      sha256_hex(kBody));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(read_file(target()), kBody);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DownloadTest, SlowServerRunsIntoTheTotalLimit) {
  mutable_limits().download_total = std::chrono::milliseconds(300);
  ScriptedHttpServer server([](const ScriptedRequest&) {
    ScriptedResponse r{200, {}, kBody};
    // Headers arrive at once and the body after 1500 ms, so the 300 ms limit must also cover the
    // time spent reading.
    r.delay_before_body = std::chrono::milliseconds(1500);
    return r;
  });
  auto r = download_verified_blocking(*client, server.url("/a.tgz"), dir.path(), "lima.tar.gz",
                                      sha256_hex(kBody));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(target()));
}

// The real limit: exactly 150,000,000 bytes pass, one more fails.
TEST_F(DownloadTest, TheRealSizeLimitIsInclusive) {
  for (uint64_t size : {kDownloadSizeLimit, kDownloadSizeLimit + 1}) {
    SCOPED_TRACE(size);
    ScriptedHttpServer server([size](const ScriptedRequest&) {
      ScriptedResponse r;
      r.content_length = size;
      r.generate = pattern_body(size);
      return r;
    });
    // The digest is right for both sizes, so the extra byte alone decides the result.
    auto r = download_verified_blocking(*client, server.url("/big"), dir.path(), "big.bin",
                                        pattern_sha256(size));
    if (size == kDownloadSizeLimit) {
      ASSERT_TRUE(r) << r.error().joined();
      EXPECT_EQ(fs::file_size(*r), size);
      // The next size uses the same name and expects it to be absent.
      fs::remove(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kDownloadTooLargeMessage);
      EXPECT_FALSE(fs::exists(dir.file("big.bin")));
    }
  }
}

// use_future needs a default-constructible result.
Task<std::optional<Result<std::string>>> as_optional(Task<Result<std::string>> task) {
  // Converts the awaited result into an optional, which can be empty and so has the default
  // constructor.
  co_return co_await std::move(task);
}

// The awaitable form waits in the long-job pool: a download from a slow host leaves
// the single short-job thread free for the store and password hashing meanwhile.
TEST_F(DownloadTest, AwaitableFormWaitsInTheLongJobPool) {
  using namespace std::chrono_literals;
  Runtime rt(2, 1, 1);
  ScriptedResponse slow{200, {}, kBody};
  slow.delay_before_headers = 1500ms;
  ScriptedHttpServer server([&](const ScriptedRequest&) { return slow; });
  auto download = asio::co_spawn(rt.executor(),
                                 as_optional(download_verified(client, server.url("/a.tgz"), dir.path(),
                                                               "lima.tar.gz", sha256_hex(kBody))),
                                 asio::use_future);
  while (server.request_count() == 0) std::this_thread::sleep_for(5ms);
  // Timing starts after the server has seen the request, so the download is already waiting when
  // the short job is queued.
  auto started = std::chrono::steady_clock::now();
  auto short_job = [] { return 1; };
  EXPECT_EQ(test::await_task(rt, run_blocking(std::move(short_job))), 1);
  // If both shared one thread, the job would wait for most of the server's 1500 ms delay and miss
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  // Without this check, a download that had already finished would make the fast short job
  // meaningless.
  EXPECT_NE(download.wait_for(0ms), std::future_status::ready) << "the download is still waiting";

  auto r = std::move(*download.get());
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(read_file(*r), kBody);
  struct stat st;
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  // The umask can be read just by setting it, so it is put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The finished file has ordinary permissions, not those of a private temporary file: a umask of
  // 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

}  // namespace
}  // namespace cv
