// Backups and restores of real project volumes on the private engine: content that
// comes back byte for byte, the size budget, refusals for running projects, and a
// table of crafted archives that the filter must refuse without touching the live
// volume.
#include <sys/statvfs.h>

#include <future>

#include <gtest/gtest.h>

#include "agent/archive/archive_harness.h"
#include "common/spawn.h"

namespace cv::agent::testing {
namespace {

// Drives backup, restore and delete against real project volumes, comparing text snapshots of the
// volume taken before and after each step. Each test makes its own project, fills or changes the
// volume through helper commands, calls the archive module and then checks the returned error, the
// files in the backup directory and the volume's content. Backups need a stopped project, so the
// order of stop, backup, start and restore matters in the tests. A project is removed at the end
// of its test, once nothing reads its volume any more.
class BackupsTest : public ArchiveEngineTest {};

TEST_F(BackupsTest, BackupAndRestoreGiveBackTheSameTree) {
  const std::string id = make_project();
  fill_original(id);
  const std::string original = snapshot(id);
  // Proves the tree holds the awkward cases, a name with a space and an empty directory; without
  // them equal snapshots would say nothing about either.
  ASSERT_NE(original.find("with space.txt"), std::string::npos) << original;
  ASSERT_NE(original.find("D ./empty"), std::string::npos) << original;

  auto size = run(archives_->create_backup(id, "b-1", kDefaultBackupBudget));
  ASSERT_TRUE(size.ok()) << size.error().joined();
  const std::string file = backupsDir_ + "/" + id + "/b-1.tar.gz";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(*size, st.st_size);
  EXPECT_GT(*size, 300000);  // the random file does not compress
  // Everything in it lies below vol/.
  auto names = archive_names(file);
  // An empty list would let the loop below pass without checking a name.
  ASSERT_FALSE(names.empty());
  // rfind with position 0 matches only at the start, so "vol/a" passes while "x/vol/a" does not.
  for (const auto& n : names) EXPECT_TRUE(n == "vol" || n == "vol/" || n.rfind("vol/", 0) == 0) << n;
  expect_no_leftovers(id);

  // Into the same, unchanged volume.
  auto same = run(archives_->restore_backup(id, "b-1"));
  ASSERT_TRUE(same.ok()) << same.error().joined();
  EXPECT_EQ(snapshot(id), original);

  // Into a changed one: files gone, files added, a directory turned into a file.
  in_volume(id, "rm -rf '/vol/with space.txt' /vol/empty; echo new > /vol/added; rm -rf /vol/sub; echo x > /vol/sub");
  // Guards the next check: had the commands changed nothing, a restore that does nothing would
  // pass too.
  ASSERT_NE(snapshot(id), original);
  auto changed = run(archives_->restore_backup(id, "b-1"));
  ASSERT_TRUE(changed.ok()) << changed.error().joined();
  EXPECT_EQ(snapshot(id), original);
  expect_no_leftovers(id);

  ASSERT_TRUE(run(archives_->delete_backup(id, "b-1")).ok());
  EXPECT_FALSE(file_exists(file));
  EXPECT_TRUE(run(archives_->delete_backup(id, "b-1")).ok());  // already gone is fine
  remove_project(id);
}

// A restore stages the backup inside the project's volume and swaps it in by
// renames, so for a while the volume holds both contents. A volume with room for
// only one (its quota, here a small file system of its own) is restored all the
// same, by staging the backup apart and copying it in.
TEST_F(BackupsTest, RestoreIntoAVolumeWithRoomForOneCopy) {
  const std::string id = uuid_v4();
  const std::string dir = fx_->root() + "/small-" + id;
  // Gives an empty string on success and otherwise the script's stderr or the spawn error, so
  // comparing with "" prints the cause of a failure.
  auto sh = [](const std::string& script) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-ec", script};
    auto r = run_command(o);
    return r.ok() && r->status == 0 ? std::string() : (r.ok() ? r->err : r.error().joined());
  };
  // "-m 0" reserves no blocks for root, so the free space measured below is all usable. The volume
  // gets the subdirectory data, which keeps the file system's own lost+found out of the snapshots.
  ASSERT_EQ(sh("mkdir -p " + dir + "/mnt && truncate -s 24M " + dir + "/fs.img && mkfs.ext4 -q -m 0 " + dir +
               "/fs.img && mount -o loop " + dir + "/fs.img " + dir + "/mnt && mkdir " + dir + "/mnt/data"),
            "");
  struct statvfs fs {};
  ASSERT_EQ(::statvfs((dir + "/mnt/data").c_str(), &fs), 0);
  // f_bavail counts blocks of f_frsize bytes; widening before the multiplication keeps the product
  // from overflowing a narrower type.
  const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  // Has to come before make_project, so that the project's volume name already stands for the
  // small file system when the project is made.
  ASSERT_TRUE(fx_->docker({"volume", "create", "--opt", "type=none", "--opt", "o=bind", "--opt",
                           "device=" + dir + "/mnt/data", volume_name(id)})
                  .ok());
  make_project(false, id);

  // Three fifths of the room: one copy fits, two do not.
  const uint64_t bytes = room * 3 / 5;
  in_volume(id, "head -c " + std::to_string(bytes) + " /dev/urandom > /vol/media.bin; echo kept > /vol/note");
  const std::string original = snapshot(id);
  ASSERT_TRUE(run(archives_->create_backup(id, "full", kDefaultBackupBudget)).ok());
  // One file removed and one added, so the restore must both bring back and delete to match the
  // original.
  in_volume(id, "rm /vol/note; echo changed > /vol/added");

  auto restored = run(archives_->restore_backup(id, "full"));
  // Not an ASSERT, which would leave the test here and skip the unmount at the end.
  EXPECT_TRUE(restored.ok()) << restored.error().joined();
  EXPECT_EQ(snapshot(id), original);
  expect_no_leftovers(id);

  remove_project(id);
  // Runs after the project is gone, since its volume is bound into this mount. The && keeps rm
  // from descending into a tree that is still mounted.
  EXPECT_EQ(sh("umount " + dir + "/mnt && rm -rf " + dir), "");
}

TEST_F(BackupsTest, BudgetRefusalsLeaveNoFile) {
  const std::string id = make_project();
  fill_original(id);
  struct Case {
    int64_t maxBytes;
    std::string error;
  };
  // Zero and negative budgets mean no storage is left at all; 1000 is a real budget that the
  // archive, over 300,000 bytes for this tree, outgrows while it is written.
  const std::vector<Case> cases = {{0, kBackupStorageFull}, {-5, kBackupStorageFull}, {1000, kBackupExceedsStorage}};
  for (const auto& c : cases) {
    auto size = run(archives_->create_backup(id, "budget", c.maxBytes));
    ASSERT_FALSE(size.ok()) << c.maxBytes;
    EXPECT_EQ(size.error().message(), c.error);
    EXPECT_FALSE(file_exists(backupsDir_ + "/" + id + "/budget.tar.gz")) << c.maxBytes;
  }
  expect_no_leftovers(id);
  remove_project(id);
}

TEST_F(BackupsTest, RunningProjectsAreRefused) {
  const std::string id = make_project();
  fill_original(id);
  // Made while the project is still stopped, so the restore below has an existing backup and can
  // only be refused for the running state.
  ASSERT_TRUE(run(archives_->create_backup(id, "before", kDefaultBackupBudget)).ok());
  ASSERT_TRUE(run(containers_->start_project(id)).ok());
  const std::string original = snapshot(id);

  auto backup = run(archives_->create_backup(id, "while-running", kDefaultBackupBudget));
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error().message(), kStopBeforeBackup);
  EXPECT_FALSE(file_exists(backupsDir_ + "/" + id + "/while-running.tar.gz"));

  // Makes the volume differ from the backup; otherwise a restore that wrongly went ahead could
  // leave the same snapshot.
  in_volume(id, "echo changed > /vol/added");
  const std::string changed = snapshot(id);
  auto restore = run(archives_->restore_backup(id, "before"));
  ASSERT_FALSE(restore.ok());
  EXPECT_EQ(restore.error().message(), kStopBeforeReplace);
  EXPECT_EQ(snapshot(id), changed);
  expect_no_leftovers(id);

  // Missing backups and malformed ids.
  ASSERT_TRUE(run(containers_->stop_project(id)).ok());
  // Asked only after the stop, so the refusal for a running project cannot stand in for the
  // missing file. Only the start of the message is compared.
  auto missing = run(archives_->restore_backup(id, "no-such-backup"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("No such file or directory", 0), 0u) << missing.error().message();
  // Joined into a path, this id would name a file one level above the project's backup directory.
  auto bad = run(archives_->create_backup(id, "../x", kDefaultBackupBudget));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kInvalidId);
  EXPECT_EQ(bad.error().code(), 400);
  remove_project(id);
}

TEST_F(BackupsTest, CraftedArchivesAreRefusedBeforeTheLiveVolumeIsTouched) {
  const std::string id = make_project();
  fill_original(id);
  const std::string original = snapshot(id);
  // The fields used here are path, type, content, symlink target and hard link target, in that
  // order.
  const CraftedEntry root{"vol/", AE_IFDIR};
  const CraftedEntry good{"vol/fine.txt", AE_IFREG, "fine"};
  struct Case {
    std::string what;
    std::vector<CraftedEntry> entries;
    std::string error;
  };
  // Some cases put valid entries first, so the refusal comes after part of the archive was
  // accepted. Links are judged from where they stand: "../../x" in vol/sub climbs two levels and
  // ends beside vol. In the last symlink case "a/.." looks like vol itself as text, but a points
  // to "." and so following it leads to the parent of vol.
  std::vector<Case> cases = {
      {"climbs out", {root, good, {"vol/../escape.txt", AE_IFREG, "x"}}, archive::kUnsafeArchivePath},
      {"climbs out in the middle", {root, {"vol/sub/../../escape", AE_IFREG, "x"}}, archive::kUnsafeArchivePath},
      {"absolute after the root", {root, {"vol//etc/passwd", AE_IFREG, "x"}}, archive::kUnsafeArchivePath},
      {"absolute", {{"/etc/passwd", AE_IFREG, "x"}}, archive::kInvalidBackupRoot},
      {"outside the root", {root, good, {"other/file", AE_IFREG, "x"}}, archive::kInvalidBackupRoot},
      {"backslash climb", {root, {"vol\\..\\escape", AE_IFREG, "x"}}, archive::kUnsafeArchivePath},
      {"transaction directory", {root, {"vol/.corvantis-transaction/phase", AE_IFREG, "new"}},
       archive::kUnsafeArchivePath},
      {"symlink to an absolute path", {root, {"vol/l", AE_IFLNK, "", "/etc"}}, archive::kUnsafeArchiveLink},
      {"symlink out", {root, {"vol/sub/", AE_IFDIR}, {"vol/sub/l", AE_IFLNK, "", "../../x"}},
       archive::kUnsafeArchiveLink},
      {"hard link out", {root, {"vol/h", AE_IFREG, "", "", "vol/../../etc/passwd"}}, archive::kUnsafeArchiveLink},
      {"write through a symlink", {root, {"vol/l", AE_IFLNK, "", "sub"}, {"vol/l/x", AE_IFREG, "x"}},
       archive::kUnsafeArchivePath},
      {"climb through a symlink", {root, {"vol/a", AE_IFLNK, "", "."}, {"vol/b", AE_IFLNK, "", "a/.."}},
       archive::kUnsafeArchiveLink},
      {"fifo", {root, good, {"vol/fifo", AE_IFIFO}}, archive::kUnsupportedEntry},
      {"device", {root, {"vol/null", AE_IFCHR}}, archive::kUnsupportedEntry},
  };
  std::vector<CraftedEntry> many = {root};
  // The <= gives 100,001 directories, d0 to d100000, on top of the root entry.
  for (int i = 0; i <= 100'000; ++i) many.push_back({"vol/d" + std::to_string(i), AE_IFDIR});
  cases.push_back({"100,001 entries", std::move(many), archive::kArchiveLimit});

  // Three more projects with the same tree take a share of the cases each, so the
  // restores run four at a time.
  std::vector<std::string> ids = {id};
  for (int i = 0; i < 3; ++i) {
    ids.push_back(make_project());
    // Empties whatever the new project came with, hidden names included, so the copy below is the
    // whole content.
    in_volume(ids.back(), "rm -rf /vol/* /vol/.[!.]*");
    ASSERT_TRUE(fx_->docker({"run", "--rm", "--network", "none", "-v", volume_name(id) + ":/from", "-v",
                             volume_name(ids.back()) + ":/vol", "busybox:stable", "cp", "-a", "/from/.", "/vol/"})
                    .ok());
    // All groups compare against the one `original`, so each copy must match it before the threads
    // start.
    ASSERT_EQ(snapshot(ids.back()), original);
  }
  std::vector<std::future<std::vector<std::string>>> groups;
  for (size_t g = 0; g < ids.size(); ++g) {
    // g is captured by value because the loop changes it while the threads run; ids, cases and
    // original are shared and only read.
    groups.push_back(std::async(std::launch::async, [&, g] {
      std::vector<std::string> failures;
      const std::string& pid = ids[g];
      ::mkdir((backupsDir_ + "/" + pid).c_str(), 0700);
      // Steps by the number of projects, so no case runs twice: of 15 cases, project 0 takes 0, 4,
      // 8 and 12, and project 2 takes 2, 6, 10 and the large one at 14.
      for (size_t i = g; i < cases.size(); i += ids.size()) {
        const Case& c = cases[i];
        const std::string backup = "crafted-" + std::to_string(i);
        write_crafted_archive(backupsDir_ + "/" + pid + "/" + backup + ".tar.gz", c.entries);
        auto restored = run(archives_->restore_backup(pid, backup));
        if (restored.ok()) {
          failures.push_back(c.what + ": accepted");
        } else if (restored.error().message() != c.error) {
          failures.push_back(c.what + ": " + restored.error().joined());
        }
        // Checked even when the error was the expected one, since a refusal that came too late
        // would already have altered the files.
        if (snapshot(pid) != original) failures.push_back(c.what + ": the live volume changed");
      }
      return failures;
    }));
  }
  // get() waits for the group's thread, so no restore is still running when the projects are
  // removed below.
  for (auto& g : groups) {
    for (const auto& failure : g.get()) ADD_FAILURE() << failure;
  }
  expect_no_leftovers(id);
  // Starts at 1 because the first project is still needed for the plain archive.
  for (size_t g = 1; g < ids.size(); ++g) remove_project(ids[g]);

  // The same filter lets a plain archive through.
  write_crafted_archive(backupsDir_ + "/" + id + "/plain.tar.gz", {root, good, {"vol/d/", AE_IFDIR}, {"vol/d/l", AE_IFLNK, "", "../fine.txt"}});
  // Without an accepted archive, a filter that refuses everything would pass the whole table. The
  // link's ".." is allowed here: from vol/d it climbs only to vol.
  auto plain = run(archives_->restore_backup(id, "plain"));
  ASSERT_TRUE(plain.ok()) << plain.error().joined();
  // The listing shows the old tree was replaced, not merged, and that no working directory stayed
  // behind. The extra echo ends the line, as "fine" is stored without a newline.
  EXPECT_EQ(in_volume(id, "cat /vol/d/l; echo; ls -A /vol"), "fine\nd\nfine.txt\n");
  remove_project(id);
}

}  // namespace
}  // namespace cv::agent::testing
