/*
 * Checks that the digest and version reported for the embedded agent archive are computed from its
 * actual bytes, and that tar can list the archive and finds the image recipe in it.
 */
#include "runtime/agent_archive_digest.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/spawn.h"
#include "runtime/agent_archive.h"

namespace cv {
namespace {

TEST(AgentArchiveDigest, VersionsTheAgentImage) {
  std::string archive(embedded_agent_archive());
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(embedded_agent_archive_digest(), sha256_raw(archive));
  EXPECT_EQ(embedded_agent_archive_digest().size(), 32u);
  // The version is the first 16 hex characters of the digest, so it covers its first 8 bytes.
  EXPECT_EQ(embedded_agent_version(), sha256_hex(archive).substr(0, 16));
}

// The install script builds the agent image from this member of the archive.
TEST(AgentArchiveDigest, ArchiveHoldsTheImageRecipeTheScriptBuilds) {
  SpawnOptions o;
  o.argv = {"tar", "-tzf", "-"};
  auto r = run_command(o, std::string(embedded_agent_archive()));
  ASSERT_TRUE(r) << r.error().joined();
  ASSERT_EQ(r->status, 0) << r->err;
  // The added leading newline lets the first entry match too, and the newlines on both sides
  // demand a whole line, not part of a longer path.
  EXPECT_NE(("\n" + r->out).find("\napps/local/install/agent.Dockerfile\n"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace cv
