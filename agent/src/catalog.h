// The local API over the template table: which templates this machine can run, the
// creation form of each, and resolution of a template, the user's values and the
// project's public loopback port into a deployable plan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "presets.h"

namespace cv::agent {

// User-facing refusals of resolution (status 400).
inline constexpr char kTemplateUnavailable[] = "This template is unavailable on this machine.";
inline constexpr char kBadRepository[] = "Enter a GitHub HTTPS repository URL and a valid branch.";
// The host name of GitHub's web site, used by the repository check and placeholder.
inline constexpr char kGitHubHost[] = "github.com";

// True when the architecture (as uname names it) is x86-64.
bool is_x86_64(std::string_view arch);

// Whether a machine of architecture `arch` can run the template `key`: false only
// for the x86-64-only templates on another architecture.
bool compatible(std::string_view key, std::string_view arch);

// The form fields of a template on this machine: for repository templates the
// repository, branch and (private only) token fields first, then its own.
std::vector<PresetField> local_fields(const Preset& preset);

// One form field as the catalog's JSON.
Json field_json(const PresetField& field);

// GET /local/catalog: one entry per compatible template, in table order.
Json catalog_json(std::string_view arch);

// POST /local/resolve. A body that is not a resolve request fails with a
// validator message (no status, so the server answers 500); a refusal for the user
// fails with status 400. Messages never contain submitted values.
Result<Json> resolve_plan(const Json& body, std::string_view arch);

}  // namespace cv::agent
