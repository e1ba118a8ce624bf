/*
 * Copies a tar stream from a reader to a writer through libarchive, letting each entry pass a set
 * of rules first. checked_tar pulls headers through read_callback, hands name, kind, size and link
 * target to TarEntryRules::check, writes the returned names and targets into the header and then
 * copies file data block by block. The rules remember earlier symbolic links and running totals,
 * so one rules object serves one archive, in archive order. Errors of the caller's functions
 * travel around libarchive in the two context structs. After an error the output may already hold
 * earlier entries, so the caller has to discard it.
 */
#include "archive/checked_tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace cv::agent::archive {

namespace {

constexpr size_t kBlockBytes = 256 * 1024;

// Splits a name into its components, dropping empty and "." ones.
std::vector<std::string_view> components(std::string_view name) {
  // The parts are views into `name`, which must stay alive and unchanged while they are used.
  // "a//./b/" gives "a" and "b".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

// Looks up each proper parent of the path: for "a/b/c" that is "a" and "a/b", but not "a/b/c"
// itself.
bool TarEntryRules::through_symlink(const std::string& normalised) const {
  if (symlinks_.empty()) return false;
  auto parts = components(normalised);
  for (size_t n = 1; n < parts.size(); ++n) {
    if (symlinks_.count(join(parts, n))) return true;
  }
  return false;
}

Result<std::optional<TarEntryRules::Entry>> TarEntryRules::check(Entry entry) {
  std::string name = std::move(entry.name);
  // Backslashes become separators before any test, so "..\x" is seen as ".." and "x" and "vol\a"
  // loses its prefix like "vol/a".
  for (char& c : name)
    if (c == '\\') c = '/';
  if (options_.stripVolRoot) {
    if (name == "vol" || name == "vol/") return std::optional<Entry>();
    if (name.compare(0, 4, "vol/") != 0) return Error(kInvalidBackupRoot);
    name.erase(0, 4);
  }
  // This runs after the prefix is gone: "vol//etc" has become "/etc" by now and is refused as
  // absolute.
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
    return Error(kUnsafeArchivePath);
  }
  // The parts point into `name` and are used again for symbolic links below, so `name` must not
  // change from here on.
  auto parts = components(name);
  if (parts.empty()) return Error(kUnsafeArchivePath);
  for (auto part : parts) {
    if (part == ".." || part == kTransactionDir) return Error(kUnsafeArchivePath);
  }
  std::string normalised = join(parts, parts.size());
  // A later entry below a symbolic link of this archive would be written wherever
  // the link points, so the link's own target check would not protect it.
  if (through_symlink(normalised)) return Error(kUnsafeArchivePath);

  // A negative size would become a huge number in the unsigned sum. Directories and links count as
  // entries too, and a total exactly at a limit still passes.
  if (entry.size < 0) return Error(kInvalidArchive);
  bytes_ += static_cast<uint64_t>(entry.size);
  ++entries_;
  if (bytes_ > options_.byteLimit || entries_ > options_.entryLimit) return Error(kArchiveLimit);

  if (entry.kind == Kind::kOther) return Error(kUnsupportedEntry);

  if (entry.kind == Kind::kSymlink || entry.kind == Kind::kHardlink) {
    std::string target = entry.linkTarget;
    // A hard-link target names another entry of the archive, so it gets the same rewriting as
    // names do. A symbolic link's text is left as it is.
    if (entry.kind == Kind::kHardlink) {
      for (char& c : target)
        if (c == '\\') c = '/';
      if (options_.stripVolRoot && target.compare(0, 4, "vol/") == 0) target.erase(0, 4);
    }
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) {
      return Error(kUnsafeArchiveLink);
    }
    // Symbolic links resolve against the entry's directory, hard links against the
    // root; either must stay inside it.
    std::vector<std::string> resolved;
    // For a link "a/b/l" the walk starts at "a/b": the target "../../c" ends at "c" and passes,
    // while "../../../c" finds nothing left to pop and is refused.
    if (entry.kind == Kind::kSymlink) {
      for (size_t i = 0; i + 1 < parts.size(); ++i) resolved.emplace_back(parts[i]);
    }
    for (auto part : components(target)) {
      if (part == "..") {
        if (resolved.empty()) return Error(kUnsafeArchiveLink);
        // Climbing out of a link of this archive lands relative to where that link
        // points, which the lexical check cannot see.
        std::string here;
        for (size_t i = 0; i < resolved.size(); ++i) here += (i ? "/" : "") + resolved[i];
        // With "a/l" recorded as a link, the target "a/l/../x" from the root is refused at its
        // "..".
        if (symlinks_.count(here)) return Error(kUnsafeArchiveLink);
        resolved.pop_back();
      } else {
        resolved.emplace_back(part);
      }
    }
    if (entry.kind == Kind::kHardlink) {
      if (resolved.empty()) return Error(kUnsafeArchiveLink);
      std::string joined;
      for (size_t i = 0; i < resolved.size(); ++i) joined += (i ? "/" : "") + resolved[i];
      // The added "/x" makes the target itself one of the parents looked up, so a hard link to a
      // recorded symbolic link is refused as well as one that leads through it.
      if (through_symlink(joined + "/x") || joined == kTransactionDir ||
          joined.rfind(std::string(kTransactionDir) + "/", 0) == 0) {
        return Error(kUnsafeArchiveLink);
      }
      target = joined;
    }
    entry.linkTarget = target;
  }
  // Recorded only once every check has passed; later entries are tested against it.
  if (entry.kind == Kind::kSymlink) symlinks_.insert(normalised);
  entry.name = normalised;
  return std::optional<Entry>(std::move(entry));
}

namespace {

// libarchive learns only that a callback failed, so the caller's own error is kept here, and
// checked_tar returns it in preference to libarchive's text. The buffer lives here because
// libarchive reads from it after the callback has returned.
struct ReadContext {
  const ReadFn* fn;
  std::vector<char> buf = std::vector<char>(kBlockBytes);
  std::optional<Error> failure;
};

la_ssize_t read_callback(struct archive* a, void* data, const void** out) {
  auto* ctx = static_cast<ReadContext*>(data);
  auto got = (*ctx->fn)(ctx->buf.data(), ctx->buf.size());
  if (!got.ok()) {
    ctx->failure = std::move(got).error();
    archive_set_error(a, EIO, "input failed");
    return -1;
  }
  *out = ctx->buf.data();
  return static_cast<la_ssize_t>(*got);
}

struct WriteContext {
  const WriteFn* fn;
  std::optional<Error> failure;
};

la_ssize_t write_callback(struct archive* a, void* data, const void* buf, size_t size) {
  auto* ctx = static_cast<WriteContext*>(data);
  Status wrote = (*ctx->fn)(static_cast<const char*>(buf), size);
  if (!wrote.ok()) {
    ctx->failure = std::move(wrote).error();
    archive_set_error(a, EIO, "output failed");
    return -1;
  }
  // A sink takes all bytes or fails, so the full size is reported; libarchive would offer the rest
  // again after a smaller count.
  return static_cast<la_ssize_t>(size);
}

struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

Error libarchive_error(struct archive* a, const char* what) {
  const char* text = archive_error_string(a);
  return Error(kInvalidArchive).caused_by(std::string(what) + (text ? std::string(": ") + text : ""));
}

TarEntryRules::Kind kind_of(struct archive_entry* e) {
  // Tested before the file type, since a hard link's header may also carry the type of a regular
  // file.
  if (archive_entry_hardlink(e) != nullptr) return TarEntryRules::Kind::kHardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return TarEntryRules::Kind::kFile;
    case AE_IFDIR: return TarEntryRules::Kind::kDirectory;
    case AE_IFLNK: return TarEntryRules::Kind::kSymlink;
    default: return TarEntryRules::Kind::kOther;
  }
}

}  // namespace

Result<size_t> checked_tar(const ReadFn& input, const WriteFn& output, const TarFilterOptions& options) {
  // The contexts are declared before the handles and so destroyed after them: freeing a writer
  // that is still open closes it, which can call write_callback once more.
  ReadContext rctx{&input};
  WriteContext wctx{&output};
  std::unique_ptr<struct archive, ReaderFree> in(archive_read_new());
  std::unique_ptr<struct archive, WriterFree> out(archive_write_new());
  if (!in || !out) return Error("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Opening already reads input to recognise the compression, so a failure of the source can show
  // up here.
  if (archive_read_open(in.get(), &rctx, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    if (rctx.failure) return *rctx.failure;
    return libarchive_error(in.get(), "open");
  }
  archive_write_set_format_pax_restricted(out.get());
  archive_write_set_bytes_per_block(out.get(), 64 * 1024);
  if (archive_write_open(out.get(), &wctx, nullptr, write_callback, nullptr) != ARCHIVE_OK) {
    if (wctx.failure) return *wctx.failure;
    return libarchive_error(out.get(), "open output");
  }

  const std::string root = options.outputRoot.empty() ? std::string() : options.outputRoot + "/";
  if (!root.empty()) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> dir(archive_entry_new(),
                                                                               archive_entry_free);
    if (!dir) return Error("out of memory");
    archive_entry_copy_pathname(dir.get(), root.c_str());
    archive_entry_set_filetype(dir.get(), AE_IFDIR);
    archive_entry_set_perm(dir.get(), 0700);
    // Codes below ARCHIVE_WARN are failures; a mere warning lets the stream go on, here and at the
    // other header calls.
    if (archive_write_header(out.get(), dir.get()) < ARCHIVE_WARN) {
      if (wctx.failure) return *wctx.failure;
      return libarchive_error(out.get(), "write");
    }
  }

  TarEntryRules rules(options);
  std::vector<char> block(kBlockBytes);
  size_t written = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (rctx.failure) return *rctx.failure;
      return libarchive_error(in.get(), "read");
    }
    const char* rawName = archive_entry_pathname(e);
    // The plain name can be null when it has no form in the current locale. If the UTF-8 form is
    // missing too, the empty name is refused by the rules.
    if (!rawName) rawName = archive_entry_pathname_utf8(e);
    TarEntryRules::Entry entry;
    entry.name = rawName ? rawName : "";
    entry.kind = kind_of(e);
    entry.size = entry.kind == TarEntryRules::Kind::kHardlink ? 0 : archive_entry_size(e);
    if (entry.kind == TarEntryRules::Kind::kSymlink) {
      const char* t = archive_entry_symlink(e);
      entry.linkTarget = t ? t : "";
    } else if (entry.kind == TarEntryRules::Kind::kHardlink) {
      entry.linkTarget = archive_entry_hardlink(e);
    }
    auto checked = rules.check(std::move(entry));
    if (!checked.ok()) return std::move(checked).error();
    if (!checked->has_value()) continue;
    const auto& accepted = **checked;
    archive_entry_copy_pathname(e, (root + accepted.name).c_str());
    if (accepted.kind == TarEntryRules::Kind::kHardlink) {
      // A hard link resolves from the archive's root and so needs the output directory in front; a
      // symbolic link is relative to its own place and moves along unchanged.
      archive_entry_copy_hardlink(e, (root + accepted.linkTarget).c_str());
      archive_entry_set_size(e, 0);
    }
    // Only files have their data copied below, so any other header must not announce bytes that
    // never follow.
    if (accepted.kind == TarEntryRules::Kind::kDirectory || accepted.kind == TarEntryRules::Kind::kSymlink) {
      archive_entry_set_size(e, 0);
    }
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN) {
      if (wctx.failure) return *wctx.failure;
      return libarchive_error(out.get(), "write");
    }
    if (accepted.kind == TarEntryRules::Kind::kFile) {
      for (;;) {
        la_ssize_t n = archive_read_data(in.get(), block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
          if (rctx.failure) return *rctx.failure;
          return libarchive_error(in.get(), "read data");
        }
        if (archive_write_data(out.get(), block.data(), static_cast<size_t>(n)) < 0) {
          if (wctx.failure) return *wctx.failure;
          return libarchive_error(out.get(), "write data");
        }
      }
    }
    ++written;
  }
  // Closing writes out buffered data and the end of the archive, so a sink failure may appear only
  // now; the deleter would drop that result.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    if (wctx.failure) return *wctx.failure;
    return libarchive_error(out.get(), "close");
  }
  return written;
}

}  // namespace cv::agent::archive
