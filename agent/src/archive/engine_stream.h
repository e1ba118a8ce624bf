// Blocking, streamed transfers of tar archives to and from the container engine
// (GET and PUT "/containers/{name}/archive"), one connection each, for use on the
// blocking pool. Neither side holds the archive in memory: a download hands the
// body out as it arrives, an upload sends what it is given in chunks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

namespace cv::agent::archive {

// The tar archive of `path` inside the container `name`.
class EngineDownload {
 public:
  // Sends the request and reads the reply's header; a reply outside 2xx fails with
  // the engine's message and status (Error::code()).
  static Result<std::unique_ptr<EngineDownload>> open(const std::string& socket_path,
                                                      const std::string& name,
                                                      const std::string& path);
  ~EngineDownload();
  // Up to `size` bytes of the body into `buf`; 0 at its end.
  Result<size_t> read(char* buf, size_t size);

 private:
  struct Impl;
  explicit EngineDownload(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Extraction of a tar archive into the directory `path` inside the container.
class EngineUpload {
 public:
  static Result<std::unique_ptr<EngineUpload>> open(const std::string& socket_path,
                                                    const std::string& name,
                                                    const std::string& path);
  ~EngineUpload();
  // Queues bytes of the archive (sent in chunks of about 1 MiB).
  Status write(const char* data, size_t size);
  // Ends the body and reads the engine's reply; a reply outside 2xx fails.
  Status finish();
  // Drops the connection without ending the body, so the engine discards the
  // extraction as failed. Also what the destructor does when finish() was not called.
  void abort();

 private:
  struct Impl;
  explicit EngineUpload(std::unique_ptr<Impl> impl);
  Status flush();
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::agent::archive
