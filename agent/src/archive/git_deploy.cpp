/*
 * Deploys a GitHub repository into a project volume: a shallow clone, a tar of its regular files,
 * then VolumeArchives::install_archive. deploy() checks the id, the URL and the branch before it
 * starts git, and does the cloning and packing in one step on the blocking pool. The temporary
 * directory holds both checkout and tar, so it must last until the installation has finished. The
 * access token travels to git in the environment and is blanked out of git's messages before they
 * go into an error.
 */
#include "archive/git_deploy.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "archive/volume_archives.h"
#include "common/crypto.h"
#include "containers.h"
#include "common/spawn.h"

namespace cv::agent {

namespace fs = std::filesystem;

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// "." and ".." consist of allowed characters but name directories, so they are ruled out
// separately.
bool is_name_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), is_name_char);
}

// The search goes on behind the inserted text, so a replacement is not searched again. An empty
// pattern would match everywhere without end, hence the early return.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// Cuts to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut_text(std::string text, size_t n) {
  if (text.size() <= n) return text;
  // text[end] is the first byte to be dropped; while it is a continuation byte, the cut moves
  // back. Cutting "aé" (3 bytes) to 2 finds the second byte of "é", steps back to its first and
  // leaves "a".
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string trim(std::string text) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

// Owns the directory and removes it with its contents; removal errors are ignored because a
// destructor has nobody to report to. An empty path means that none was made. Share it by pointer,
// since a copy would remove the directory too.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The checkout's regular files, relative and sorted; symbolic links and anything
// else are left out without being followed, ".git" directories are skipped.
Result<std::vector<std::string>> collect_files(const std::string& root, uint64_t& totalBytes) {
  std::vector<std::string> files;
  // Directories still to be read, relative to the root; the empty text stands for the root itself.
  // A list instead of recursion keeps the call depth constant.
  std::vector<std::string> pending = {""};
  totalBytes = 0;
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(rel.empty() ? fs::path(root) : fs::path(root) / rel, ec);
    if (ec) return Error("Could not read the checkout").caused_by(ec.message());
    for (const auto& entry : it) {
      std::string name = entry.path().filename().string();
      std::string path = rel.empty() ? name : rel + "/" + name;
      auto status = entry.symlink_status(ec);
      if (ec) return Error("Could not read the checkout").caused_by(ec.message());
      if (fs::is_directory(status)) {
        if (name == ".git") continue;
        // One reserved name at any depth refuses the whole deployment rather than being left out.
        if (name.rfind(".corvantis-", 0) == 0) return Error(kReservedFiles, 400);
        pending.push_back(path);
      } else if (fs::is_regular_file(status)) {
        if (name.rfind(".corvantis-", 0) == 0) return Error(kReservedFiles, 400);
        files.push_back(path);
        totalBytes += static_cast<uint64_t>(entry.file_size(ec));
        if (ec) return Error("Could not read the checkout").caused_by(ec.message());
      }
    }
  }
  // Directory order is unspecified, so sorting gives the same tar order and file list for the same
  // checkout.
  std::sort(files.begin(), files.end());
  return files;
}

struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// Packs the files into an uncompressed tar at `tarPath`: relative names, regular
// files with their permission bits only. Each file is opened without following a
// link, so a checkout changed underneath cannot smuggle one in.
Status pack_files(const std::string& root, const std::vector<std::string>& files, const std::string& tarPath) {
  std::unique_ptr<struct archive, WriterFree> out(archive_write_new());
  archive_write_set_format_pax_restricted(out.get());
  if (archive_write_open_filename(out.get(), tarPath.c_str()) != ARCHIVE_OK) {
    return Error("Could not write the deployment archive");
  }
  std::vector<char> buf(256 * 1024);
  for (const auto& name : files) {
    std::string full = root + "/" + name;
    int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error().context("Could not read " + name);
    // Closes the descriptor at the end of each round and on the error returns in between.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error().context("Could not read " + name);
    // The type is taken from the open descriptor, so it describes the very file that is read
    // below.
    if (!S_ISREG(st.st_mode)) continue;
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, st.st_mode & 0777);
    archive_entry_set_size(e, st.st_size);
    archive_entry_set_mtime(e, st.st_mtime, 0);
    int r = archive_write_header(out.get(), e);
    archive_entry_free(e);
    if (r < ARCHIVE_WARN) return Error("Could not write the deployment archive");
    // The header has announced st_size bytes, so exactly that many must follow. A file that has
    // grown is cut at that size; one that has shrunk makes read() return 0 and fails the packing.
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error("Could not read " + name);
      if (archive_write_data(out.get(), buf.data(), static_cast<size_t>(n)) < 0) {
        return Error("Could not write the deployment archive");
      }
      left -= n;
    }
  }
  // Closing writes the end of the tar, so its result decides whether the archive is complete.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Error("Could not write the deployment archive");
  return ok_status();
}

}  // namespace

// Checks presence, type and simple form of the fields and stops at the first error. Which hosts
// and branch names are acceptable is decided later by check_repository_url and check_branch.
Result<GitDeployRequest> parse_git_deploy_request(const Json& body) {
  auto reader = JsonObjectReader::open(body, "struct GitDeployRequest");
  if (!reader.ok()) return std::move(reader).error();
  GitDeployRequest req;
  const Json* url = reader->find("repoUrl");
  if (!url || !url->is_string()) return Error("repoUrl: required, a URL text");
  req.repoUrl = url->get<std::string>();
  const Json* branch = reader->find("branch");
  if (!branch || !branch->is_string()) return Error("branch: required, a text of 1–100 characters");
  req.branch = branch->get<std::string>();
  // Counts characters, not bytes, by leaving out UTF-8 continuation bytes: "é" has two bytes and
  // counts once.
  size_t chars = static_cast<size_t>(std::count_if(
      req.branch.begin(), req.branch.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (chars < 1 || chars > 100) return Error("branch: required, a text of 1–100 characters");
  const Json* path = reader->find("volumePath");
  if (!path || !path->is_string() || path->get<std::string>().empty() || path->get<std::string>()[0] != '/') {
    return Error("volumePath: required, a text beginning with \"/\"");
  }
  req.volumePath = path->get<std::string>();
  // A null token counts as absent. An empty text is stored, but deploy() treats it as no token.
  if (const Json* token = reader->find("token"); token && !token->is_null()) {
    if (!token->is_string()) return Error("token: expected a text");
    req.token = token->get<std::string>();
  }
  return req;
}

// Accepts the fixed host followed by exactly an owner and a repository, with or without ".git".
// For "owner/repo.git" the parts tested are "owner" and "repo". A further path part or a query is
// refused, because "/" and "?" are not name characters.
Status check_repository_url(std::string_view url) {
  const std::string prefix = std::string("https://") + kGitHubHost + "/";
  if (url.substr(0, prefix.size()) != prefix) return Error(kOnlyGitHub, 400);
  std::string_view rest = url.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Error(kOnlyGitHub, 400);
  std::string_view owner = rest.substr(0, slash);
  std::string_view repo = rest.substr(slash + 1);
  if (repo.size() > 4 && repo.substr(repo.size() - 4) == ".git") repo.remove_suffix(4);
  if (!is_name_part(owner) || !is_name_part(repo)) return Error(kOnlyGitHub, 400);
  return ok_status();
}

// Stricter than the parser: the limit counts bytes, and just ASCII letters, digits, "_", ".", "-"
// and "/" pass. "release/1.2" is accepted, a name with a blank is not.
Status check_branch(std::string_view branch) {
  if (branch.empty() || branch.size() > 100) return Error(kInvalidBranch, 400);
  for (char c : branch) {
    if (!(is_name_char(c) || c == '/')) return Error(kInvalidBranch, 400);
  }
  return ok_status();
}

std::string redact_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  // Longest first, so a shorter form inside a longer one cannot leave a fragment.
  std::vector<std::string> forms = {base64_encode("x-access-token:" + std::string(token)),
                                    base64_encode(token), std::string(token)};
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // The first form built above is the text deploy() puts into the Authorization header, so an
  // echoed header is blanked as well as the bare token.
  for (const auto& form : forms) replace_all(text, form, "***");
  return text;
}

GitDeployer::GitDeployer(VolumeArchives& archives, GitDeployOptions options)
    : archives_(archives), options_(std::move(options)) {}

// Returns the number of files in the list handed to the installation. The arguments are taken by
// value, so they stay valid while the coroutine is suspended.
Task<Result<int64_t>> GitDeployer::deploy(std::string id, GitDeployRequest request) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  CV_CO_TRY_STATUS(check_repository_url(request.repoUrl));
  CV_CO_TRY_STATUS(check_branch(request.branch));

  // Shared between the blocking step and this coroutine, so the directory is still there when the
  // tar is opened after that step.
  auto temp = std::make_shared<TempDir>();
  struct Prepared {
    std::vector<std::string> files;
    std::string tarPath;
  };
  // The checks above apply to repoUrl; a configured clone_source then decides what git is really
  // given.
  std::string source = options_.clone_source ? options_.clone_source(request.repoUrl) : request.repoUrl;
  auto prepare = [temp, request, source, options = options_]() -> Result<Prepared> {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "cv-git-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
    // It is stored at once, so later failures still lead to its removal.
    if (!::mkdtemp(pattern.data())) return errno_error().context("Could not make a temporary directory");
    temp->path = pattern;
    const std::string checkout = temp->path + "/repo";

    // HOME inside the temporary directory and GIT_CONFIG_NOSYSTEM keep the host's git settings
    // out. GIT_TERMINAL_PROMPT=0 makes git fail instead of waiting for credentials.
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "HOME=" + temp->path, "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1",
                                    "LC_ALL=C"};
    const std::string token = request.token.value_or("");
    if (!token.empty()) {
      // Git reads these variables as one extra setting. The token thus appears neither in the
      // command line nor in the checkout's configuration.
      env.push_back("GIT_CONFIG_COUNT=1");
      env.push_back("GIT_CONFIG_KEY_0=http.extraHeader");
      env.push_back("GIT_CONFIG_VALUE_0=Authorization: Basic " + base64_encode("x-access-token:" + token));
    }
    SpawnOptions spawn;
    // Depth 1 fetches just the newest commit of the branch. The "--" ends the options, so what
    // follows is taken as source and destination.
    spawn.argv = {options.gitProgram, "clone", "--depth", "1", "--branch", request.branch, "--", source, checkout};
    spawn.env = std::move(env);
    spawn.in = StdioSpec::null();
    spawn.out = StdioSpec::pipe();
    spawn.err = StdioSpec::pipe();
    spawn.new_process_group = true;
    auto ran = run_command(spawn, {}, options.cloneLimit);
    if (!ran.ok() || ran->status != 0) {
      // If git ran, its error output is the detail; if it could not be run to an end, the error of
      // run_command is.
      std::string detail = ran.ok() ? ran->err : ran.error().joined();
      // The token is blanked before the text is cut, because a cut through the token would leave a
      // fragment that no longer matches.
      detail = cut_text(trim(redact_token(std::move(detail), token)), kCloneDetailChars);
      return Error(kCloneFailed + detail, 400);
    }
    uint64_t total = 0;
    auto files = collect_files(checkout, total);
    if (!files.ok()) return std::move(files).error();
    if (files->empty()) return Error(kNoRepoFiles, 400);
    // The size is known only after the clone; the test stands before packing, so an oversized
    // checkout is not copied into a tar.
    if (total > kMaxRepoBytes) return Error(kRepoTooLarge, 400);
    Prepared prepared{std::move(*files), temp->path + "/deploy.tar"};
    CV_TRY_STATUS(pack_files(checkout, prepared.files, prepared.tarPath));
    // The checkout is no longer needed; only the archive is read from here on.
    fs::remove_all(checkout, ec);
    return prepared;
  };
  auto prepared = co_await run_blocking(std::move(prepare));
  if (!prepared.ok()) {
    // On failure too the directory is given up on the blocking pool, since removing a whole
    // checkout can take long.
    auto cleanup = [t = std::move(temp)]() mutable { t.reset(); };
    co_await run_blocking(std::move(cleanup));
    co_return std::move(prepared).error();
  }

  int fd = ::open(prepared->tarPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return errno_error().context("Could not read the deployment archive");
  // Copies of the source function share this one descriptor, which is closed when the last of them
  // is gone.
  auto shared = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // Reads on from the descriptor's current position, so the archive can be read through once. An
  // interrupted read is repeated, and 0 marks the end.
  ArchiveSource src = [shared](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(*shared, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return errno_error();
    }
  };
  // Counted now, because the next call moves the list away.
  const int64_t count = static_cast<int64_t>(prepared->files.size());
  Status installed = co_await archives_.install_archive(id, std::move(src), false, false, std::nullopt,
                                                       std::move(prepared->files));
  // The temporary directory goes on the blocking pool, not on a worker.
  auto release = [t = std::move(temp)]() mutable { t.reset(); };
  co_await run_blocking(std::move(release));
  // Looked at after the cleanup step, so the directory is released whether or not the installation
  // succeeded.
  if (!installed.ok()) co_return std::move(installed).error();
  co_return count;
}

}  // namespace cv::agent
