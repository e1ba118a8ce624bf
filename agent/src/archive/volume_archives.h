// Whole-tree work on a project's volume "cv-vol-" + id: its tar export, backups into
// BACKUPS_DIR, restores, and the transactional replacement of its content that
// restores and repository deployments share.
//
// A replacement never leaves a project half-written: the new content is staged and
// checked in a stage volume, the old content is copied to the undo volume (the
// journal), a durable "pending" marker is written, the content is replaced, and a
// durable "committed" marker ends it. A restore writes its data once instead: the
// backup is staged and checked in a directory of the project's own volume and
// swapped in by renames, the old content moving aside in the same volume, with its
// journal markers in the undo volume. Whatever an interruption leaves is rolled
// back before the project's container is next started and when the agent starts.
// All work on volumes runs in short-lived busybox helper containers, so the agent
// never mounts project data itself.
//
// Callers serialise the operations of one project (the per-project operation chain).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/checked_tar.h"
#include "common/json.h"
#include "common/limits.h"
#include "common/result.h"
#include "common/runtime.h"
#include "helper_container.h"

namespace cv::agent {

class ProjectContainers;

// User-facing texts of this module.
inline constexpr char kVolumeOperationFailed[] =
    "Volume operation failed; the original data has been retained.";
inline constexpr char kStopBeforeReplace[] = "Stop the project before replacing its files.";
inline constexpr char kStopBeforeBackup[] = "Stop the project before taking a consistent backup.";
inline constexpr char kBackupStorageFull[] = "Backup storage is full";
inline constexpr char kBackupExceedsStorage[] = "Backup exceeds remaining storage";
inline constexpr char kReplacementNotReady[] = "The replacement workload did not become ready.";
inline constexpr char kInvalidManifest[] = "Invalid deployment manifest";
inline constexpr char kInvalidManifestPath[] = "Invalid deployment manifest path";
inline constexpr char kInvalidId[] = "invalid id";

// Labels of the temporary volumes (helpers carry kLabelVolumeHelper).
inline constexpr char kLabelStage[] = "corvantis.stage";
inline constexpr char kLabelUndo[] = "corvantis.undo";
// On the undo volume: the replacement that owns its journal. Each journal marker
// holds this id, so markers left by an earlier replacement (whose quota directory
// outlived its volume) are never read as this one's.
inline constexpr char kLabelOperation[] = "corvantis.operation";

// The deployment manifest at the volume root (its size bound is in the limits table).
inline constexpr char kManifestName[] = ".corvantis-source.json";
// Backups are taken at this budget when the request names none.
inline constexpr int64_t kDefaultBackupBudget = int64_t{5} << 30;

// The steps of a replacement, in order, as the test hook sees them.
// (For a restore in place: the stage lies in the volume and there is no undo copy;
// its "pending" is the staged content and the "swapping" marker durable, and its
// "replaced" is the swap done.)
inline constexpr char kStepStaged[] = "staged";        // stage verified, undo copy made, no marker yet
inline constexpr char kStepPending[] = "pending";      // undo copy and pending marker durable
inline constexpr char kStepReplaced[] = "replaced";    // live content replaced, not committed
inline constexpr char kStepCommitted[] = "committed";  // commit marker durable
// Dropping the undo volume: gone from the engine, its quota directory not yet removed.
inline constexpr char kStepUndoVolumeRemoved[] = "undo-volume-removed";

struct VolumeArchiveOptions {
  std::string backupsDir = "/var/lib/corvantis/backups";
  // Tests only: called (on a worker, which it may block) at each step boundary of a
  // replacement, so a test can stop the process exactly there. A failure it returns
  // is taken as that step's failure (at kStepUndoVolumeRemoved: the quota
  // directory's removal fails).
  std::function<Status(const std::string& step)> step_hook;
  // Tests only: how long a repository deployment waits for the project to become
  // ready, and how often it looks.
  std::chrono::milliseconds readyLimit = limits().replacement_ready;
  std::chrono::milliseconds readyInterval{1000};
  std::function<void(const std::string&)> log;
};

// Where an archive to install comes from: a function that fills a buffer (0 at
// the end), run on the blocking pool. Plain or gzip-compressed tar.
using ArchiveSource = archive::ReadFn;

// What a committed replacement still has to do: remove its helpers, temporary
// volumes and the previous content. A caller may run it after answering (holding
// the project's place in the operation chain until it ends); should the process
// end first, recovery finishes it. Empty when nothing is left.
using Cleanup = std::optional<Task<void>>;

class VolumeArchives {
 public:
  // `containers` (and its engine) must outlive this object.
  VolumeArchives(ProjectContainers& containers, VolumeArchiveOptions options);

  // OK for a backup or project id of letters, digits and "-"; else 400 "invalid id".
  static Status validate_backup_id(std::string_view id);
  // BACKUPS_DIR/<project>/<backup>.tar.gz.
  std::string backup_path(const std::string& project, const std::string& backup) const;

  // Streams the volume's tar export (entries below "vol/") into `sink`, from a
  // helper that is removed when the stream ends or fails.
  Task<Status> export_volume(std::string id, archive::WriteFn sink);

  // Replaces (replace) or overlays the volume's content with `source` as one
  // transaction. `strip`: the archive's entries lie below "vol/". `storageGb`: size
  // of the temporary volumes (else the container's label, else 10). `files`: the
  // file names of a repository deployment, which also writes the manifest, removes
  // names the previous deployment placed that are no longer listed, stops a running
  // project for the replacement and waits for it to become ready again.
  // With `later`, a successful replacement hands its clean-up there instead of
  // awaiting it.
  Task<Status> install_archive(std::string id, ArchiveSource source, bool replace, bool strip,
                              std::optional<int64_t> storageGb,
                              std::optional<std::vector<std::string>> files, Cleanup* later = nullptr);

  // Finishes or rolls back an interrupted replacement from the undo journal.
  Task<Status> recover_archive(std::string id);
  // recover_archive, then the older in-volume journal ".corvantis-transaction".
  Task<Status> recover_volume(std::string id);
  // At agent start: removes leftover helpers, recovers every project with an undo
  // volume, removes every stage volume.
  Task<Status> recover_volume_operations();

  // Compressed backup of a stopped project; returns the file's size. Nothing is
  // left behind on failure.
  Task<Result<int64_t>> create_backup(std::string id, std::string backupId, int64_t maxBytes);
  // Replaces the stopped project's content with the backup. The backup is staged
  // inside the project's volume and swapped in by renames (one write of the data);
  // when the volume has no room for both contents, it is staged in a volume of its
  // own and copied in as install_archive does. `later` as for install_archive.
  Task<Status> restore_backup(std::string id, std::string backupId, Cleanup* later = nullptr);
  // Deletes the backup file (a missing one is fine).
  Task<Status> delete_backup(std::string id, std::string backupId);

  ProjectContainers& containers() { return containers_; }

 private:
  struct Mount {
    Mount(std::string v, std::string t, bool ro) : volume(std::move(v)), target(std::move(t)), read_only(ro) {}
    std::string volume;
    std::string target;
    bool read_only = false;
  };
  Task<Status> ensure_helper_image();
  Task<Result<std::string>> start_archive_helper(std::vector<Mount> mounts);
  Task<void> remove_archive_helper(const std::string& helper);
  Task<Result<std::string>> run_script(const std::string& helper, std::string script,
                                      std::vector<std::string> args = {}, std::string input = {});
  Task<Status> stream_between(std::string fromHelper, std::string toHelper, archive::TarFilterOptions filter);
  // Extracts `source` through the filter into `path` of the helper. `sinkFailed`,
  // when given, tells a failure to write into the helper from one of the archive.
  Task<Status> stream_into(std::string toHelper, ArchiveSource source, archive::TarFilterOptions filter,
                           std::string path = "/vol", bool* sinkFailed = nullptr);
  // The restore in place; sets `noRoom` when writing into the volume failed, so
  // that the caller may stage in a volume of its own instead.
  Task<Status> restore_in_place(std::string id, ArchiveSource source, bool& noRoom, Cleanup* later);
  Task<void> finish_in_place(std::string id, std::string helper, std::string operation);
  // The end of a replacement: its helpers go, then the undo volume (dropped, or
  // rolled back from when `rollBack`) and the stage volume.
  Task<void> clear_replacement(std::string id, std::string stageKey, std::string liveHelper,
                               std::string stageHelper, bool undoMade, bool rollBack);
  Task<void> drop_volume(std::string key);
  // The size of a replacement's temporary volumes (GiB): `storageGb`, else the
  // container's label, else 10.
  static int64_t replacement_size(const std::optional<Json>& container, std::optional<int64_t> storageGb);
  Task<Status> start_without_recovery(const std::string& id);
  Task<Status> wait_ready(const std::string& id);
  Task<Status> drop_undo_volume(const std::string& id);
  Status step(const std::string& name);
  void log(const std::string& line) const;

  ProjectContainers& containers_;
  VolumeArchiveOptions options_;
  HelperImage helperImage_;
};

}  // namespace cv::agent
