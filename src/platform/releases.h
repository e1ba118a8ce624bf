// The pinned outside artifacts: every release URL and every digest the system relies
// on. A download or an image is accepted only when its SHA-256 equals the digest
// pinned here. Part of the platform table (platform/program_table.h), so tests point
// downloads at a loopback server through the platform's options.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// Marks a digest that has not been pinned yet. It is 64 hex characters so that every
// consumer keeps its format, but no real artifact hashes to it, so anything checked
// against it is refused.
inline constexpr std::string_view kUnpinnedDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

// One artifact: where it is fetched and the lower-case hex SHA-256 it must have.
struct PinnedArtifact {
  std::string url;
  std::string sha256;
};

// "caddy_2.11.9_{os}_{arch}.tar.gz" for the platform of this build, and its release
// download with the pinned digest.
std::string caddy_archive_name_for_build();
PinnedArtifact caddy_artifact_for_build();

struct ReleaseTable {
  // The Lima 2.3.0 release archives for macOS hosts.
  PinnedArtifact lima_x86_64{
      "https://github.com/lima-vm/lima/releases/download/v2.3.0/lima-2.3.0-Darwin-x86_64.tar.gz",
      "d58bc7d6b8158d638720d8c8fdb17eb58527dfead6a29a5b60f48a35ee4a65a6"};
  PinnedArtifact lima_arm64{
      "https://github.com/lima-vm/lima/releases/download/v2.3.0/lima-2.3.0-Darwin-arm64.tar.gz",
      "b7af444bd8f91d3c307477e562f2cf3bd7595d62b9429185e4fa841563578cfc"};

  // The guest: Ubuntu 24.04 minimal cloud images of release 20261105, verified by
  // Lima itself against these digests.
  // PLACEHOLDER: the published digests of this release must be filled in here
  // before a VM can be provisioned; until then Lima refuses the image.
  PinnedArtifact ubuntu_arm64{
      "https://cloud-images.ubuntu.com/minimal/releases/noble/release-20261105/"
      "ubuntu-24.04-minimal-cloudimg-arm64.img",
      std::string(kUnpinnedDigest)};
  PinnedArtifact ubuntu_amd64{
      "https://cloud-images.ubuntu.com/minimal/releases/noble/release-20261105/"
      "ubuntu-24.04-minimal-cloudimg-amd64.img",
      std::string(kUnpinnedDigest)};

  // The Docker-in-Docker base of the nested engine image (an image digest, so no
  // URL). The install script carries its own copy; a test keeps the two equal.
  // PLACEHOLDER: the digest of the pinned docker:dind image must be filled in here
  // and in install/install.sh before the nested engine can be built.
  std::string docker_dind_sha256{kUnpinnedDigest};

  // The HTTPS edge: the Caddy 2.11.9 release archive for this build's platform, under
  // the name it is kept in the data directory, and the ACME directory its
  // certificates come from. Only the macOS x86-64 archive is pinned; a build for
  // another platform refuses the download until its digest is filled in.
  std::string caddy_archive_name = caddy_archive_name_for_build();
  PinnedArtifact caddy = caddy_artifact_for_build();
  std::string acme_directory = "https://acme-v02.api.letsencrypt.org/directory";
};

// True when `digest` is a real pin, not kUnpinnedDigest.
inline bool is_pinned(std::string_view digest) { return digest != kUnpinnedDigest; }

}  // namespace cv
