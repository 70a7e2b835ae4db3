/*
 * Splits a configured command line into arguments and runs the program through posix_spawnp, with
 * no shell and its standard streams on /dev/null, then waits until it ends. RunAndWait takes the
 * vector that SplitCommandLine returns.
 */
#include "store/uProcess.h"
#include "store/ucLog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qv {

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes, a doubled quote gives one quote and keeps the quoted part open: a "b""c"
        // d gives a, b"c and d.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
      continue;
    }
    // A blank ends an argument only outside quotes, so quotes may sit mid-word: ab"c d"e gives the
    // single argument abc de.
    if (c == ' ' || c == '\t') {
      if (inArg) out.push_back(std::move(cur));
      cur.clear();
      inArg = false;
      continue;
    }
    // An opening quote starts an argument by itself, so "" alone yields one empty argument.
    inArg = true;
    if (c == '"')
      quoted = true;
    else
      cur += c;
  }
  if (inArg) out.push_back(std::move(cur));
  return out;
}

bool RunAndWait(const std::vector<std::string>& argv, int* exitCode) {
  if (argv.empty() || argv[0].empty()) return false;
  TLogBatch::WriteHeld();  // the program may take long: what was logged shows now
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors from 3 up are closed in the child, so it inherits only the three /dev/null
  // streams.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;  // posix_spawnp reports a program that cannot be executed
  int status = 0;
  // A wait interrupted by a signal is retried; any other wait failure returns false even though
  // the program was started.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child that did not exit normally, for example one killed by a signal, reports -1.
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

}  // namespace qv
