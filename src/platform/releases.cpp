/*
 * Composes the Caddy archive's name and download address from the compile target and pairs them
 * with a digest.
 */
#include "platform/releases.h"

namespace cv {
namespace {

// The version also stands in the archive name and the digest comparison below; change all of them
// together with the digest.
constexpr const char* kCaddyReleaseBase =
    "https://github.com/caddyserver/caddy/releases/download/v2.11.9/";

// The os and arch words of Caddy's archive names for this build.
#if defined(__APPLE__)
constexpr const char* kCaddyOs = "mac";
#else
constexpr const char* kCaddyOs = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* kCaddyArch = "arm64";
#else
constexpr const char* kCaddyArch = "amd64";
#endif

}  // namespace

std::string caddy_archive_name_for_build() {
  return std::string("caddy_2.11.9_") + kCaddyOs + "_" + kCaddyArch + ".tar.gz";
}

PinnedArtifact caddy_artifact_for_build() {
  std::string name = caddy_archive_name_for_build();
  // Starts unpinned, so a name without a match, such as caddy_2.11.9_linux_amd64.tar.gz, keeps
  // kUnpinnedDigest.
  std::string digest(kUnpinnedDigest);
  if (name == "caddy_2.11.9_mac_amd64.tar.gz")
    digest = "22af256a2cc45606f6bfa8786cd89130529331319665926f4e972234a658fb30";
  return {kCaddyReleaseBase + name, digest};
}

}  // namespace cv
