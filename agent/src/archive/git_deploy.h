// Deployment of a GitHub repository branch into a project's volume: a depth-1
// clone into a private temporary directory, the regular files of the checkout
// (never following a symbolic link) packed into a tar archive, and that archive
// installed over the volume's content as one transaction, which also removes the
// files a previous deployment placed that the branch no longer has.
//
// The repository token never appears on a command line: it reaches git through
// git's configuration environment, and every error text has it (and its base64
// forms) replaced by "***" before it is shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/limits.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv::agent {

class VolumeArchives;

inline constexpr char kGitHubHost[] = "github.com";
inline constexpr char kOnlyGitHub[] =
    "Only HTTPS repositories on github.com are supported (https://github.com/owner/repository).";
inline constexpr char kInvalidBranch[] = "Invalid branch name.";
inline constexpr char kCloneFailed[] = "git clone failed — check the repo URL and branch. ";
inline constexpr char kReservedFiles[] = "Repository contains reserved Corvantis control files.";
inline constexpr char kNoRepoFiles[] = "The repo has no files on that branch.";
inline constexpr char kRepoTooLarge[] = "Repo too large (200 MB max).";
// The largest sum of file sizes a deployment may carry.
inline constexpr uint64_t kMaxRepoBytes = uint64_t{200} << 20;
// The part of git's error output an error text keeps.
inline constexpr size_t kCloneDetailChars = 150;

// The body of POST "/projects/{id}/git-deploy".
struct GitDeployRequest {
  std::string repoUrl;
  std::string branch;
  std::string volumePath;
  std::optional<std::string> token;
};

// Reads the body; failures carry no status (the caller answers 500 with the
// message, which names the member and never its value).
Result<GitDeployRequest> parse_git_deploy_request(const Json& body);
// "https://github.com/" + owner + "/" + repository, optionally ending in ".git";
// otherwise kOnlyGitHub with status 400.
Status check_repository_url(std::string_view url);
// 1–100 characters of letters, digits, "_", ".", "/" and "-"; otherwise
// kInvalidBranch with status 400.
Status check_branch(std::string_view branch);
// `text` with every occurrence of the token, of base64(token) and of the basic
// credential base64("x-access-token:" + token) replaced by "***".
std::string redact_token(std::string text, std::string_view token);

struct GitDeployOptions {
  std::string gitProgram = "/usr/bin/git";
  std::chrono::milliseconds cloneLimit = limits().git_clone;
  // Where the clone comes from for a checked URL. Tests point it at a local bare
  // repository; unset, the URL itself.
  std::function<std::string(const std::string& url)> clone_source;
};

class GitDeployer {
 public:
  GitDeployer(VolumeArchives& archives, GitDeployOptions options);
  // Deploys the branch into the project's volume; returns the number of files.
  Task<Result<int64_t>> deploy(std::string id, GitDeployRequest request);

 private:
  VolumeArchives& archives_;
  GitDeployOptions options_;
};

}  // namespace cv::agent
