/*
 * Checks how a user@host text is put together, first from given inputs and then from the process
 * environment. The user falls back from USER to USERNAME to "user", and the host from the third
 * field of the connection to the host name to "server".
 */
#include "os/ssh_destination.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

struct Case {
  const char* name;
  SshDestinationInputs in;
  std::string want;
};

TEST(SshDestination, PicksUserAndHostInOrder) {
  // Set and usable are different things: an empty USER wins and gives "@box", while "a\xff", which
  // is not valid UTF-8, is passed over for USERNAME.
  const std::vector<Case> cases = {
      {"server address of the connection", {"alice", "bob", "10.0.0.9 51234 10.0.0.5 22", "box"},
       "alice@10.0.0.5"},
      {"USERNAME when USER is unset", {std::nullopt, "bob", "1.2.3.4 5 10.0.0.5 22", "box"},
       "bob@10.0.0.5"},
      {"USERNAME when USER is not text", {std::string("a\xff"), "bob", std::nullopt, "box"}, "bob@box"},
      {"empty USER is still set", {"", "bob", std::nullopt, "box"}, "@box"},
      {"neither user variable", {std::nullopt, std::nullopt, std::nullopt, "box"}, "user@box"},
      {"short connection falls back to the host name", {"alice", std::nullopt, "1.2.3.4 5", "box"},
       "alice@box"},
      {"tabs and runs of spaces separate fields", {"alice", std::nullopt, "fe80::1\t 5  fe80::2 22", "box"},
       "alice@fe80::2"},
      {"no host name at all", {"alice", std::nullopt, std::nullopt, std::nullopt}, "alice@server"},
      {"empty connection", {"alice", std::nullopt, "", "box"}, "alice@box"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh_destination_from(c.in), c.want) << c.name;
  }
}

TEST(SshDestination, ReadsTheEnvironment) {
  setenv("USER", "carol", 1);
  setenv("SSH_CONNECTION", "192.0.2.1 40000 192.0.2.7 22", 1);
  EXPECT_EQ(ssh_destination(), "carol@192.0.2.7");
  unsetenv("SSH_CONNECTION");
  // Without a connection the host depends on the machine, so the checks cover just the prefix and
  // a non-empty rest.
  std::string d = ssh_destination();
  EXPECT_EQ(d.rfind("carol@", 0), 0u) << d;
  EXPECT_GT(d.size(), std::string("carol@").size());
}

}  // namespace
}  // namespace cv
