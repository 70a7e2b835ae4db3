// Text conversion keeps working while the process exits: a static object whose
// destructor logs (a server component, a benchmark fixture) converts after the
// main thread's thread-local objects are gone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "store/uEncoding.h"

namespace qv {
namespace {

struct TConvertsAtExit {
  ~TConvertsAtExit() {
    // "中文" both ways; a wrong result ends the child with 3.
    if (Utf8ToGbk("\xE4\xB8\xAD\xE6\x96\x87") != "\xD6\xD0\xCE\xC4") _exit(3);
    if (GbkToUtf8("\xD6\xD0\xCE\xC4") != "\xE4\xB8\xAD\xE6\x96\x87") _exit(3);
  }
};

TEST(EncodingExitTest, ConversionWorksInStaticDestructorsAtExit) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static TConvertsAtExit late;
    (void)Utf8ToGbk("\xE4\xB8\xAD");  // this thread's converters exist now
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv
