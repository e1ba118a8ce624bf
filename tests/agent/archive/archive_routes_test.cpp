// The archive routes through the agent's real HTTP frame and engine: replies,
// statuses and refusals of backups, restores, deletions and repository deployment;
// and the tar filter's own limits and rewriting, without an engine.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "agent/agent_harness.h"
#include "agent/archive/archive_harness.h"
#include "agent/src/archive/archive_routes.h"
#include "agent/src/archive/git_deploy.h"

namespace cv::agent::testing {
namespace {

namespace bhttp = boost::beast::http;

// Runs checked_tar over a crafted archive and collects what it writes.
struct Filtered {
  // On success, the number of entries checked_tar wrote, which can be lower than the number put
  // in: a stripped root is not written.
  Result<size_t> result = size_t{0};
  // The output's entries in archive order, links shown with their targets: " => " marks a hard
  // link and " -> " a symbolic one. Stays empty when the filter refused the archive.
  std::vector<std::string> names;
};
// Goes through a real file so that checked_tar reads a gzip-compressed tar from a descriptor in
// pieces; its output is gathered in memory and parsed again, so the tests compare what a tar
// reader would see.
Filtered filter(const std::vector<CraftedEntry>& entries, archive::TarFilterOptions options) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/cv-filter-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  write_crafted_archive(path, entries);
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  std::string out;
  Filtered f;
  // The first callback supplies compressed input, with a read of 0 bytes meaning the end; the
  // second takes the filtered tar and accepts every chunk.
  f.result = archive::checked_tar(
      [&](char* buf, size_t n) -> Result<size_t> { return static_cast<size_t>(::read(in, buf, n)); },
      [&](const char* d, size_t n) -> Status {
        out.append(d, n);
        return ok_status();
      },
      options);
  ::close(in);
  ::unlink(path);
  if (f.result.ok()) {
    struct archive* a = archive_read_new();
    // No gzip filter is enabled for this reader, so names appear only if the output is an
    // uncompressed tar, although the input was compressed.
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, out.data(), out.size());
    struct archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string line = archive_entry_pathname(e);
      // libarchive returns null here for an entry that is not a link of that kind.
      if (archive_entry_hardlink(e)) line += " => " + std::string(archive_entry_hardlink(e));
      if (archive_entry_symlink(e)) line += " -> " + std::string(archive_entry_symlink(e));
      f.names.push_back(line);
    }
    archive_read_free(a);
  }
  return f;
}

TEST(CheckedTar, StripsTheRootAndBoundsTheSize) {
  // File contents add up to 600 + 400 = 1000 bytes, the exact limit used below. "vol/./d//b.txt"
  // checks that "." and empty path parts are dropped, and the hard link that its target loses the
  // "vol/" prefix along with the names.
  const std::vector<CraftedEntry> entries = {{"vol/", AE_IFDIR},
                                             {"vol/a.txt", AE_IFREG, std::string(600, 'a')},
                                             {"vol/./d//b.txt", AE_IFREG, std::string(400, 'b')},
                                             {"vol/h", AE_IFREG, "", "", "vol/a.txt"},
                                             {"vol/d/l", AE_IFLNK, "", "../a.txt"}};
  auto ok = filter(entries, {true, 1000, archive::kMaxArchiveEntries});
  ASSERT_TRUE(ok.result.ok()) << ok.result.error().joined();
  // Five entries go in and four come out, since "vol/" itself becomes the root and is dropped.
  EXPECT_EQ(*ok.result, 4u);
  EXPECT_EQ(ok.names, (std::vector<std::string>{"a.txt", "d/b.txt", "h => a.txt", "d/l -> ../a.txt"}));

  // One byte below the 1000 bytes of content, so the limit is inclusive: 1000 passes and 999 is
  // refused.
  auto tooBig = filter(entries, {true, 999, archive::kMaxArchiveEntries});
  ASSERT_FALSE(tooBig.result.ok());
  EXPECT_EQ(tooBig.result.error().message(), archive::kArchiveLimit);
  // Three is below both the five entries read and the four written, so this does not tell which of
  // the two is counted.
  auto tooMany = filter(entries, {true, 1000, 3});
  ASSERT_FALSE(tooMany.result.ok());
  EXPECT_EQ(tooMany.result.error().message(), archive::kArchiveLimit);

  // Below an output root (a restore's stage inside the volume): the root comes
  // first, hard-link targets move with the names, symbolic links stay relative.
  archive::TarFilterOptions staged{true, 1000, archive::kMaxArchiveEntries};
  staged.outputRoot = ".corvantis-stage-x";
  auto below = filter(entries, staged);
  ASSERT_TRUE(below.result.ok()) << below.result.error().joined();
  EXPECT_EQ(below.names, (std::vector<std::string>{".corvantis-stage-x/", ".corvantis-stage-x/a.txt",
                                                   ".corvantis-stage-x/d/b.txt",
                                                   ".corvantis-stage-x/h => .corvantis-stage-x/a.txt",
                                                   ".corvantis-stage-x/d/l -> ../a.txt"}));

  // Without stripping, names stay as they are and "vol/" is an ordinary directory.
  auto plain = filter({{"index.html", AE_IFREG, "x"}, {"vol/", AE_IFDIR}}, {false, 1000, 10});
  ASSERT_TRUE(plain.result.ok());
  EXPECT_EQ(plain.names, (std::vector<std::string>{"index.html", "vol/"}));
}

// Puts an HTTP agent in front of the suite's shared archive module. Each test gets its own
// deployer and server, while the engine and the archives last for the whole suite, so tests keep
// apart by using their own projects.
class ArchiveRoutesTest : public ArchiveEngineTest {
 protected:
  void SetUp() override {
    ArchiveEngineTest::SetUp();
    git_ = std::make_unique<GitDeployer>(*archives_, GitDeployOptions{});
    agent_ = std::make_unique<RunningAgent>(test_config(), archive_routes(*archives_, *git_));
    ASSERT_TRUE(agent_->listening());
  }
  // Ends the agent's runtime while git_ still exists, because the routes were built on that
  // deployer.
  void TearDown() override { agent_.reset(); }

  Reply post(const std::string& target, const std::string& body) {
    return agent_->call(bhttp::verb::post, target, bearer_json(), body);
  }

  std::unique_ptr<GitDeployer> git_;
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(ArchiveRoutesTest, BackupRestoreAndDeleteOverHttp) {
  const std::string id = make_project();
  fill_original(id);
  const std::string base = "/projects/" + id + "/backups";
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  // The id is judged before the budget: a missing or malformed one gives 400. A budget that is not
  // a number counts as full storage, just like 0. With 10 the backup fails on size, since the
  // volume holds 300000 random bytes that gzip cannot shrink.
  const std::vector<Case> refusals = {
      {"", 400, R"({"error":"missing backupId"})"},
      {R"({"maxBytes": 10})", 400, R"({"error":"missing backupId"})"},
      {R"({"backupId": "../x"})", 400, R"({"error":"invalid id"})"},
      {R"({"backupId": "b1", "maxBytes": "lots"})", 500, R"({"error":"Backup storage is full"})"},
      {R"({"backupId": "b1", "maxBytes": 0})", 500, R"({"error":"Backup storage is full"})"},
      {R"({"backupId": "b1", "maxBytes": 10})", 500, R"({"error":"Backup exceeds remaining storage"})"},
  };
  for (const auto& c : refusals) {
    Reply r = post(base, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The refused attempts used the id b1 too, and must not leave a partial file under it.
  EXPECT_FALSE(file_exists(backupsDir_ + "/" + id + "/b1.tar.gz"));

  Reply made = post(base, R"({"backupId": "b1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  auto reply = parse_json_strict(made.body).value();
  ASSERT_TRUE(reply["sizeBytes"].is_number_integer());
  EXPECT_GT(reply["sizeBytes"].get<int64_t>(), 0);

  Reply restored = post(base + "/b1/restore", "");
  EXPECT_EQ(restored.status, 200u);
  EXPECT_EQ(restored.body, R"({"ok":true})");
  // A well-formed id without a backup gets as far as opening the file, so the system's error text
  // comes back with 500; "a.b" below is refused as an id with 400.
  Reply missing = post(base + "/nope/restore", "");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_NE(missing.body.find("No such file or directory"), std::string::npos) << missing.body;
  Reply badId = post(base + "/a.b/restore", "");
  EXPECT_EQ(badId.status, 400u);
  EXPECT_EQ(badId.body, R"({"error":"invalid id"})");

  for (int i = 0; i < 2; ++i) {  // the second time the file is already gone
    Reply deleted = agent_->call(bhttp::verb::delete_, base + "/b1", bearer());
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(deleted.body, R"({"ok":true})");
  }
  EXPECT_FALSE(file_exists(backupsDir_ + "/" + id + "/b1.tar.gz"));
  remove_project(id);
}

// The restore answers once it has committed; removing the previous content and the
// journal follows the reply, and the project's next changing request waits for it.
TEST_F(ArchiveRoutesTest, RestoreAnswersBeforeItsCleanUpAndTheProjectWaitsForIt) {
  const std::string id = make_project();
  fill_original(id);
  const std::string original = snapshot(id);
  const std::string base = "/projects/" + id + "/backups";
  ASSERT_EQ(post(base, R"({"backupId": "b1"})").status, 200u);
  // Makes the volume differ from the backup, so that the later snapshot comparison can succeed
  // only if the restore really took place.
  in_volume(id, "echo changed > /vol/added");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reach;
  std::future<void> reached = reach.get_future();
  // Lets just the first hit signal and block; a second set_value on the same promise would throw.
  std::atomic<bool> hit{false};
  stepFault_ = [&](const std::string& step) -> Status {
    if (step == kStepUndoVolumeRemoved && !hit.exchange(true)) {
      reach.set_value();
      released.wait();
    }
    return ok_status();
  };
  // Sent from another thread so that a reply which wrongly waits for the held clean-up shows up as
  // a timeout here instead of blocking the test for good.
  auto restore = std::async(std::launch::async, [&] { return post(base + "/b1/restore", ""); });
  const bool answered = restore.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool cleaningUp = reached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::future<Reply> next;
  bool waited = false;
  if (answered && cleaningUp) {
    EXPECT_EQ(restore.get().status, 200u);
    // Compared while the clean-up is still held, which shows that the restored content is in place
    // by the time of the reply.
    EXPECT_EQ(snapshot(id), original);
    next = std::async(std::launch::async, [&] { return agent_->call(bhttp::verb::delete_, base + "/b1", bearer()); });
    // No reply within 700 ms counts as waiting; the clean-up cannot finish in that time because
    // the hook holds it.
    waited = next.wait_for(std::chrono::milliseconds(700)) == std::future_status::timeout;
  }
  // Must come before the assertions: a failing one returns, and the futures from std::async block
  // in their destructors until their requests end, which the held hook could prevent.
  release.set_value();
  ASSERT_TRUE(answered) << "the reply waited for the clean-up";
  ASSERT_TRUE(cleaningUp) << "the clean-up never reached the undo volume";
  EXPECT_TRUE(waited) << "the next request did not wait for the clean-up";
  EXPECT_EQ(next.get().status, 200u);
  stepFault_ = nullptr;
  // Free of a race, because the deletion was answered only after the clean-up it waited for.
  expect_no_leftovers(id);
  remove_project(id);
}

// Each request has one thing wrong: no branch, another host, or a space in the branch name. The
// missing field is reported with 500 and a message naming it, the other two with 400 and a fixed
// text.
TEST_F(ArchiveRoutesTest, RepositoryDeploymentRefusals) {
  const std::string id = make_project();
  const std::string target = "/projects/" + id + "/git-deploy";
  Reply invalid = post(target, R"({"repoUrl": "https://github.com/o/r", "volumePath": "/data"})");
  EXPECT_EQ(invalid.status, 500u);
  EXPECT_NE(invalid.body.find("branch"), std::string::npos) << invalid.body;
  Reply offSite = post(target, R"({"repoUrl": "https://example.com/o/r", "branch": "main", "volumePath": "/data"})");
  EXPECT_EQ(offSite.status, 400u);
  EXPECT_EQ(offSite.body, to_compact(Json::object({{"error", kOnlyGitHub}})));
  Reply branch = post(target, R"({"repoUrl": "https://github.com/o/r", "branch": "a b", "volumePath": "/data"})");
  EXPECT_EQ(branch.status, 400u);
  EXPECT_EQ(branch.body, R"({"error":"Invalid branch name."})");
  remove_project(id);
}

}  // namespace
}  // namespace cv::agent::testing
