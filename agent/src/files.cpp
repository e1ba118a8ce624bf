/*
 * Lets a client browse and edit a project's files through HTTP routes. A handler first cleans the
 * request's path with safe_rel, then calls ProjectFiles, which works in one of two ways. Listing
 * and creating files or folders run a small shell script in a helper container that has the
 * project's volume mounted at /vol. Reading and writing exchange tar archives with the engine for
 * an absolute path inside the project's own container, under the request's root. Failures travel
 * back as Error values, with an HTTP status as their code where one fits.
 */
#include "files.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/utf8.h"
#include "containers.h"
#include "engine/body_stream.h"
#include "engine/engine_client.h"
#include "query.h"

namespace cv::agent {

namespace bhttp = http::bhttp;
using engine::Verb;

namespace {

Error refusal(const char* text) { return Error(text, 400); }

// The helper scripts. The relative path is "$1"; it is never part of the text.
constexpr char kListScript[] =
    "cd \"/vol/$1\" 2>/dev/null || exit 0\n"
    "for n in * .[!.]*; do\n"
    "  [ -e \"$n\" ] || continue\n"
    "  if [ -d \"$n\" ]; then printf 'd 0 %s\\n' \"$n\"\n"
    "  else s=$(stat -L -c %s \"$n\" 2>/dev/null) || s=0; printf 'f %s %s\\n' \"${s:-0}\" \"$n\"; fi\n"
    "done\n";
// With -p, missing parents are made as well and a folder that already exists counts as success.
constexpr char kMkdirScript[] = "mkdir -p \"/vol/$1\"\n";
constexpr char kCreateScript[] =
    "p=\"/vol/$1\"\n"
    "mkdir -p \"${p%/*}\" || exit 1\n"
    "[ -e \"$p\" ] || [ -L \"$p\" ] || : > \"$p\"\n";

Json ok_body() { return Json::object({{"ok", true}}); }

}  // namespace

// Brings a client's path to the form the rest of the code relies on: segments joined by single
// slashes, with none at the start or end. "\a//./b/" becomes "a/b", and "" or "/" becomes "",
// which stands for the top folder. A ".." is refused and not resolved, so the result cannot climb
// out of the folder it is appended to.
Result<std::string> safe_rel(std::string_view path) {
  // A NUL would end the name early where it is later handed over as a C string.
  if (path.find('\0') != std::string_view::npos) return refusal(kInvalidPath);
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string out;
  size_t pos = 0;
  // At the last segment `slash` is set to the size, so `pos` becomes size + 1 and ends the loop.
  // The comparison is <= so that a `pos` equal to the size is still a valid, empty segment.
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string_view segment(text.data() + pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    // The prefix is 11 characters long and is tested on each segment, so such names are refused at
    // any depth. A shorter segment just gives a shorter substr.
    if (segment == ".." || segment.substr(0, 11) == ".corvantis-") return refusal(kInvalidPath);
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// Joins the root, or kDefaultRoot when none is given, with a path already cleaned by safe_rel.
// Trailing slashes of the root go first: "/app/" with "src/a" gives "/app/src/a", and "/" shrinks
// to "", so that "a" gives "/a" and not "//a".
Result<std::string> absolute_path(const std::optional<std::string>& root, std::string_view rel) {
  std::string base = root ? *root : std::string(kDefaultRoot);
  if (base.empty() || base[0] != '/') return refusal(kInvalidRoot);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!rel.empty()) {
    // Appended piece by piece: GCC 12 at -O3 takes "/" + std::string(rel) for an
    // overlapping copy (a false -Wrestrict).
    base += '/';
    base += rel;
  }
  return base;
}

Json FileEntry::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = dir ? "dir" : "file";
  j["size"] = dir ? 0 : size;
  return j;
}

Json FileContent::to_json() const {
  Json j = Json::object();
  j["content"] = content;
  j["binary"] = binary;
  j["size"] = size;
  return j;
}

// Reads the lines printed by kListScript, such as "d 0 src" or "f 12 a b.txt". Lines of another
// shape are skipped without an error, so stray output from the shell does not spoil the listing.
std::vector<FileEntry> parse_listing(std::string_view output) {
  std::vector<FileEntry> entries;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    // The helper runs with a TTY, which turns each "\n" into "\r\n"; the "\r" would otherwise
    // become part of the name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The shortest valid line is "f 0 a", five characters.
    if (line.size() < 5 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') continue;
    size_t i = 2;
    int64_t size = 0;
    bool digits = false;
    // The bound is checked before each multiplication: a size below 2^58 times 10 plus 9 still
    // fits in int64_t. A longer number stops here on a digit, fails the test for a space below and
    // drops the line.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && size < (int64_t(1) << 58)) {
      size = size * 10 + (line[i] - '0');
      digits = true;
      ++i;
    }
    // Only the space right after the number separates, so the name may contain spaces itself.
    if (!digits || i >= line.size() || line[i] != ' ' || i + 1 >= line.size()) continue;
    entries.push_back({std::string(line.substr(i + 1)), line[0] == 'd', line[0] == 'd' ? 0 : size});
  }
  // Folders come first, then names in byte order, which puts "Z" before "a".
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return entries;
}

namespace {

using ArchiveReader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// Opens the tar in memory and reads its first header; nullptr when it has no entries.
Result<struct archive_entry*> first_header(ArchiveReader& reader, std::string_view archive) {
  // The reader works directly on the caller's bytes and owns the entry it returns. Both the bytes
  // and the reader must therefore outlive every use of the entry.
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return Error("The engine's archive could not be read.");
  struct archive_entry* entry = nullptr;
  int r = archive_read_next_header(reader.get(), &entry);
  if (r == ARCHIVE_EOF) return static_cast<struct archive_entry*>(nullptr);
  // libarchive's result codes fall with severity, and a warning still delivers a usable entry, so
  // only codes below ARCHIVE_WARN are failures.
  if (r < ARCHIVE_WARN) return Error("The engine's archive could not be read.");
  return entry;
}

}  // namespace

// Takes the text out of a tar that may have been cut off after its start, as archive_start
// delivers it. Only the first entry is looked at, and a tar without entries gives an empty
// FileContent.
Result<FileContent> file_from_archive(std::string_view archive, std::string_view name) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  struct archive_entry* entry = CV_TRY(first_header(reader, archive));
  if (!entry) return FileContent{};
  // libarchive can return a null name, from which a std::string must not be built.
  std::string entryName = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  while (!entryName.empty() && entryName.back() == '/') entryName.pop_back();
  // Only the requested file itself: a directory's archive starts with the directory,
  // and a link's with the link, neither of which the editor may open as text.
  if (archive_entry_filetype(entry) != AE_IFREG || entryName != name) return refusal(kNotAFile);
  int64_t size = archive_entry_size(entry);
  // The size comes from the header, so an oversized file is refused before memory is reserved and
  // without its data being present. A file of exactly kEditorLimit bytes passes.
  if (size > static_cast<int64_t>(kEditorLimit)) return Error(kFileTooLarge, 413);
  std::string bytes(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  size_t got = 0;
  // A read may return less than asked for, hence the loop. Running out before the header's size is
  // reached is an error, so a truncated archive never passes for a shorter file.
  while (got < bytes.size()) {
    la_ssize_t n = archive_read_data(reader.get(), bytes.data() + got, bytes.size() - got);
    if (n <= 0) return Error("The engine's archive ended early.");
    got += static_cast<size_t>(n);
  }
  FileContent out;
  out.size = static_cast<int64_t>(bytes.size());
  // Text that is not valid UTF-8 counts as binary too: decoding it lossily would let
  // the editor save a damaged copy over the original.
  out.binary = bytes.find('\0') != std::string::npos || !is_valid_utf8(bytes);
  // For a binary file the content stays empty while `size` still tells its real length.
  if (!out.binary) out.content = std::move(bytes);
  return out;
}

// Reads type, owner and mode from the first entry without touching its data. A link or a device
// sets neither `directory` nor `regular`.
Result<std::optional<ArchiveHead>> archive_head(std::string_view archive) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  struct archive_entry* entry = CV_TRY(first_header(reader, archive));
  if (!entry) return std::optional<ArchiveHead>();
  ArchiveHead head;
  head.directory = archive_entry_filetype(entry) == AE_IFDIR;
  head.regular = archive_entry_filetype(entry) == AE_IFREG;
  head.attributes.uid = archive_entry_uid(entry);
  head.attributes.gid = archive_entry_gid(entry);
  // archive_entry_perm gives the permission bits without the file type, the form
  // single_file_archive puts back with archive_entry_set_perm.
  head.attributes.mode = static_cast<int>(archive_entry_perm(entry));
  return std::optional<ArchiveHead>(head);
}

Result<std::string> single_file_archive(std::string_view name, std::string_view bytes,
                                      const FileAttributes& attributes) {
  // Declared before the writer so that it is destroyed after it: freeing a writer that was not
  // closed, as on the error returns, can still flush into this string.
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                       archive_write_free);
  // This format writes plain ustar headers and adds extended ones only where a value does not fit,
  // such as a very long name.
  archive_write_set_format_pax_restricted(writer.get());
  // A last block size of 1 turns off the padding of the output to a full block.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // Must return the number of bytes taken; a smaller number would count as a partial write.
  auto append = [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
    return Error("Could not build the file archive.");
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
  std::string pathname(name);
  archive_entry_set_pathname_utf8(entry.get(), pathname.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(attributes.mode));
  archive_entry_set_uid(entry.get(), attributes.uid);
  archive_entry_set_gid(entry.get(), attributes.gid);
  // The header precedes the data in a tar, so the size has to be known here and the data written
  // below must match it exactly.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  archive_entry_set_mtime(entry.get(),
                          std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), 0);
  if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
    return Error("Could not build the file archive.").caused_by(archive_error_string(writer.get()));
  if (!bytes.empty() &&
      archive_write_data(writer.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
    return Error("Could not build the file archive.");
  // Closing writes the end-of-archive marker and flushes what is buffered, so `out` is complete
  // only after this succeeds.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Error("Could not build the file archive.");
  return out;
}

ProjectFiles::ProjectFiles(engine::EngineClient& engine) : engine_(engine) {}

// Runs one of the scripts above on the project's volume and returns what it printed. `rel` must
// already have passed safe_rel, since the script appends it to /vol without a check of its own.
Task<Result<std::string>> ProjectFiles::run_file_helper(std::string id, std::string script, std::string rel) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  // The project's container must exist; its absence is the engine's own 404.
  auto inspected = co_await engine_.call(Verb::get, "/containers/" + container_name(id) + "/json");
  if (!inspected.ok()) co_return std::move(inspected).error();
  // `call` hands back any status as it came, so the failure has to be made into an Error here;
  // inspect_container would turn the 404 into nullopt.
  if (inspected->status < 200 || inspected->status >= 300)
    co_return engine::engine_error(inspected->status, inspected->body);
  CV_CO_TRY_STATUS(co_await helperImage_.ensure(engine_));

  HelperSpec spec;
  // After "sh -c script" the next word becomes $0 and the one after it $1. The path thus arrives
  // as data, and quotes or "$(...)" in it are not run by the shell.
  spec.cmd = {"sh", "-c", std::move(script), "sh", std::move(rel)};
  spec.tty = true;
  spec.mounts = {{volume_name(id), "/vol"}};
  auto ran = co_await run_helper(engine_, spec);
  if (!ran.ok()) co_return std::move(ran).error();
  // The exit code is checked before `removed`, so a failed script is reported as such even when
  // both went wrong.
  if (ran->exit_code != 0) co_return Error(kFileOperationFailed);
  if (!ran->removed.ok()) co_return std::move(ran->removed).error();
  co_return utf8_lossy(ran->output);
}

// A folder that does not exist gives an empty list and no error, because the script exits with 0
// when its cd fails.
Task<Result<std::vector<FileEntry>>> ProjectFiles::list(std::string id, std::string rel) {
  auto out = co_await run_file_helper(std::move(id), kListScript, std::move(rel));
  if (!out.ok()) co_return std::move(out).error();
  co_return parse_listing(*out);
}

// Fetches the beginning of the engine's tar of `absolute`; nullopt means the engine answered 404.
// The limit is checked between pieces, so the result can exceed it by part of the last piece, and
// it may end in the middle of an entry.
Task<Result<std::optional<std::string>>> ProjectFiles::archive_start(std::string id, std::string absolute,
                                                                    size_t limit) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  std::string target = engine::archive_target(container_name(id), absolute);
  auto opened = co_await engine::EngineBodyStream::open(engine_.socket_path(), Verb::get, std::move(target));
  if (!opened.ok()) {
    if (opened.error().code() == 404) co_return std::optional<std::string>();
    co_return std::move(opened).error();
  }
  // Only the start is read, so a large file or directory is never pulled in whole.
  std::string archive;
  while (archive.size() < limit) {
    auto piece = co_await (*opened)->next();
    if (!piece.ok()) co_return std::move(piece).error();
    if (piece->empty()) break;
    archive += *piece;
  }
  (*opened)->close();
  co_return std::optional<std::string>(std::move(archive));
}

// The 256 KiB on top of the editor's limit leave room for the tar headers, so that a file right at
// the limit still arrives whole.
Task<Result<FileContent>> ProjectFiles::read(std::string id, std::string absolute, std::string name) {
  // The first entry's headers and at most the editor's limit of its data.
  auto archive = co_await archive_start(std::move(id), std::move(absolute), kEditorLimit + 256 * 1024);
  if (!archive.ok()) co_return std::move(archive).error();
  if (!archive->has_value()) co_return Error(kFileNotFound, 404);
  co_return file_from_archive(**archive, name);
}

// Gives nullopt both when the path is not found and when the archive has no entries.
Task<Result<std::optional<ArchiveHead>>> ProjectFiles::entry_at(std::string id, std::string absolute) {
  // Enough for the first header with any extended headers before it.
  auto archive = co_await archive_start(std::move(id), std::move(absolute), 64 * 1024);
  if (!archive.ok()) co_return std::move(archive).error();
  if (!archive->has_value()) co_return std::optional<ArchiveHead>();
  co_return archive_head(**archive);
}

// Replaces or creates one file by uploading a tar with a single entry. `absolute` must contain a
// slash, which absolute_path guarantees.
Task<Status> ProjectFiles::write(std::string id, std::string absolute, std::string bytes) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  auto slash = absolute.rfind('/');
  // "/app/a.txt" splits into "/app" and "a.txt". For "/a.txt" the part before the slash is empty,
  // so the root is named explicitly.
  std::string dir = slash == 0 ? "/" : absolute.substr(0, slash);
  std::string name = absolute.substr(slash + 1);
  // The engine writes the file as the archive says, so the archive carries the
  // attributes the file is to keep: an application running as another user must
  // still be able to write its own files after a save.
  FileAttributes attributes;
  auto existing = co_await entry_at(id, absolute);
  if (!existing.ok()) co_return std::move(existing).error();
  if (existing->has_value() && (*existing)->directory) co_return refusal(kNotAFile);
  // An existing regular file keeps its owner, group and mode.
  if (existing->has_value() && (*existing)->regular) {
    attributes = (*existing)->attributes;
  } else {
    // A missing directory is left to the upload, which answers with the engine's error.
    auto parent = co_await entry_at(id, dir);
    if (!parent.ok()) co_return std::move(parent).error();
    // A new file takes owner and group from its folder, but not the mode: a folder's execute bits
    // would make the file executable. The mode stays at the default of FileAttributes.
    if (parent->has_value() && (*parent)->directory) {
      attributes.uid = (*parent)->attributes.uid;
      attributes.gid = (*parent)->attributes.gid;
    }
  }
  // The entry carries the bare name because the engine extracts the archive into `dir`.
  auto tar = single_file_archive(name, bytes, attributes);
  if (!tar.ok()) co_return std::move(tar).error();
  co_return co_await engine_.put_archive(container_name(id), dir, std::move(*tar));
}

// The script's output is dropped; a failure shows only through its exit code, as
// kFileOperationFailed.
Task<Status> ProjectFiles::make_directory(std::string id, std::string rel) {
  auto out = co_await run_file_helper(std::move(id), kMkdirScript, std::move(rel));
  if (!out.ok()) co_return std::move(out).error();
  co_return ok_status();
}

Task<Status> ProjectFiles::create_file(std::string id, std::string rel) {
  auto out = co_await run_file_helper(std::move(id), kCreateScript, std::move(rel));
  if (!out.ok()) co_return std::move(out).error();
  co_return ok_status();
}

namespace {

// The view points into the request and is valid only as long as the request is.
std::string_view target_of(const AgentRequest& req) {
  return {req.request.target().data(), req.request.target().size()};
}

// The relative path of the request's "path" (absent reads as "").
Result<std::string> rel_of(const AgentRequest& req) {
  auto path = query_value(target_of(req), "path");
  if (!path.ok()) return refusal(kInvalidPath);
  return safe_rel(path->value_or(""));
}

HandlerResult reply(const Json& body) { return std::optional<http::Response>(json_reply(body)); }

}  // namespace

// The handlers keep a reference to `files`, so it must outlive the returned routes. The captures
// live in the stored lambdas and not in the coroutines' frames, so the routes must also stay alive
// while a handler is suspended.
std::vector<AgentRoute> file_routes(ProjectFiles& files) {
  std::vector<AgentRoute> routes;
  routes.push_back({bhttp::verb::get, "/projects/{id}/files/list",
                    [&files](AgentRequest& req) -> Task<HandlerResult> {
                      auto rel = rel_of(req);
                      if (!rel.ok()) co_return std::move(rel).error();
                      auto entries = co_await files.list(req.params.at("id"), *rel);
                      if (!entries.ok()) co_return std::move(entries).error();
                      Json list = Json::array();
                      for (const auto& e : *entries) list.push_back(e.to_json());
                      // The path is echoed in its cleaned form: a request for "a//b" gets "a/b"
                      // back.
                      co_return reply(Json::object({{"path", *rel}, {"entries", std::move(list)}}));
                    }});
  // Reading and writing one file share the checks of the path and the root.
  auto locate = [](AgentRequest& req, std::string& absolute, std::string& name) -> Status {
    auto rel = rel_of(req);
    if (!rel.ok()) return std::move(rel).error();
    // An empty path is the root folder itself, which can be listed but not opened as a file.
    if (rel->empty()) return refusal(kNotAFile);
    auto root = query_value(target_of(req), "root");
    if (!root.ok()) return refusal(kInvalidRoot);
    auto abs = absolute_path(*root, *rel);
    if (!abs.ok()) return std::move(abs).error();
    absolute = *abs;
    // The last segment, "a.txt" for "src/a.txt"; file_from_archive compares it with the name in
    // the archive.
    name = rel->substr(rel->rfind('/') == std::string::npos ? 0 : rel->rfind('/') + 1);
    return ok_status();
  };
  routes.push_back({bhttp::verb::get, "/projects/{id}/files/content",
                    [&files, locate](AgentRequest& req) -> Task<HandlerResult> {
                      std::string absolute, name;
                      CV_CO_TRY_STATUS(locate(req, absolute, name));
                      auto content = co_await files.read(req.params.at("id"), absolute, name);
                      if (!content.ok()) co_return std::move(content).error();
                      co_return reply(content->to_json());
                    }});
  routes.push_back({bhttp::verb::post, "/projects/{id}/files/content",
                    [&files, locate](AgentRequest& req) -> Task<HandlerResult> {
                      std::string absolute, name;
                      CV_CO_TRY_STATUS(locate(req, absolute, name));
                      CV_CO_TRY_STATUS(co_await files.write(req.params.at("id"), absolute,
                                                            req.request.body()));
                      co_return reply(ok_body());
                    }});
  routes.push_back({bhttp::verb::post, "/projects/{id}/files/mkdir",
                    [&files](AgentRequest& req) -> Task<HandlerResult> {
                      auto rel = rel_of(req);
                      if (!rel.ok()) co_return std::move(rel).error();
                      // Listing accepts an empty path as the top folder, but here it would name
                      // /vol itself, so there is nothing to create.
                      if (rel->empty()) co_return refusal(kFolderNameRequired);
                      CV_CO_TRY_STATUS(co_await files.make_directory(req.params.at("id"), *rel));
                      co_return reply(ok_body());
                    }});
  routes.push_back({bhttp::verb::post, "/projects/{id}/files/create",
                    [&files](AgentRequest& req) -> Task<HandlerResult> {
                      auto rel = rel_of(req);
                      if (!rel.ok()) co_return std::move(rel).error();
                      if (rel->empty()) co_return refusal(kFileNameRequired);
                      CV_CO_TRY_STATUS(co_await files.create_file(req.params.at("id"), *rel));
                      co_return reply(ok_body());
                    }});
  return routes;
}

}  // namespace cv::agent
