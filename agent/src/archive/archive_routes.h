// The routes of volume archives: backups, restores and repository deployment.
// Every one changes a project and so runs under its operation key (the server
// queues it by the path's project id).
#pragma once

#include <vector>

#include "route.h"

namespace cv::agent {

class VolumeArchives;
class GitDeployer;

// POST "/projects/{id}/backups", POST "/projects/{id}/backups/{backupId}/restore",
// DELETE "/projects/{id}/backups/{backupId}" and POST "/projects/{id}/git-deploy".
// Both objects must outlive the routes.
std::vector<AgentRoute> archive_routes(VolumeArchives& archives, GitDeployer& git);

}  // namespace cv::agent
