/*
 * Ties the agent version to the embedded archive's bytes, so a rebuild with identical bytes keeps
 * its version.
 */
#include "runtime/agent_archive_digest.h"

#include "common/crypto.h"
#include "runtime/agent_archive.h"
#include "runtime/install_script.h"

namespace cv {

std::string embedded_agent_archive_digest() { return sha256_raw(embedded_agent_archive()); }

std::string embedded_agent_version() {
  return agent_version_from_digest(embedded_agent_archive_digest());
}

}  // namespace cv
