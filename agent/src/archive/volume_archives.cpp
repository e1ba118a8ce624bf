#include "archive/volume_archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "archive/engine_stream.h"
#include "archive/inflate_ahead.h"
#include "archive/parallel_gzip.h"
#include "common/crypto.h"
#include "containers.h"
#include "engine/engine_client.h"

namespace cv::agent {

using engine::Verb;
using namespace archive;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Used when neither the caller nor the container's label gives a size.
constexpr int64_t kDefaultStorageGb = 10;
constexpr size_t kIoBlock = 256 * 1024;
// Bounds the argument list of one removal script: 450 obsolete names go in calls of 200, 200 and
// 50.
constexpr size_t kManifestBatch = 200;

// Deletes every entry of /vol, hidden ones included, then copies $1 into it with
// owners, modes, times and links kept.
constexpr char kReplaceScript[] = R"SH(src="$1"
for f in /vol/* /vol/.[!.]* /vol/..?*; do
  if [ -e "$f" ] || [ -L "$f" ]; then rm -rf -- "$f"; fi
done
cp -a "$src"/. /vol/
sync
)SH";

// Prints each journal marker there is as "name operation", the operation being
// the id the marker was written with.
constexpr char kJournalScript[] = R"SH(for m in pending committed resume swapping swapped; do
  if [ -f "/undo/$m" ]; then printf '%s %s\n' "$m" "$(head -c 200 "/undo/$m")"; fi
done
)SH";

// Writes the durable journal marker $1 for the operation $2. What a marker stands
// for was flushed by the script before it, so only the marker itself and its
// directory entry are.
constexpr char kMarkScript[] = R"SH(printf '%s\n' "$2" > "/undo/$1"
sync "/undo/$1" /undo
)SH";

// Copies the live content to /undo/original. Markers of other operations (left in
// a reused quota directory) go first, so the journal holds only operation $1's.
constexpr char kCopyOriginalScript[] = R"SH(for m in pending committed resume; do
  if [ -f "/undo/$m" ] && [ "$(head -c 200 "/undo/$m")" != "$1" ]; then rm -f "/undo/$m"; fi
done
rm -rf /undo/original
mkdir /undo/original
cp -a /vol/. /undo/original/
sync
)SH";

// A restore in place stages the new content in /vol/.corvantis-stage-OP and
// swaps it in by renames, the previous content going to /vol/.corvantis-old-OP;
// its journal is the markers "swapping" (previous content being moved out),
// "swapped" (all of it out, new content being moved in) and "committed".
// Each marker is made durable before the step it announces begins, so recovery
// knows which names in /vol are previous and which are new.

// The staged content of operation $1 reaches the disk; the markers of other
// operations (left in a reused quota directory) go; then the durable "swapping"
// marker.
constexpr char kInPlacePendingScript[] = R"SH(sync -f /vol
for m in pending committed resume swapping swapped; do
  if [ -f "/undo/$m" ] && [ "$(head -c 200 "/undo/$m")" != "$1" ]; then rm -f "/undo/$m"; fi
done
printf '%s\n' "$1" > /undo/swapping
sync /undo/swapping /undo
)SH";

// Every entry of /vol but the two control directories moves to old; once those
// renames are durable, the durable "swapped" marker; then the staged entries move
// into /vol and the empty stage goes.
constexpr char kInPlaceSwapScript[] = R"SH(op=$1; s="/vol/.corvantis-stage-$op"; o="/vol/.corvantis-old-$op"
mkdir -p "$o"
find /vol -mindepth 1 -maxdepth 1 ! -name ".corvantis-stage-$op" ! -name ".corvantis-old-$op" \
  -exec mv -t "$o" -- {} +
sync /vol "$o"
printf '%s\n' "$op" > /undo/swapped
sync /undo/swapped /undo
find "$s" -mindepth 1 -maxdepth 1 -exec mv -t /vol -- {} +
rmdir "$s"
sync /vol
)SH";

// Finishes operation $1 in /vol as its journal state $2 says:
//   "swapped":  the new entries go back to the stage (the marker goes only once
//               that is durable, so a second run never takes previous entries
//               for new ones), then as "swapping";
//   "swapping": the previous entries come back from old;
//   "clear":    nothing to put back (committed, or never swapping).
// Then both control directories and the in-place markers go. A rename that
// fails stops the script before anything previous could be deleted.
constexpr char kInPlaceRecoverScript[] = R"SH(op=$1; s="/vol/.corvantis-stage-$op"; o="/vol/.corvantis-old-$op"
if [ "$2" = swapped ]; then
  mkdir -p "$s"
  find /vol -mindepth 1 -maxdepth 1 ! -name ".corvantis-stage-$op" ! -name ".corvantis-old-$op" \
    -exec mv -t "$s" -- {} +
  sync /vol "$s"
  rm -f /undo/swapped
  sync /undo
fi
if [ "$2" != clear ] && [ -d "$o" ]; then
  find "$o" -mindepth 1 -maxdepth 1 -exec mv -t /vol -- {} +
  rmdir "$o"
fi
rm -rf "$s" "$o"
sync /vol
rm -f /undo/swapping /undo/swapped
sync /undo
)SH";

// The older in-volume journal: "new" means the new content was being written over
// an emptied volume; anything short of "committed" means the originals in old/
// are to be put back.
constexpr char kLegacyJournalScript[] = R"SH(t=/vol/.corvantis-transaction
if [ -f "$t/phase" ]; then
  phase=$(cat "$t/phase")
  if [ "$phase" = new ]; then
    for f in /vol/* /vol/.[!.]* /vol/..?*; do
      if [ "$f" = "$t" ]; then continue; fi
      if [ -e "$f" ] || [ -L "$f" ]; then rm -rf -- "$f"; fi
    done
  fi
  if [ "$phase" != committed ] && [ -d "$t/old" ]; then
    for f in "$t"/old/* "$t"/old/.[!.]* "$t"/old/..?*; do
      if [ -e "$f" ] || [ -L "$f" ]; then
        b=${f##*/}
        rm -rf -- "/vol/$b"
        mv -- "$f" "/vol/$b"
      fi
    done
  fi
fi
rm -rf "$t"
sync
)SH";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The markers of an undo journal that belong to `operation`. A journal without an
// operation (written before markers carried one) counts every marker there is.
struct Journal {
  bool pending = false, committed = false, resume = false;
  bool swapping = false, swapped = false;  // a restore in place
};

Journal read_journal(std::string_view listing, const std::string& operation) {
  Journal j;
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    size_t space = line.find(' ');
    std::string_view name = line.substr(0, space);
    std::string_view owner = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!operation.empty() && owner != operation) continue;
    if (name == "pending") j.pending = true;
    if (name == "committed") j.committed = true;
    if (name == "resume") j.resume = true;
    if (name == "swapping") j.swapping = true;
    if (name == "swapped") j.swapped = true;
  }
  return j;
}

bool running_of(const Json& container) {
  const Json* v = json_path(container, {"State", "Running"});
  return v && v->is_boolean() && v->get<bool>();
}

// A manifest name: relative, without ".." and without control-file components.
bool valid_manifest_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string_view part(name.data() + start, slash - start);
    if (part == ".." || part.substr(0, 11) == ".corvantis-") return false;
    start = slash + 1;
  }
  return true;
}

// Compresses the download into `fd` at gzip level 6, failing once more than
// `maxBytes` compressed bytes would be written.
Result<int64_t> compress_into(EngineDownload& download, int fd, int64_t maxBytes) {
  int64_t total = 0;
  auto input = [&](char* buf, size_t n) { return download.read(buf, n); };
  auto output = [&](const char* data, size_t have) -> Status {
    total += static_cast<int64_t>(have);
    if (total > maxBytes) return Error(kBackupExceedsStorage);
    size_t done = 0;
    while (done < have) {
      // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted
      // call is repeated.
      ssize_t n = ::write(fd, data + done, have - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error().context("Could not write the backup");
      }
      done += static_cast<size_t>(n);
    }
    return ok_status();
  };
  // hardware_concurrency may report 0 when the count is unknown; the clamp turns that into 1 and
  // caps large machines at 4.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  CV_TRY(gzip_parallel(input, output, 6, threads));
  // A backup counts as written once its data has reached the disk, so a failed flush fails the
  // whole backup.
  if (::fsync(fd) != 0) return errno_error().context("Could not write the backup");
  return total;
}

// Owns a file descriptor and closes it on destruction. Copying is disabled because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

VolumeArchives::VolumeArchives(ProjectContainers& containers, VolumeArchiveOptions options)
    : containers_(containers), options_(std::move(options)) {}

void VolumeArchives::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::cerr << line << std::endl;
  }
}

// Gives the hook a chance to fail the operation at a named point. The callers treat its error like
// a failure of the step itself, so it takes the same roll-back path.
Status VolumeArchives::step(const std::string& name) {
  if (options_.step_hook) return options_.step_hook(name);
  return ok_status();
}

// Letters, digits and "-" leave no room for "/" or ".", so an id such as "../x" gets status 400.
// backup_path joins its parts unchecked, which makes this check a precondition for calling it.
Status VolumeArchives::validate_backup_id(std::string_view id) {
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_id_char)) return Error(kInvalidId, 400);
  return ok_status();
}

std::string VolumeArchives::backup_path(const std::string& project, const std::string& backup) const {
  return options_.backupsDir + "/" + project + "/" + backup + ".tar.gz";
}

// ---- helpers ----

Task<Status> VolumeArchives::ensure_helper_image() { co_return co_await helperImage_.ensure(containers_.engine()); }

// Returns the helper's name for later calls; the caller must pass it to remove_archive_helper on
// success and on failure alike. The helper merely sleeps while scripts and streams use its mounts,
// and its command ends after 3600 seconds, which bounds how long an operation can rely on it.
Task<Result<std::string>> VolumeArchives::start_archive_helper(std::vector<Mount> mounts) {
  CV_CO_TRY_STATUS(co_await ensure_helper_image());
  HelperSpec spec;
  spec.cmd = {"sleep", "3600"};
  for (auto& m : mounts) spec.mounts.push_back({std::move(m.volume), std::move(m.target), m.read_only});
  co_return co_await start_helper(containers_.engine(), spec);
}

// A failed removal is logged and not returned, so that it cannot hide the result of the work the
// helper was used for. recover_volume_operations removes helpers that were left behind.
Task<void> VolumeArchives::remove_archive_helper(const std::string& helper) {
  auto removed = co_await remove_helper(containers_.engine(), helper);
  if (!removed.ok()) log("volume helper removal failed: " + removed.error().message());
}

Task<Result<std::string>> VolumeArchives::run_script(const std::string& helper, std::string script,
                                                    std::vector<std::string> args, std::string input) {
  // The argument after the script becomes $0, so `args` start at $1. With -e the script stops at
  // the first failing command, which is what lets a later command such as removing a marker rely
  // on the earlier ones.
  std::vector<std::string> argv = {"sh", "-ec", std::move(script), "sh"};
  for (auto& a : args) argv.push_back(std::move(a));
  auto ran = co_await containers_.engine().exec(helper, std::move(argv), std::move(input));
  if (!ran.ok()) co_return std::move(ran).error().context(kVolumeOperationFailed);
  // A script that ran but exited with a nonzero code is an error too; its error output, without
  // trailing line ends, is attached as the cause.
  if (ran->exitCode != 0) {
    std::string detail = ran->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    Error e(kVolumeOperationFailed);
    if (!detail.empty()) e = std::move(e).caused_by(detail);
    co_return e;
  }
  co_return std::move(ran->out);
}

// Copies /vol of one helper into /vol of another as a tar stream that passes through checked_tar
// piece by piece, so the content is not held in memory as a whole. The job holds its own copies of
// the names and the filter.
Task<Status> VolumeArchives::stream_between(std::string fromHelper, std::string toHelper,
                                           TarFilterOptions filter) {
  std::string socket = containers_.engine().socket_path();
  auto job = [socket, fromHelper, toHelper, filter]() -> Status {
    auto down = EngineDownload::open(socket, fromHelper, "/vol");
    if (!down.ok()) return std::move(down).error();
    auto up = EngineUpload::open(socket, toHelper, "/vol");
    if (!up.ok()) return std::move(up).error();
    auto& d = **down;
    auto& u = **up;
    auto copied = checked_tar([&](char* buf, size_t n) { return d.read(buf, n); },
                             [&](const char* data, size_t n) { return u.write(data, n); }, filter);
    // finish is reached only when the whole archive passed the filter; after an error the upload
    // is aborted instead of being completed as if it were whole.
    if (!copied.ok()) {
      u.abort();
      return std::move(copied).error();
    }
    return u.finish();
  };
  co_return co_await run_blocking(std::move(job));
}

Task<Status> VolumeArchives::stream_into(std::string toHelper, ArchiveSource source, TarFilterOptions filter,
                                        std::string path, bool* sinkFailed) {
  std::string socket = containers_.engine().socket_path();
  // The job runs while this coroutine waits for it, so the flag outlives it.
  bool failedWriting = false;
  auto job = [socket, toHelper, path, source = std::move(source), filter, &failedWriting]() -> Status {
    auto up = EngineUpload::open(socket, toHelper, path);
    if (!up.ok()) {
      failedWriting = true;
      return std::move(up).error();
    }
    auto& u = **up;
    auto write = [&](const char* data, size_t n) -> Status {
      Status written = u.write(data, n);
      if (!written.ok()) failedWriting = true;
      return written;
    };
    // Inflating on a thread of its own, so the checks and the upload run beside it.
    auto copied = archive::with_inflate_ahead(
        source, [&](const archive::ReadFn& inflated) { return checked_tar(inflated, write, filter); });
    if (!copied.ok()) {
      u.abort();
      return std::move(copied).error();
    }
    Status finished = u.finish();
    if (!finished.ok()) failedWriting = true;
    return finished;
  };
  Status streamed = co_await run_blocking(std::move(job));
  if (sinkFailed) *sinkFailed = !streamed.ok() && failedWriting;
  co_return streamed;
}

// ---- export ----

Task<Status> VolumeArchives::export_volume(std::string id, WriteFn sink) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  std::vector<Mount> mounts1 = {{volume_name(id), "/vol", false}};
  auto helper = co_await start_archive_helper(std::move(mounts1));
  if (!helper.ok()) co_return std::move(helper).error();
  std::string socket = containers_.engine().socket_path();
  std::string name = *helper;
  auto job = [socket, name, sink = std::move(sink)]() -> Status {
    auto down = EngineDownload::open(socket, name, "/vol");
    if (!down.ok()) return std::move(down).error();
    std::vector<char> buf(kIoBlock);
    for (;;) {
      auto got = (*down)->read(buf.data(), buf.size());
      if (!got.ok()) return std::move(got).error();
      if (*got == 0) return ok_status();
      CV_TRY_STATUS(sink(buf.data(), *got));
    }
  };
  Status streamed = co_await run_blocking(std::move(job));
  co_await remove_archive_helper(name);
  co_return streamed;
}

// ---- the replacement transaction ----

Task<Status> VolumeArchives::start_without_recovery(const std::string& id) {
  CV_CO_TRY_STATUS(co_await containers_.engine().start_container(container_name(id)));
  co_return co_await containers_.deliver_secrets(id);
}

// Polls until the project is ready, and reads the state at least once even with a limit of zero. A
// failed state query is not final; it is tried again until the deadline.
Task<Status> VolumeArchives::wait_ready(const std::string& id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + options_.readyLimit;
  for (;;) {
    auto state = co_await containers_.get_state(id);
    if (state.ok()) {
      if (state->ready) co_return ok_status();
      // A container that has stopped with a nonzero code will not become ready by waiting, so this
      // ends early. Exit code 0 keeps the loop going until the deadline. Both endings give the
      // same error.
      if (state->exists && !state->running && state->exitCode && *state->exitCode != 0) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(options_.readyInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Error(kReplacementNotReady);
}

int64_t VolumeArchives::replacement_size(const std::optional<Json>& container, std::optional<int64_t> storageGb) {
  if (storageGb) return *storageGb;
  if (container) {
    std::string label = json_text_at(*container, {"Config", "Labels", kLabelStorageGb});
    if (!label.empty() && label.size() < 6 &&
        std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::stoll(label);
    }
  }
  return kDefaultStorageGb;
}

Task<void> VolumeArchives::drop_volume(std::string key) {
  auto removed = co_await containers_.engine().remove_volume(volume_name(key), true);
  if (!removed.ok() && removed.error().code() != 404) {
    log("volume removal of " + volume_name(key) + " failed: " + removed.error().message());
  }
  auto quota = co_await containers_.delete_quota_volume(key);
  if (!quota.ok()) log("quota removal of " + key + " failed: " + quota.error().joined());
}

Task<Status> VolumeArchives::install_archive(std::string id, ArchiveSource source, bool replace,
                                            bool strip, std::optional<int64_t> storageGb,
                                            std::optional<std::vector<std::string>> files, Cleanup* later) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  auto& engine = containers_.engine();
  const std::string name = container_name(id);
  const bool deployment = files.has_value();

  auto inspected = co_await engine.inspect_container(name);
  if (!inspected.ok()) co_return std::move(inspected).error();
  const int64_t size = replacement_size(*inspected, storageGb);
  bool running = inspected->has_value() && running_of(**inspected);
  const TarFilterOptions filter{strip, static_cast<uint64_t>(size) << 30, kMaxArchiveEntries};

  const std::string stageKey = id + "-stage-" + uuid_v4();
  const std::string stageVolume = volume_name(stageKey);
  const std::string undoKey = id + "-undo";
  const std::string undoVolume = volume_name(undoKey);
  const std::string operation = uuid_v4();
  // The arguments of the marker scripts: a marker's name, then this operation.
  auto marker_args = [&](const char* marker) { return std::vector<std::string>{marker, operation}; };

  std::map<std::string, std::string> stageLabels = {{std::string(kLabelStage), id}};
  Status made = co_await containers_.ensure_quota_volume(stageKey, size, stageLabels);
  if (!made.ok()) {
    co_await drop_volume(stageKey);
    co_return made;
  }
  std::vector<Mount> mounts2 = {{stageVolume, "/vol", false}};
  Result<std::string> stageHelper = Error("The stage helper did not start");

  std::string liveHelper;
  bool undoMade = false, journalTouched = false, committed = false;
  Status outcome = co_await [&]() -> Task<Status> {
    // The stage helper starts while the live side is made ready.
    auto start_stage = [&]() -> Task<void> { stageHelper = co_await start_archive_helper(std::move(mounts2)); };
    auto prepare_live = [&]() -> Task<Status> {
      if (running && !deployment) co_return Error(kStopBeforeReplace);
      CV_CO_TRY_STATUS(co_await containers_.ensure_quota_volume(id, size));
      CV_CO_TRY_STATUS(co_await recover_archive(id));
      // Finishing an interrupted replacement may have stopped the project or started
      // it again: its run state counts only from here on.
      auto now = co_await engine.inspect_container(name);
      if (!now.ok()) co_return std::move(now).error();
      running = now->has_value() && running_of(**now);
      if (running && !deployment) co_return Error(kStopBeforeReplace);
      undoMade = true;
      std::map<std::string, std::string> undoLabels = {{std::string(kLabelUndo), id},
                                                        {std::string(kLabelOperation), operation}};
      CV_CO_TRY_STATUS(co_await containers_.ensure_quota_volume(undoKey, size, undoLabels));
      std::vector<Mount> mounts3 = {{volume_name(id), "/vol", false},
                                    {undoVolume, "/undo", false},
                                    {stageVolume, "/candidate", true}};
      auto live = co_await start_archive_helper(std::move(mounts3));
      if (!live.ok()) co_return std::move(live).error();
      liveHelper = *live;
      co_return ok_status();
    };
    Status prepared = co_await (start_stage() && prepare_live());
    if (!stageHelper.ok()) co_return stageHelper.error();
    if (!prepared.ok()) co_return prepared;

    if (running) {
      journalTouched = true;
      auto marked = co_await run_script(liveHelper, kMarkScript, marker_args("resume"));
      if (!marked.ok()) co_return std::move(marked).error();
      CV_CO_TRY_STATUS(co_await containers_.stop_project(id));
    }
    // The undo copy of the live content is made while the new content is staged:
    // nothing reads it before the pending marker, which is written only once both
    // are complete, so a failure before then still only discards the stage.
    auto copy_original = [&]() -> Task<Status> {
      std::vector<std::string> owner = {operation};
      auto copied = co_await run_script(liveHelper, kCopyOriginalScript, std::move(owner));
      if (!copied.ok()) co_return std::move(copied).error();
      co_return ok_status();
    };
    auto stage = [&]() -> Task<Status> {
      if (!replace) {
        TarFilterOptions copy = filter;
        copy.stripVolRoot = true;
        CV_CO_TRY_STATUS(co_await stream_between(liveHelper, *stageHelper, copy));
      }
      if (deployment) {
        // One byte past the limit tells an oversized manifest from one at the limit.
        const size_t manifestLimit = limits().deployment_manifest_bytes;
        std::string readManifest = "if [ -f /vol/.corvantis-source.json ]; then head -c " +
                                   std::to_string(manifestLimit + 1) + " /vol/.corvantis-source.json; fi\n";
        auto previous = co_await run_script(*stageHelper, std::move(readManifest));
        if (!previous.ok()) co_return std::move(previous).error();
        if (!previous->empty()) {
          if (previous->size() > manifestLimit) co_return Error(kInvalidManifest);
          auto parsed = parse_json_strict(*previous);
          if (!parsed.ok() || !parsed->is_array()) co_return Error(kInvalidManifest);
          std::set<std::string> keep(files->begin(), files->end());
          std::vector<std::string> gone;
          for (const auto& item : *parsed) {
            if (!item.is_string()) co_return Error(kInvalidManifest);
            std::string old = item.get<std::string>();
            if (!valid_manifest_name(old)) co_return Error(kInvalidManifestPath);
            if (!keep.count(old)) gone.push_back(std::move(old));
          }
          for (size_t i = 0; i < gone.size(); i += kManifestBatch) {
            std::vector<std::string> batch(gone.begin() + static_cast<std::ptrdiff_t>(i),
                                           gone.begin() + static_cast<std::ptrdiff_t>(std::min(gone.size(), i + kManifestBatch)));
            std::string removeOld =
                "cd /vol\nfor f; do if [ -d \"$f\" ] && [ ! -L \"$f\" ]; then :; else rm -f -- \"$f\"; fi; done\n";
            auto removed = co_await run_script(*stageHelper, std::move(removeOld), std::move(batch));
            if (!removed.ok()) co_return std::move(removed).error();
          }
        }
      }
      CV_CO_TRY_STATUS(co_await stream_into(*stageHelper, std::move(source), filter));
      if (deployment) {
        Json manifest = Json::array();
        for (const auto& f : *files) manifest.push_back(f);
        std::string writeManifest = "cat > /vol/.corvantis-source.json\nsync\n";
        std::vector<std::string> noArgs;
        auto wrote = co_await run_script(*stageHelper, std::move(writeManifest), std::move(noArgs), to_compact(manifest));
        if (!wrote.ok()) co_return std::move(wrote).error();
      }
      co_return ok_status();
    };
    auto [staged, copied] = co_await (stage() && copy_original());
    if (!staged.ok()) co_return staged;
    if (!copied.ok()) co_return copied;
    CV_CO_TRY_STATUS(step(kStepStaged));

    journalTouched = true;
    auto journal = co_await run_script(liveHelper, kMarkScript, marker_args("pending"));
    if (!journal.ok()) co_return std::move(journal).error();
    CV_CO_TRY_STATUS(step(kStepPending));
    std::vector<std::string> fromCandidate = {"/candidate"};
    auto replaced = co_await run_script(liveHelper, std::string(kReplaceScript), std::move(fromCandidate));
    if (!replaced.ok()) co_return std::move(replaced).error();
    CV_CO_TRY_STATUS(step(kStepReplaced));
    if (deployment) {
      CV_CO_TRY_STATUS(co_await start_without_recovery(id));
      CV_CO_TRY_STATUS(co_await wait_ready(id));
    }
    auto commit = co_await run_script(liveHelper, kMarkScript, marker_args("committed"));
    if (!commit.ok()) co_return std::move(commit).error();
    committed = true;
    CV_CO_TRY_STATUS(step(kStepCommitted));
    co_return ok_status();
  }();

  // Once committed, nothing of the clean-up decides the outcome: a caller may have
  // it run after answering.
  Task<void> cleanup = clear_replacement(id, stageKey, liveHelper, stageHelper.ok() ? *stageHelper : std::string(),
                                         undoMade, !committed && journalTouched);
  if (outcome.ok() && later) {
    *later = std::move(cleanup);
    co_return outcome;
  }
  co_await std::move(cleanup);
  co_return outcome;
}

Task<void> VolumeArchives::clear_replacement(std::string id, std::string stageKey, std::string liveHelper,
                                             std::string stageHelper, bool undoMade, bool rollBack) {
  // The helpers go first (the live helper holds the stage volume too); then the
  // undo side and the stage side are independent, and removing a volume's tree
  // takes the engine a while, so both are cleared at once.
  auto drop_live_helper = [&]() -> Task<void> {
    if (!liveHelper.empty()) co_await remove_archive_helper(liveHelper);
  };
  auto drop_stage_helper = [&]() -> Task<void> {
    if (!stageHelper.empty()) co_await remove_archive_helper(stageHelper);
  };
  co_await (drop_live_helper() && drop_stage_helper());
  auto clear_undo = [&]() -> Task<void> {
    if (!undoMade) co_return;
    if (!rollBack) {
      Status dropped = co_await drop_undo_volume(id);
      if (!dropped.ok()) log("undo volume removal of " + id + " failed: " + dropped.error().joined());
    } else {
      Status rolledBack = co_await recover_archive(id);
      if (!rolledBack.ok()) log("roll-back of " + id + " failed: " + rolledBack.error().joined());
    }
  };
  co_await (clear_undo() && drop_volume(stageKey));
}

Task<Status> VolumeArchives::recover_archive(std::string id) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  auto& engine = containers_.engine();
  const std::string undoKey = id + "-undo";
  const std::string undoVolume = volume_name(undoKey);
  auto undo = co_await engine.inspect_volume(undoVolume);
  if (!undo.ok()) co_return std::move(undo).error();
  if (!undo->has_value()) co_return ok_status();

  auto live = co_await engine.inspect_volume(volume_name(id));
  if (!live.ok()) co_return std::move(live).error();
  if (live->has_value()) {
    std::vector<Mount> mounts4 = {{volume_name(id), "/vol", false}, {undoVolume, "/undo", false}};
    auto helper = co_await start_archive_helper(std::move(mounts4));
    if (!helper.ok()) co_return std::move(helper).error();
    const std::string operation = json_text_at(**undo, {"Labels", kLabelOperation});
    Status outcome = co_await [&]() -> Task<Status> {
      auto listing = co_await run_script(*helper, std::string(kJournalScript));
      if (!listing.ok()) co_return std::move(listing).error();
      const Journal journal = read_journal(*listing, operation);
      if (journal.pending && !journal.committed) {
        CV_CO_TRY_STATUS(co_await containers_.stop_project(id));
        std::vector<std::string> fromOriginal = {"/undo/original"};
        auto restored = co_await run_script(*helper, std::string(kReplaceScript) + "rm -f /undo/pending\nsync\n",
                                           std::move(fromOriginal));
        if (!restored.ok()) co_return std::move(restored).error();
      }
      // A restore in place names its directories in /vol after its operation (a
      // journal without one predates it): put back what it moved unless it
      // committed, then remove them.
      if (!operation.empty()) {
        std::string state = "clear";
        if (journal.swapping && !journal.committed) {
          CV_CO_TRY_STATUS(co_await containers_.stop_project(id));
          state = journal.swapped ? "swapped" : "swapping";
        }
        std::vector<std::string> args = {operation, state};
        auto finished = co_await run_script(*helper, kInPlaceRecoverScript, std::move(args));
        if (!finished.ok()) co_return std::move(finished).error();
      }
      if (journal.resume && !journal.committed) {
        auto c = co_await engine.inspect_container(container_name(id));
        if (!c.ok()) co_return std::move(c).error();
        if (c->has_value() && !running_of(**c)) CV_CO_TRY_STATUS(co_await start_without_recovery(id));
      }
      co_return ok_status();
    }();
    co_await remove_archive_helper(*helper);
    if (!outcome.ok()) co_return outcome;
  }
  co_return co_await drop_undo_volume(id);
}

// The volume goes before its quota directory: a volume bound to a missing directory
// could not be mounted by the next recovery, while a directory that outlives its
// volume only holds markers of an operation that no later journal will own.
Task<Status> VolumeArchives::drop_undo_volume(const std::string& id) {
  const std::string key = id + "-undo";
  auto removed = co_await containers_.engine().remove_volume(volume_name(key), true);
  // An absent volume counts as removed, so a repeated call goes on to the quota directory.
  if (!removed.ok() && removed.error().code() != 404) co_return removed;
  CV_CO_TRY_STATUS(step(kStepUndoVolumeRemoved));
  co_return co_await containers_.delete_quota_volume(key);
}

// Settles the undo volume's journal first, then the older journal kept inside the live volume. The
// second script does no harm where no such journal exists, so this can run on any project volume.
Task<Status> VolumeArchives::recover_volume(std::string id) {
  CV_CO_TRY_STATUS(co_await recover_archive(id));
  auto live = co_await containers_.engine().inspect_volume(volume_name(id));
  if (!live.ok()) co_return std::move(live).error();
  if (!live->has_value()) co_return ok_status();
  std::vector<Mount> mounts5 = {{volume_name(id), "/vol", false}};
  auto helper = co_await start_archive_helper(std::move(mounts5));
  if (!helper.ok()) co_return std::move(helper).error();
  auto applied = co_await run_script(*helper, std::string(kLegacyJournalScript));
  co_await remove_archive_helper(*helper);
  if (!applied.ok()) co_return std::move(applied).error();
  co_return ok_status();
}

// Clears what an ended process left behind. It removes helper containers by label without asking
// who uses them, so it must not run while another volume operation is under way. The first failure
// ends it, leaving the rest for a later call.
Task<Status> VolumeArchives::recover_volume_operations() {
  auto& engine = containers_.engine();
  Json helperFilter = Json::object({{"label", Json::array({std::string(kLabelVolumeHelper) + "=1"})}});
  // Helpers go first because a volume cannot be removed while a container still refers to it.
  auto helpers = co_await engine.list_containers(std::move(helperFilter), true);
  if (!helpers.ok()) co_return std::move(helpers).error();
  if (helpers->is_array()) {
    for (const auto& c : *helpers) {
      std::string cid = json_text_at(c, {"Id"});
      if (cid.empty()) continue;
      auto removed = co_await engine.remove_container(cid, true, true);
      if (!removed.ok() && removed.error().code() != 404) co_return removed;
    }
  }

  for (const char* label : {kLabelUndo, kLabelStage}) {
    Json filter = Json::object({{"label", Json::array({std::string(label)})}});
    auto listed = co_await engine.list_volumes(std::move(filter));
    if (!listed.ok()) co_return std::move(listed).error();
    const Json* volumes = json_path(*listed, {"Volumes"});
    // With no matching volume the list may be null instead of an empty array.
    if (!volumes || !volumes->is_array()) continue;
    for (const auto& v : *volumes) {
      std::string name = json_text_at(v, {"Name"});
      std::string id = json_text_at(v, {"Labels", label});
      if (!validate_project_id(id).ok()) continue;
      if (std::string(label) == kLabelUndo) {
        // The label alone is not enough: the name must also be the one recover_archive will derive
        // from the id, or the call would act on a different volume.
        if (name == volume_name(id + "-undo")) CV_CO_TRY_STATUS(co_await recover_archive(id));
        continue;
      }
      const std::string prefix = volume_name(id) + "-stage-";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      // Turns the volume name back into its key: "cv-vol-p1-stage-77" becomes "p1-stage-77". The
      // key is validated below before a quota directory is deleted for it.
      std::string key = name.substr(std::string("cv-vol-").size());
      auto removed = co_await engine.remove_volume(name, true);
      if (!removed.ok() && removed.error().code() != 404) co_return removed;
      if (validate_volume_key(key).ok()) CV_CO_TRY_STATUS(co_await containers_.delete_quota_volume(key));
    }
  }
  co_return ok_status();
}

// ---- backups ----

Task<Result<int64_t>> VolumeArchives::create_backup(std::string id, std::string backupId, int64_t maxBytes) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  CV_CO_TRY_STATUS(validate_backup_id(backupId));
  auto& engine = containers_.engine();
  auto inspected = co_await engine.call_json(Verb::get, "/containers/" + container_name(id) + "/json");
  if (!inspected.ok()) co_return std::move(inspected).error();
  if (running_of(*inspected)) co_return Error(kStopBeforeBackup);

  const std::string dir = options_.backupsDir + "/" + id;
  auto mkdirJob = [dir, root = options_.backupsDir]() -> Status {
    // mkdir creates one level at a time, so the root comes before the project's directory. An
    // existing directory is accepted, and mode 0700 keeps others out of new ones.
    for (const std::string& d : {root, dir}) {
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno_error().context("Could not create " + d);
      }
    }
    return ok_status();
  };
  CV_CO_TRY_STATUS(co_await run_blocking(std::move(mkdirJob)));
  if (maxBytes <= 0) co_return Error(kBackupStorageFull);

  std::vector<Mount> mounts6 = {{volume_name(id), "/vol", false}};
  auto helper = co_await start_archive_helper(std::move(mounts6));
  if (!helper.ok()) co_return std::move(helper).error();
  const std::string file = backup_path(id, backupId);
  std::string socket = engine.socket_path();
  std::string name = *helper;
  auto job = [socket, name, file, maxBytes]() -> Result<int64_t> {
    // The inner function closes the descriptor on return, before the outer one looks at the
    // result; on failure the partial file is then unlinked, so it cannot pass for a backup.
    Result<int64_t> written = [&]() -> Result<int64_t> {
      auto down = EngineDownload::open(socket, name, "/vol");
      if (!down.ok()) return std::move(down).error();
      Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (fd.fd < 0) return errno_error().context("Could not create the backup file");
      CV_TRY(compress_into(**down, fd.fd, maxBytes));
      struct stat st {};
      if (::fstat(fd.fd, &st) != 0) return errno_error();
      return static_cast<int64_t>(st.st_size);
    }();
    if (!written.ok()) ::unlink(file.c_str());
    return written;
  };
  auto written = co_await run_blocking(std::move(job));
  co_await remove_archive_helper(name);
  co_return written;
}

namespace {

// The backup file as an archive source (opened on the blocking pool).
Task<Result<ArchiveSource>> open_backup(std::string file) {
  auto openJob = [file]() -> Result<int> {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error();
    return fd;
  };
  auto opened = co_await run_blocking(std::move(openJob));
  if (!opened.ok()) co_return std::move(opened).error();
  auto fd = std::make_shared<Fd>(*opened);
  ArchiveSource source = [fd](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd->fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return errno_error().context("Could not read the backup");
    }
  };
  co_return source;
}

}  // namespace

Task<Status> VolumeArchives::restore_backup(std::string id, std::string backupId, Cleanup* later) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  CV_CO_TRY_STATUS(validate_backup_id(backupId));
  const std::string file = backup_path(id, backupId);
  auto source = co_await open_backup(file);
  if (!source.ok()) co_return std::move(source).error();
  bool noRoom = false;
  Status restored = co_await restore_in_place(id, std::move(*source), noRoom, later);
  if (!noRoom) co_return restored;
  // Both contents did not fit in the volume (its quota): the new one is staged in a
  // volume of its own and copied in over the emptied volume.
  log("restore of " + id + " in place failed (" + restored.error().joined() + "); staging it apart");
  auto again = co_await open_backup(file);
  if (!again.ok()) co_return std::move(again).error();
  co_return co_await install_archive(id, std::move(*again), true, true, std::nullopt, std::nullopt, later);
}

// A restore in place writes the data once: the backup is extracted (through the
// filter) into /vol/.corvantis-stage-OP, flushed, and swapped in by renames, the
// previous content moving to /vol/.corvantis-old-OP, which goes after the commit.
// Before the durable "swapping" marker a failure only discards the stage; from it
// until "committed", recovery puts the previous entries back (kInPlaceRecoverScript).
Task<Status> VolumeArchives::restore_in_place(std::string id, ArchiveSource source, bool& noRoom, Cleanup* later) {
  auto& engine = containers_.engine();
  const std::string name = container_name(id);
  auto inspected = co_await engine.inspect_container(name);
  if (!inspected.ok()) co_return std::move(inspected).error();
  if (inspected->has_value() && running_of(**inspected)) co_return Error(kStopBeforeReplace);
  const int64_t size = replacement_size(*inspected, std::nullopt);
  const TarFilterOptions filter{true, static_cast<uint64_t>(size) << 30, kMaxArchiveEntries};
  const std::string undoKey = id + "-undo";
  const std::string operation = uuid_v4();

  CV_CO_TRY_STATUS(co_await containers_.ensure_quota_volume(id, size));
  CV_CO_TRY_STATUS(co_await recover_archive(id));
  // Finishing an interrupted replacement may have started the project again.
  auto now = co_await engine.inspect_container(name);
  if (!now.ok()) co_return std::move(now).error();
  if (now->has_value() && running_of(**now)) co_return Error(kStopBeforeReplace);

  // The undo volume is made before anything is written into the project's volume
  // and dropped only after this operation's directories there are gone: while it
  // exists, recovery finds them by its operation label.
  std::string helper;
  bool undoMade = false, committed = false;
  Status outcome = co_await [&]() -> Task<Status> {
    undoMade = true;
    std::map<std::string, std::string> undoLabels = {{std::string(kLabelUndo), id},
                                                      {std::string(kLabelOperation), operation}};
    CV_CO_TRY_STATUS(co_await containers_.ensure_quota_volume(undoKey, size, undoLabels));
    std::vector<Mount> mounts = {{volume_name(id), "/vol", false}, {volume_name(undoKey), "/undo", false}};
    auto started = co_await start_archive_helper(std::move(mounts));
    if (!started.ok()) co_return std::move(started).error();
    helper = *started;
    const std::vector<std::string> op = {operation};

    // The kernel would keep the extracted data in memory until the flush before the
    // swap; writing it out while the rest streams in leaves that flush little to do.
    std::atomic<bool> extracting{true};
    bool sinkFailed = false;
    auto extract = [&]() -> Task<Status> {
      TarFilterOptions staged = filter;
      staged.outputRoot = ".corvantis-stage-" + operation;
      Status extracted = co_await stream_into(helper, std::move(source), staged, "/vol", &sinkFailed);
      extracting = false;
      co_return extracted;
    };
    auto write_out = [&]() -> Task<void> {
      while (extracting) {
        if (!(co_await run_script(helper, "sync -f /vol\n")).ok()) co_return;
      }
    };
    Status extracted = co_await (extract() && write_out());
    if (!extracted.ok()) {
      noRoom = sinkFailed;
      co_return extracted;
    }
    CV_CO_TRY_STATUS(step(kStepStaged));
    auto pending = co_await run_script(helper, kInPlacePendingScript, op);
    if (!pending.ok()) co_return std::move(pending).error();
    CV_CO_TRY_STATUS(step(kStepPending));
    auto swapped = co_await run_script(helper, kInPlaceSwapScript, op);
    if (!swapped.ok()) co_return std::move(swapped).error();
    CV_CO_TRY_STATUS(step(kStepReplaced));
    std::vector<std::string> commitArgs = {"committed", operation};
    auto commit = co_await run_script(helper, kMarkScript, std::move(commitArgs));
    if (!commit.ok()) co_return std::move(commit).error();
    committed = true;
    CV_CO_TRY_STATUS(step(kStepCommitted));
    co_return ok_status();
  }();

  if (committed) {
    Task<void> cleanup = finish_in_place(id, helper, operation);
    if (later && outcome.ok()) {
      *later = std::move(cleanup);
    } else {
      co_await std::move(cleanup);
    }
    co_return outcome;
  }
  // Short of the commit, recovery undoes whatever the journal says was done.
  if (!helper.empty()) co_await remove_archive_helper(helper);
  if (undoMade) {
    Status rolledBack = co_await recover_archive(id);
    if (!rolledBack.ok()) log("roll-back of " + id + " failed: " + rolledBack.error().joined());
  }
  co_return outcome;
}

// The previous content goes before the journal does; should that fail, the journal
// stays and recovery finishes the clean-up.
Task<void> VolumeArchives::finish_in_place(std::string id, std::string helper, std::string operation) {
  std::vector<std::string> args = {operation, "clear"};
  auto cleared = co_await run_script(helper, kInPlaceRecoverScript, std::move(args));
  co_await remove_archive_helper(helper);
  if (!cleared.ok()) {
    log("clean-up after the restore of " + id + " failed: " + cleared.error().joined());
    co_return;
  }
  Status dropped = co_await drop_undo_volume(id);
  if (!dropped.ok()) log("undo volume removal of " + id + " failed: " + dropped.error().joined());
}

Task<Status> VolumeArchives::delete_backup(std::string id, std::string backupId) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  CV_CO_TRY_STATUS(validate_backup_id(backupId));
  const std::string file = backup_path(id, backupId);
  auto job = [file]() -> Status {
    // A file that is already gone counts as deleted, so the call can be repeated.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno_error();
    return ok_status();
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace cv::agent
