// A project's files for the dashboard's file browser and editor. Listing and
// creating work on the project volume through a one-shot busybox helper container
// (so they work whether or not the project runs and need nothing in its image);
// reading and writing one file go through the engine's archive interface on the
// project's container, addressed below the project's root (where the volume is
// mounted in the container).
//
// A user's path never reaches a script's text: the helper gets it as its first
// positional argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "helper_container.h"
#include "common/runtime.h"
#include "route.h"

namespace cv::agent {

namespace engine {
class EngineClient;
}

// User-facing texts of this module (the refusals carry status 400).
inline constexpr char kInvalidPath[] = "invalid path";
inline constexpr char kInvalidRoot[] = "invalid root";
inline constexpr char kNotAFile[] = "not a file";
inline constexpr char kFileNotFound[] = "file not found";
inline constexpr char kFileTooLarge[] = "file is too large to open in the editor";
inline constexpr char kFolderNameRequired[] = "a folder name is required";
inline constexpr char kFileNameRequired[] = "a file name is required";
inline constexpr char kFileOperationFailed[] = "The file operation failed.";

// Files above this size are not opened in the editor (413).
inline constexpr size_t kEditorLimit = 1024 * 1024;
// The root used when the request names none.
inline constexpr char kDefaultRoot[] = "/data";

// The user's path relative to the volume: "\" read as "/", leading "/" dropped,
// empty and "." segments dropped. A ".." segment, a segment beginning with
// ".corvantis-" (the agent's own control files) or a NUL fails with kInvalidPath
// (400). "" names the volume root.
Result<std::string> safe_rel(std::string_view path);

// The absolute path in the container: `root` (kDefaultRoot when absent; must begin
// with "/", else kInvalidRoot with 400) without trailing "/", then "/" + rel when rel
// is not empty.
Result<std::string> absolute_path(const std::optional<std::string>& root, std::string_view rel);

// One directory entry.
struct FileEntry {
  std::string name;
  bool dir = false;
  int64_t size = 0;  // 0 for directories
  // {"name", "type": "file"|"dir", "size"} in that order.
  Json to_json() const;
};

// Reads the list helper's output: lines "d|f SIZE NAME" (a trailing CR removed),
// other lines ignored; sorted directories first, then by name (byte order).
std::vector<FileEntry> parse_listing(std::string_view output);

// What a read gives the editor.
struct FileContent {
  std::string content;  // "" when binary
  bool binary = false;  // a zero byte, or not valid UTF-8
  int64_t size = 0;
  Json to_json() const;  // {"content", "binary", "size"}
};

// The file content of a tar archive from the engine for a path whose last segment
// is `name`: the first entry must be a regular file called `name` (else kNotAFile,
// 400); above kEditorLimit kFileTooLarge (413). An archive without entries gives
// empty content. `archive` may be cut short after the first entry's data.
Result<FileContent> file_from_archive(std::string_view archive, std::string_view name);

// Owner, group and permission bits of a file.
struct FileAttributes {
  int64_t uid = 0;
  int64_t gid = 0;
  int mode = 0644;
};

// The first entry of a tar archive from the engine (the path asked for itself):
// whether it is a directory or a regular file, and its attributes. nullopt for an
// archive without entries. `archive` may be cut short after the first header.
struct ArchiveHead {
  bool directory = false;
  bool regular = false;
  FileAttributes attributes;
};
Result<std::optional<ArchiveHead>> archive_head(std::string_view archive);

// A tar archive of one regular file `name` holding `bytes`, with `attributes`.
Result<std::string> single_file_archive(std::string_view name, std::string_view bytes,
                                      const FileAttributes& attributes = {});

// The file operations of all projects; the engine client must outlive it.
class ProjectFiles {
 public:
  explicit ProjectFiles(engine::EngineClient& engine);

  Task<Result<std::vector<FileEntry>>> list(std::string id, std::string rel);
  Task<Result<FileContent>> read(std::string id, std::string absolute, std::string name);
  // Saves `bytes` at the absolute path. An existing file keeps its owner, group and
  // mode; a new one is owned like its directory, with mode 0644. A directory at the
  // path is refused (kNotAFile, 400).
  Task<Status> write(std::string id, std::string absolute, std::string bytes);
  Task<Status> make_directory(std::string id, std::string rel);
  Task<Status> create_file(std::string id, std::string rel);

 private:
  Task<Result<std::string>> run_file_helper(std::string id, std::string script, std::string rel);
  // Up to `limit` bytes of the engine's archive of the path in the project's
  // container; nullopt when the engine has nothing there.
  Task<Result<std::optional<std::string>>> archive_start(std::string id, std::string absolute, size_t limit);
  // The head of the archive of the path; nullopt when nothing is there.
  Task<Result<std::optional<ArchiveHead>>> entry_at(std::string id, std::string absolute);

  engine::EngineClient& engine_;
  HelperImage helperImage_;
};

// GET "/projects/{id}/files/list", GET and POST "/projects/{id}/files/content",
// POST "/projects/{id}/files/mkdir" and "/projects/{id}/files/create".
std::vector<AgentRoute> file_routes(ProjectFiles& files);

}  // namespace cv::agent
