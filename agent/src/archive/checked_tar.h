// The streaming filter every archive passes before it reaches a project volume:
// entry by entry, names are normalised and checked, sizes and the entry count are
// bounded, only files, directories and links are let through, and links must stay
// inside the root. Accepted entries are written to the output as they are read;
// the first refusal stops the whole stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cv::agent::archive {

inline constexpr char kInvalidBackupRoot[] = "Invalid backup root";
inline constexpr char kUnsafeArchivePath[] = "Unsafe archive path";
inline constexpr char kArchiveLimit[] = "Archive exceeds storage or entry limit";
inline constexpr char kUnsupportedEntry[] = "Unsupported archive entry";
inline constexpr char kUnsafeArchiveLink[] = "Unsafe archive link";
inline constexpr char kInvalidArchive[] = "Invalid archive";

// The largest number of entries one archive may hold.
inline constexpr size_t kMaxArchiveEntries = 100'000;
// The journal directory of an older replacement scheme; never written from outside.
inline constexpr char kTransactionDir[] = ".corvantis-transaction";

struct TarFilterOptions {
  // Skip the entry "vol"/"vol/", require every other name to begin with "vol/" and
  // drop that prefix (also from hard-link targets).
  bool stripVolRoot = false;
  // The largest running sum of entry sizes.
  uint64_t byteLimit = 0;
  size_t entryLimit = kMaxArchiveEntries;
  // When set, the output is put below this directory (one name component): a
  // directory entry for it comes first, and it is put before every name and
  // hard-link target that passed the rules.
  std::string outputRoot;
};

// A byte source: fills up to `size` bytes, 0 at the end.
using ReadFn = std::function<Result<size_t>(char* buf, size_t size)>;
// A byte sink.
using WriteFn = std::function<Status(const char* data, size_t size)>;

// The checks of one archive, entry by entry, in archive order. Kept apart from the
// stream so the rules can be read (and tested) on their own.
class TarEntryRules {
 public:
  explicit TarEntryRules(TarFilterOptions options) : options_(options) {}

  enum class Kind { kFile, kDirectory, kSymlink, kHardlink, kOther };
  struct Entry {
    std::string name;
    Kind kind = Kind::kFile;
    int64_t size = 0;
    std::string linkTarget;  // symbolic-link or hard-link target
  };
  // The entry as it is to be written (new name, hard-link target without "vol/"),
  // nullopt for an entry to skip (the stripped root), or the refusal.
  Result<std::optional<Entry>> check(Entry entry);

 private:
  bool through_symlink(const std::string& normalised) const;

  TarFilterOptions options_;
  uint64_t bytes_ = 0;
  size_t entries_ = 0;
  std::set<std::string, std::less<>> symlinks_;
};

// Reads a tar archive (plain or gzip-compressed) from `input`, applies the rules
// and writes the accepted entries as a tar archive to `output`. Returns the number
// of entries written. A failure of `input` or `output` is returned as it came.
Result<size_t> checked_tar(const ReadFn& input, const WriteFn& output, const TarFilterOptions& options);

}  // namespace cv::agent::archive
