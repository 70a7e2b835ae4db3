// Text conversion and settings reads keep working while the process exits: a
// static object whose destructor logs or reads settings (a server component, a
// benchmark fixture) does so after the main thread's thread-local objects are
// gone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "store/uEncoding.h"
#include "store/uSettings.h"
#include "store/uStore.h"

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

struct TReadsSettingsAtExit {
  std::string root;
  ~TReadsSettingsAtExit() {
    // A long path (no short-string storage): a lookup's slot used after the
    // thread's objects were destroyed would write into freed memory.
    for (int i = 0; i < 3; ++i)
      if (TSettingsFile::Load(store::Path({"Quorvex.ini"})).GetString("Key") != "value") _exit(3);
    if (!TSettingsFile::Load(store::Path({"Missing-settings-file.ini"})).GetString("Key").empty()) _exit(3);
  }
};

TEST(EncodingExitTest, SettingsAreReadInStaticDestructorsAtExit) {
  char dir[] = "/tmp/qv-exit-settings-with-a-long-enough-name-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::ofstream(std::string(dir) + "/Quorvex.ini") << "Key=value\r\n";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    store::SetRootForTesting(dir);
    static TReadsSettingsAtExit late;
    (void)TSettingsFile::Load(store::Path({"Quorvex.ini"}));  // this thread's lookup slot exists now
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::remove((std::string(dir) + "/Quorvex.ini").c_str());
  rmdir(dir);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv
