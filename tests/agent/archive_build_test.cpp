// The agent builds on its own from the embedded source archive, as its image's
// build stage does: extract, configure with the archive's CMake file, build, run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/spawn.h"
#include "runtime/agent_archive.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// Both streams are piped, so a caller finds the child's output in the result and can print it when
// a check fails. The three tool runs leave env unset; the agent run passes its own list of two
// variables.
Result<CommandOutput> run(std::vector<std::string> argv, std::chrono::milliseconds limit,
                          std::optional<std::vector<std::string>> env = std::nullopt) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.out = StdioSpec::pipe();
  o.err = StdioSpec::pipe();
  return run_command(o, {}, limit);
}

TEST(AgentArchiveBuild, BuildsStandaloneFromTheEmbeddedSources) {
  // The random suffix gives each run its own directory, so two runs at once do not mix their
  // files.
  fs::path dir = fs::temp_directory_path() / ("agent-build-" + random_hex_token().substr(0, 12));
  fs::create_directories(dir / "src");
  {
    // The inner block closes the stream before tar opens the file; without it the last buffered
    // bytes might still be missing on disk.
    std::ofstream out(dir / "context.tar.gz", std::ios::binary);
    auto bytes = embedded_agent_archive();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto untar = run({"tar", "-xzf", (dir / "context.tar.gz").string(), "-C", (dir / "src").string()},
                   std::chrono::milliseconds(30'000));
  ASSERT_TRUE(untar.ok());
  ASSERT_EQ(untar->status, 0) << untar->err;

  auto configure = run({"cmake", "-S", (dir / "src/apps/agent").string(), "-B", (dir / "build").string(),
                        "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"},
                       std::chrono::milliseconds(120'000));
  ASSERT_TRUE(configure.ok());
  ASSERT_EQ(configure->status, 0) << configure->out << configure->err;
  auto build = run({"ninja", "-C", (dir / "build").string(), "-j8"}, std::chrono::milliseconds(580'000));
  ASSERT_TRUE(build.ok()) << build.error().message();
  // Only the tail of a long log is printed: 10000 characters of output start at offset 4000, while
  // 6000 or fewer are shown whole.
  ASSERT_EQ(build->status, 0) << build->out.substr(build->out.size() > 6000 ? build->out.size() - 6000 : 0);

  // In production mode the agent refuses this credential and exits, so the run ends by itself well
  // inside the ten seconds.
  auto started = run({(dir / "build/corvantis-agent").string()}, std::chrono::milliseconds(10'000),
                     std::vector<std::string>{"AGENT_ENV=production", "AGENT_TOKEN=password"});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->status, 1);
  EXPECT_EQ(started->err,
            "AGENT_TOKEN is weak \u2014 set a strong random value (e.g. `openssl rand -hex 32`).\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cv
