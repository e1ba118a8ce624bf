#include "os/commands.h"

#include <signal.h>

#include "common/limits.h"
#include "common/utf8.h"

namespace cv {
namespace {

constexpr size_t kFailureTextChars = 600;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string command_failure_text(std::string_view standard_error) {
  std::string text = utf8_lossy(standard_error);
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  // Count characters, not bytes: the decoded text is valid UTF-8, so every byte that
  // is not a continuation byte starts a character.
  size_t chars = 0, i = b;
  for (; i < e; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == kFailureTextChars) break;
      ++chars;
    }
  }
  return text.substr(b, i - b);
}

Status run_checked(SpawnOptions command) {
  // run_command captures the outputs left at their default; only the error output
  // becomes the message.
  command.out = StdioSpec::inherit();
  command.err = StdioSpec::inherit();
  auto out = CV_TRY(run_command(command, std::string()));
  if (out.status == 0) return ok_status();
  return Error(command_failure_text(out.err));
}

Status run_elevated(const std::string& osascript, const std::string& script) {
  SpawnOptions o;
  o.argv = {osascript, "-e", "on run argv",
            "-e", "do shell script (item 1 of argv) with administrator privileges",
            "-e", "end run", "--", script};
  o.in = StdioSpec::null();
  // A group of its own, so that an abandoned prompt takes whatever it started along.
  o.new_process_group = true;
  auto child = CV_TRY(spawn(o));
  if (!child.exits_within(limits().admin_prompt)) {
    ::kill(-child.pid(), SIGKILL);
    child.kill(SIGKILL);
    (void)child.wait_blocking();
    return Error(kAdminPromptTimedOutText);
  }
  int status = CV_TRY(child.wait_blocking());
  if (status != 0) return Error(kAdminApprovalMessage);
  return ok_status();
}

}  // namespace cv
