/*
 * Installs Caddy in three steps: look for an existing entry, download the pinned archive, then
 * unpack it and move the executable into place. The move comes last, so this code puts tls/caddy
 * there only once tar has succeeded, and its presence can stand for a finished installation.
 */
#include "edge/https_runtime.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/file_io.h"
#include "common/spawn.h"
#include "runtime/download.h"
#include "platform/releases.h"

namespace cv {

Task<Status> install_https_runtime(std::shared_ptr<HttpClient> client, std::string data_dir,
                                   ReleaseTable table) {
  const std::string tls = data_dir + "/tls";
  const std::string caddy = tls + "/caddy";
  auto prepare = [tls, caddy]() -> Result<bool> {
    CV_TRY_STATUS(create_dirs(tls, 0777));
    struct stat st;
    // lstat does not follow links, so even a dangling link at tls/caddy counts as installed. Only
    // ENOENT means absent; another error ends the attempt.
    if (::lstat(caddy.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return errno_error();
    return false;
  };
  auto installed = co_await run_blocking(std::move(prepare));
  if (!installed) co_return std::move(installed).error();
  if (*installed) co_return Status{};

  // Fetching an archive that can never pass its check would only waste the download.
  if (!is_pinned(table.caddy.sha256)) co_return Error(kEdgeUnpinnedText);
  auto archive = co_await download_verified(std::move(client), table.caddy.url, data_dir,
                                            table.caddy_archive_name, table.caddy.sha256);
  if (!archive) co_return std::move(archive).error();

  // tar is an outside program: it waits on the long-job pool, never the short one.
  auto unpack = [tls, caddy, archive = *archive]() -> Status {
    const std::string incoming = tls + "/incoming";
    CV_TRY_STATUS(create_dirs(incoming, 0777));
    SpawnOptions o;
    // The final argument limits tar to the archive member named caddy.
    o.argv = {"tar", "-xf", archive, "-C", incoming, "caddy"};
    o.out = StdioSpec::null();
    o.err = StdioSpec::null();
    Result<Child> child = spawn(o);
    if (!child) return std::move(child).error();
    int status = CV_TRY(child->wait_blocking());
    if (status != 0) return Error(kEdgeUnpackFailedText);
    // Both paths lie under tls/, so this is normally a rename within one file system, which puts
    // the whole file in place in one step.
    if (std::rename((incoming + "/caddy").c_str(), caddy.c_str()) != 0) return errno_error();
    return {};
  };
  co_return co_await run_long(std::move(unpack));
}

}  // namespace cv
