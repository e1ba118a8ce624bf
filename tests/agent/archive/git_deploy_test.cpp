// Repository deployment: the URL, branch and redaction rules on their own, and
// deployments from local bare repositories (the clone source injected through the
// deployer's options) into real project volumes.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/archive/archive_harness.h"
#include "agent/src/archive/git_deploy.h"
#include "common/spawn.h"

namespace cv::agent::testing {
namespace {

// Accepted URLs have one shape: https, the exact host github.com, then an owner and a repository
// name and nothing more. The refused cases each break one part of it: scheme, host, user info,
// number of path segments, a ".." owner or a query.
TEST(GitDeployRules, RepositoryUrls) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The host github.com.evil.example starts with the accepted host's text, so a prefix comparison
  // that left out the following slash would let it through.
  const std::vector<Case> cases = {
      {"https://github.com/owner/repo", true},
      {"https://github.com/o-w.n_er/re.po-1", true},
      {"https://github.com/owner/repo.git", true},
      {"http://github.com/owner/repo", false},
      {"https://gitlab.com/owner/repo", false},
      {"https://github.com.evil.example/owner/repo", false},
      {"https://github.com/owner", false},
      {"https://github.com/owner/repo/tree/main", false},
      {"https://github.com/../repo", false},
      {"https://github.com/owner/repo?x=1", false},
      {"https://github.com/-owner/-repo", true},  // names only; the URL goes after "--"
      {"https://user@github.com/owner/repo", false},
      {"file:///tmp/repo", false},
  };
  for (const auto& c : cases) {
    Status checked = check_repository_url(c.url);
    EXPECT_EQ(checked.ok(), c.ok) << c.url;
    // error() is read only for a refused URL. The refusals share one message and code, so the
    // table cannot show which rule refused an entry.
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message(), kOnlyGitHub);
      EXPECT_EQ(checked.error().code(), 400);
    }
  }
}

TEST(GitDeployRules, BranchesAndRedaction) {
  // The length limit is pinned from both sides: 100 characters pass here, and 101 fail in the list
  // below.
  for (const std::string& ok : std::vector<std::string>{"main", "feature/x-1.2_b", std::string(100, 'b')}) EXPECT_TRUE(check_branch(ok).ok()) << ok;
  for (const std::string& bad : std::vector<std::string>{"", std::string(101, 'b'), "a b", "a;b", "ma\nin", "br~1", "x:y"}) {
    Status checked = check_branch(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.error().message(), kInvalidBranch);
  }
  const std::string token = "ghp_secretToken123";
  // "x-access-token:" is 15 bytes, a multiple of three, so it encodes to 20 characters without
  // padding and the encoded token follows unchanged. The encoding after "c" is therefore also the
  // tail of the one after "b". Replacing the shorter form first would leave those 20 characters in
  // front of the "***", and the expected text would not match.
  std::string text = "a " + token + " b " + base64_encode("x-access-token:" + token) + " c " + base64_encode(token);
  EXPECT_EQ(redact_token(text, token), "a *** b *** c ***");
  // An empty token must leave the text as it is; an empty search string matches at every position.
  EXPECT_EQ(redact_token("nothing", ""), "nothing");
}

TEST(GitDeployRules, RequestValidationCarriesNoStatus) {
  // Each body is well-formed JSON, so value() below succeeds and the failure comes from the
  // validator: a missing repoUrl, an empty branch, a relative volumePath, a numeric token, and an
  // array in place of an object.
  const std::vector<std::string> bodies = {
      R"({"branch": "main", "volumePath": "/x"})",
      R"({"repoUrl": "https://github.com/o/r", "branch": "", "volumePath": "/x"})",
      R"({"repoUrl": "https://github.com/o/r", "branch": "main", "volumePath": "x"})",
      R"({"repoUrl": "https://github.com/o/r", "branch": "main", "volumePath": "/x", "token": 5})",
      R"([])",
  };
  for (const auto& b : bodies) {
    auto parsed = parse_git_deploy_request(parse_json_strict(b).value());
    ASSERT_FALSE(parsed.ok()) << b;
    // No HTTP status: the reply is 500 with the validator's message.
    EXPECT_TRUE(parsed.error().code() < 400 || parsed.error().code() > 599) << b;
  }
}

// Runs a shell script on the host; fails the test when it fails.
std::string sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-ec", script};
  auto out = run_command(o);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the test is marked as failed
  // and carries on. The caller gets whatever the script printed, or an empty string if it could
  // not be run.
  EXPECT_TRUE(out.ok() && out->status == 0) << script << "\n" << (out.ok() ? out->err : out.error().joined());
  return out.ok() ? out->out : std::string();
}

class GitDeployTest : public ArchiveEngineTest {
 protected:
  void SetUp() override {
    ArchiveEngineTest::SetUp();
    // A new directory for each test keeps the fixed names repo.git and work from colliding.
    dir_ = fx_->root() + "/git-" + uuid_v4();
    // A bare repository with four branches, committed from a scratch work tree.
    sh("mkdir -p " + dir_ + " && cd " + dir_ +
       " && git init -q --bare repo.git && git init -q -b main work && cd work"
       " && git config user.email t@example.invalid && git config user.name t"
       " && mkdir css && echo '<h1>one</h1>' > index.html && echo 'body{}' > css/site.css"
       " && ln -s /etc/passwd leak && ln -s index.html inside-link && ln -s /etc etc-dir"
       " && git add -A && git commit -qm one && git push -q ../repo.git main"
       " && git checkout -q -b v2 && git rm -rq css leak etc-dir && echo '<h1>two</h1>' > index.html"
       " && echo new > new.txt && git add -A && git commit -qm two && git push -q ../repo.git v2"
       " && git checkout -q --orphan empty && git rm -rqf . && git commit -q --allow-empty -m empty"
       " && git push -q ../repo.git empty"
       " && git checkout -q main && git checkout -q -b reserved && echo '[]' > .corvantis-source.json"
       " && git add -A && git commit -qm reserved && git push -q ../repo.git reserved");
    GitDeployOptions o;
    // The requested URL is ignored here, so requests can carry a valid GitHub address while git
    // clones the local repository.
    o.clone_source = [this](const std::string&) { return "file://" + dir_ + "/repo.git"; };
    git_ = std::make_unique<GitDeployer>(*archives_, o);
  }

  GitDeployRequest request(const std::string& branch, std::optional<std::string> token = std::nullopt) {
    return GitDeployRequest{"https://github.com/example/site", branch, "/data", std::move(token)};
  }

  std::string dir_;
  std::unique_ptr<GitDeployer> git_;
};

TEST_F(GitDeployTest, FirstAndSecondDeployment) {
  const std::string id = make_project(/*running=*/true);
  // The upload exists before the first deployment and belongs to neither branch, so it must
  // survive both.
  in_volume(id, "mkdir -p /vol/uploads && echo mine > /vol/uploads/user.txt");

  auto first = run(git_->deploy(id, request("main")));
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ(*first, 2);  // index.html and css/site.css; the links are not files
  EXPECT_EQ(in_volume(id, "cd /vol && find . -mindepth 1 | sort"),
            "./.corvantis-source.json\n./css\n./css/site.css\n./index.html\n./uploads\n./uploads/user.txt\n");
  // The list names just the two deployed files, sorted, and neither itself nor the upload.
  EXPECT_EQ(in_volume(id, "cat /vol/.corvantis-source.json"), R"(["css/site.css","index.html"])");
  auto state = run(containers_->get_state(id));
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->running);

  auto second = run(git_->deploy(id, request("v2")));
  ASSERT_TRUE(second.ok()) << second.error().joined();
  // v2 drops css and two of the links but keeps inside-link, which again does not count:
  // index.html and new.txt make two.
  EXPECT_EQ(*second, 2);
  // css/site.css came from the first deployment and is gone; the site's own upload stays.
  EXPECT_EQ(in_volume(id, "cd /vol && find . -type f | sort && cat index.html"),
            "./.corvantis-source.json\n./index.html\n./new.txt\n./uploads/user.txt\n<h1>two</h1>\n");
  state = run(containers_->get_state(id));
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->running);
  expect_no_leftovers(id);
  remove_project(id);
}

TEST_F(GitDeployTest, RefusalsLeaveTheVolumeAlone) {
  const std::string id = make_project();
  in_volume(id, "echo kept > /vol/kept.txt");
  const std::string before = snapshot(id);
  struct Case {
    std::string branch;
    std::string error;
  };
  // "empty" is a real branch whose commit has no files, "reserved" carries a file under the name
  // that deployments use for their own list, and the last fails the branch name rule.
  const std::vector<Case> cases = {
      {"empty", kNoRepoFiles},
      {"reserved", kReservedFiles},
      {"bad branch!", kInvalidBranch},
  };
  for (const auto& c : cases) {
    auto deployed = run(git_->deploy(id, request(c.branch)));
    ASSERT_FALSE(deployed.ok()) << c.branch;
    EXPECT_EQ(deployed.error().message(), c.error);
    EXPECT_EQ(deployed.error().code(), 400);
    EXPECT_EQ(snapshot(id), before);
  }
  // The clone source would supply a working repository for this request too, so the refusal must
  // come from checking the URL in the request.
  GitDeployRequest offSite = request("main");
  offSite.repoUrl = "https://example.com/owner/repo";
  auto refused = run(git_->deploy(id, offSite));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kOnlyGitHub);
  expect_no_leftovers(id);
  remove_project(id);
}

TEST_F(GitDeployTest, TheTokenStaysOffTheCommandLineAndOutOfMessages) {
  const std::string id = make_project();
  const std::string token = "ghp_" + random_hex_token().substr(0, 20);
  // A git that records its arguments and environment before doing the real work.
  const std::string wrapper = dir_ + "/git-wrapper";
  {
    // The enclosing block closes the stream before the script is run. This flushes the text, and
    // Linux can refuse to execute a file that is still open for writing.
    std::ofstream w(wrapper);
    // One argument per line lets the order be checked below. Each run overwrites both records, and
    // exec hands git's exit status and error output straight to the deployer.
    w << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_ << "/argv\nenv > " << dir_ << "/env\nexec /usr/bin/git \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  GitDeployOptions o;
  o.gitProgram = wrapper;
  // The failing source names the token, so git's error output carries it.
  o.clone_source = [&](const std::string&) { return "file://" + dir_ + "/missing-" + token + ".git"; };
  GitDeployer failing(*archives_, o);
  auto deployed = run(failing.deploy(id, request("main", token)));
  ASSERT_FALSE(deployed.ok());
  const std::string& message = deployed.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(message.rfind(kCloneFailed, 0), 0u) << message;
  EXPECT_EQ(message.find(token), std::string::npos) << message;
  // Without this check, a message that dropped git's output altogether would also pass the search
  // for the token.
  EXPECT_NE(message.find("***"), std::string::npos) << message;
  EXPECT_LE(message.size(), std::string(kCloneFailed).size() + kCloneDetailChars);
  EXPECT_EQ(deployed.error().code(), 400);

  std::ifstream argv_file(dir_ + "/argv"), env_file(dir_ + "/env");
  std::stringstream argv, env;
  argv << argv_file.rdbuf();
  env << env_file.rdbuf();
  const std::string credential = base64_encode("x-access-token:" + token);
  // Only the encoded credential is looked for, because the clone source above puts the plain token
  // into the arguments itself. Had the wrapper not run, this would pass on an empty record, but
  // the next check would fail.
  EXPECT_EQ(argv.str().find(credential), std::string::npos);
  // The "--" ends git's options, so whatever follows is taken as the source and not as a switch.
  EXPECT_EQ(argv.str().rfind("clone\n--depth\n1\n--branch\nmain\n--\nfile://", 0), 0u) << argv.str();
  // Git reads this count and the numbered key and value pairs as extra configuration, which is how
  // the header reaches it without appearing among the arguments.
  EXPECT_NE(env.str().find("GIT_CONFIG_COUNT=1\n"), std::string::npos);
  EXPECT_NE(env.str().find("GIT_CONFIG_KEY_0=http.extraHeader\n"), std::string::npos);
  EXPECT_NE(env.str().find("GIT_CONFIG_VALUE_0=Authorization: Basic " + credential + "\n"), std::string::npos);
  // With this set to 0, git fails when it lacks credentials instead of waiting for someone to type
  // them.
  EXPECT_NE(env.str().find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_EQ(env.str().find("AGENT_TOKEN"), std::string::npos);
  expect_no_leftovers(id);
  remove_project(id);
}

}  // namespace
}  // namespace cv::agent::testing
