// The agent source archive the service carries: its layout, its fixed owners,
// times and modes, and that assembling it twice from the same sources gives the
// same bytes whatever the files' own times, modes, owners and argument order.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/src/config.h"
#include "common/crypto.h"
#include "common/spawn.h"
#include "runtime/agent_archive.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string and no error, which is why callers check the
// archives they read for emptiness before comparing them.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ids and the time start at -1, a value that none of the checks on them accepts.
struct Member {
  std::string name;
  bool dir = false;
  int64_t uid = -1, gid = -1;
  std::string uname, gname;
  int64_t mtime = -1;
  unsigned perm = 0;
  std::string data;
};

// Members come back in archive order, which the layout checks rely on. The loop stops at the first
// status other than ARCHIVE_OK, and the normal end of the archive is one such status.
std::vector<Member> read_members(std::string_view bytes) {
  std::vector<Member> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname(e);
    m.dir = archive_entry_filetype(e) == AE_IFDIR;
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    // libarchive returns null when an entry has no user or group name, and a std::string must not
    // be built from null.
    m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    m.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    m.mtime = archive_entry_mtime(e);
    m.perm = archive_entry_perm(e);
    // Data is read in pieces of at most 8192 bytes until a read returns zero or a negative value,
    // so a directory leaves data empty.
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  // This also releases the entry that e points to; the members stay valid because they hold their
  // own copies.
  archive_read_free(a);
  return out;
}

// The result points into the given vector, so it is valid only while that vector lives unchanged.
// Names must match in full, and directories are stored with their trailing slash.
const Member* find(const std::vector<Member>& ms, const std::string& name) {
  for (const auto& m : ms)
    if (m.name == name) return &m;
  return nullptr;
}

// The tool takes the archive to write, then the C++ file to write, then one "member=source"
// argument per file.
Result<CommandOutput> make_archive(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv = {CORVANTIS_BINARY_DIR "/corvantis_make_archive"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = StdioSpec::pipe();
  o.err = StdioSpec::pipe();
  return run_command(o, {}, std::chrono::milliseconds(30'000));
}

TEST(AgentArchive, EmbeddedArchiveIsTheBuiltOne) {
  std::string built = read_file(CORVANTIS_BINARY_DIR "/generated/agent-source.tar.gz");
  ASSERT_FALSE(built.empty());
  // Comparing digests keeps a failure message short where the raw archives would flood the log.
  EXPECT_EQ(sha256_hex(embedded_agent_archive()), sha256_hex(built));
  // A gzip stream whose header carries no time and no file name.
  ASSERT_GT(built.size(), 10u);
  // The two magic bytes come first, byte 3 holds the flags and bytes 4 to 7 the time, so the size
  // check above keeps these reads in bounds.
  EXPECT_EQ(static_cast<unsigned char>(built[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(built[1]), 0x8b);
  EXPECT_EQ(built[3] & 0x08, 0) << "FNAME set";
  EXPECT_EQ(built.substr(4, 4), std::string(4, '\0'));
}

TEST(AgentArchive, LayoutOwnersTimesAndModesAreFixed) {
  auto members = read_members(embedded_agent_archive());
  ASSERT_FALSE(members.empty());
  std::vector<std::string> names;
  for (const auto& m : members) {
    names.push_back(m.name);
    EXPECT_EQ(m.uid, 0) << m.name;
    EXPECT_EQ(m.gid, 0) << m.name;
    EXPECT_EQ(m.uname, "root") << m.name;
    EXPECT_EQ(m.gname, "root") << m.name;
    EXPECT_EQ(m.mtime, 946684800) << m.name;
    EXPECT_EQ(m.perm, m.dir ? 0755u : 0644u) << m.name;
    EXPECT_EQ(m.name.find(".."), std::string::npos) << m.name;
    EXPECT_NE(m.name[0], '/');
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    bool known = m.name.rfind("apps/", 0) == 0 || m.name.rfind("packages/", 0) == 0;
    EXPECT_TRUE(known) << m.name;
    // Every parent directory comes before its members.
    auto slash = m.name.find_last_of('/', m.dir ? m.name.size() - 2 : std::string::npos);
    // For a directory the search starts before its trailing slash. With "apps/agent/", 11
    // characters long, it starts at index 9, finds the slash at 4 and gives the parent "apps/".
    // For "apps/" it finds none, so a top directory needs no parent.
    if (slash != std::string::npos) {
      std::string parent = m.name.substr(0, slash + 1);
      // The range stops one short of the end because the member's own name was just added; the
      // parent must be among the earlier ones.
      EXPECT_TRUE(std::find(names.begin(), names.end() - 1, parent) != names.end() - 1) << m.name;
    }
  }
  // Plain byte order puts a directory before its contents, since a prefix sorts before any longer
  // name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A set drops repeats, so equal sizes mean that no member name occurs twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  // Pairs a member with the file it must be copied from; the two paths differ because the archive
  // has its own directory layout.
  struct Expect {
    std::string member;
    std::string source;  // relative to the source tree
  };
  for (const auto& e : std::vector<Expect>{
           {"apps/local/install/agent.Dockerfile", "agent/agent.Dockerfile"},
           {"apps/agent/CMakeLists.txt", "agent/archive/CMakeLists.txt"},
           {"apps/agent/src/main.cpp", "agent/src/main.cpp"},
           {"apps/agent/src/server.cpp", "agent/src/server.cpp"},
           {"apps/agent/src/presets.cpp", "agent/src/presets.cpp"},
           {"packages/shared/src/common/agent_contract.h", "common/agent_contract.h"},
           {"packages/shared/src/common/http_server.cpp", "common/http_server.cpp"}}) {
    const Member* m = find(members, e.member);
    ASSERT_NE(m, nullptr) << e.member;
    EXPECT_EQ(m->data, read_file(fs::path(CORVANTIS_SOURCE_DIR) / e.source)) << e.member;
  }
  // The bridge is optional: the member must be there exactly when its source file is in the tree.
  bool bridge_source = fs::exists(fs::path(CORVANTIS_SOURCE_DIR) / "agent/udp_bridge.py");
  EXPECT_EQ(find(members, "apps/local/install/udp_bridge") != nullptr, bridge_source);
  // Nothing of the service itself travels into the VM.
  for (const auto& n : names) EXPECT_EQ(n.find("tools/"), std::string::npos) << n;
}

TEST(AgentArchive, SameSourcesGiveTheSameBytes) {
  fs::path dir = fs::temp_directory_path() / ("agent-archive-" + random_hex_token().substr(0, 12));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  struct File {
    std::string member, text;
  };
  std::vector<File> files = {{"apps/agent/src/main.cpp", "int main() {}\n"},
                             {"apps/agent/src/engine/x.h", "#pragma once\n"},
                             {"apps/local/install/agent.Dockerfile", "FROM scratch\n"},
                             {"packages/shared/src/common/result.h", "// r\n"}};
  std::vector<std::string> args_a, args_b;
  int i = 0;
  for (const auto& f : files) {
    fs::path pa = dir / "a" / std::to_string(i), pb = dir / "b" / std::to_string(i);
    // The temporary stream closes the file at the end of the statement. Both copies must be
    // written before the times are changed below, since a later write would set a new time.
    std::ofstream(pa) << f.text;
    std::ofstream(pb) << f.text;
    // Different times, modes and owners on the two copies.
    fs::last_write_time(pb, fs::file_time_type::clock::now() - std::chrono::hours(24 * (i + 3)));
    // This amounts to mode 0741, unlike the 0644 that the archive must record for files.
    fs::permissions(pb, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    // Giving a file to another user normally needs root on Linux, so the test has to run with that
    // privilege.
    ASSERT_EQ(::chown(pb.c_str(), 65534, 65534), 0);
    args_a.push_back(f.member + "=" + pa.string());
    args_b.insert(args_b.begin(), f.member + "=" + pb.string());  // reverse order
    ++i;
  }
  // Builds one archive from the given entries and returns its bytes. The checks inside are EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value; a failed build shows
  // up as an empty string instead.
  auto build = [&](const std::string& tag, std::vector<std::string> entries) {
    std::vector<std::string> args = {(dir / (tag + ".tar.gz")).string(), (dir / (tag + ".cpp")).string()};
    args.insert(args.end(), entries.begin(), entries.end());
    auto out = make_archive(args);
    EXPECT_TRUE(out.ok());
    if (out.ok()) {
      EXPECT_EQ(out->status, 0) << out->err;
    }
    return read_file(dir / (tag + ".tar.gz"));
  };
  std::string first = build("one", args_a);
  std::string second = build("two", args_b);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(sha256_hex(first), sha256_hex(second));
  // The two runs write to different file names, so the generated source must not contain its own
  // path or that of the archive.
  EXPECT_EQ(read_file(dir / "one.cpp"), read_file(dir / "two.cpp"));
  auto members = read_members(first);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  // Four files go in and fourteen members come out: the tool adds the ten parent directories
  // itself. "engine/x.h" precedes "main.cpp" because whole paths are sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"apps/", "apps/agent/", "apps/agent/src/", "apps/agent/src/engine/",
                                             "apps/agent/src/engine/x.h", "apps/agent/src/main.cpp", "apps/local/",
                                             "apps/local/install/", "apps/local/install/agent.Dockerfile",
                                             "packages/", "packages/shared/", "packages/shared/src/",
                                             "packages/shared/src/common/", "packages/shared/src/common/result.h"}));

  // A changed byte changes the digest.
  std::ofstream(dir / "a" / "0") << "int main() { return 0; }\n";
  // File "0" in directory a is the source of main.cpp, the first entry, so args_a can be used
  // again with the new text.
  EXPECT_NE(sha256_hex(build("three", args_a)), sha256_hex(first));
  // A missing source fails the build step instead of leaving the member out.
  auto missing = make_archive({(dir / "x.tar.gz").string(), (dir / "x.cpp").string(),
                               "apps/agent/src/gone.cpp=" + (dir / "nope").string()});
  // ok() only says that the tool was run; its refusal is in the exit status.
  ASSERT_TRUE(missing.ok());
  EXPECT_NE(missing->status, 0);
  fs::remove_all(dir);
}

// The image recipe as the install script builds it: a pinned Debian 12 base that a
// test may replace, a build stage with the compiler and -dev packages, and a run
// stage with the tools the agent runs and production mode on.
TEST(AgentArchive, ImageRecipeIsPinnedAndSwitchesProductionModeOn) {
  std::string recipe = read_file(fs::path(CORVANTIS_SOURCE_DIR) / "agent/agent.Dockerfile");
  const std::string pinned =
      "ARG BASE_IMAGE=debian:bookworm-slim@sha256:abd67ffcfa541b485a3dff59865ab629aa048a6c613e639d36e7456b0b229241\n";
  EXPECT_EQ(recipe.find(pinned) != std::string::npos, true);
  EXPECT_NE(recipe.find("FROM ${BASE_IMAGE} AS build\n"), std::string::npos);
  for (const char* pkg : {" g++", " cmake", " libboost1.81-dev", " libboost-url1.81-dev", " libsodium-dev",
                          " libssl-dev", " nlohmann-json3-dev", " libarchive-dev", " zlib1g-dev"})
    EXPECT_NE(recipe.find(pkg), std::string::npos) << pkg;
  // The search text has a line feed right after the base image, so "AS build" does not match and
  // the cut starts at the run stage. Without such a line substr would throw and fail the test.
  auto run_stage = recipe.substr(recipe.rfind("FROM ${BASE_IMAGE}\n"));
  for (const char* pkg : {" git", " iptables", " iproute2", " xfsprogs", " coreutils", " libboost-url1.81.0",
                          " libsodium23", " libssl3", " libarchive13"})
    EXPECT_NE(run_stage.find(pkg), std::string::npos) << pkg;
  // This looks for "-dev" anywhere in the run stage, so even a comment or path there with that
  // text fails the test.
  EXPECT_EQ(run_stage.find("-dev"), std::string::npos);
  EXPECT_NE(run_stage.find("COPY . /app\n"), std::string::npos);
  EXPECT_NE(run_stage.find("AGENT_HOST=0.0.0.0"), std::string::npos);
  // Name and value come from the agent's own constants, so renaming either without changing the
  // recipe fails here.
  EXPECT_NE(run_stage.find(std::string(agent::kProductionVariable) + "=" + agent::kProductionValue),
            std::string::npos);
  EXPECT_NE(run_stage.find("CMD [\"/usr/local/bin/corvantis-agent\"]"), std::string::npos);
}

}  // namespace
}  // namespace cv
