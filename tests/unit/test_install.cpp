// Installing the service: the store's ownership and modes (a group shared by
// the service and root's tools, setgid folders that pass it on, programs
// that stay root's) and the systemd unit for a store path with blanks.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/uServiceSetup.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class InstallTest : public test::StoreTest {};

// After the store is prepared, whatever root's tools make in it (umask 007)
// belongs to the service's group and can be written by it: folders keep the
// setgid bit all the way down.
TEST_F(InstallTest, StoreModesAndFilesMadeByRootStayUsableByTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (ownership changes)";
  const struct passwd* user = getpwnam("nobody");
  const struct group* group = getgrnam("nogroup");
  if (!user || !group) GTEST_SKIP() << "no nobody/nogroup";
  const std::string root = store.root();
  store.put("qvservice", "program");
  ::chmod(store.path("qvservice").c_str(), 0775);
  store.put("libquorvex.so.5", "library");
  store.put("Quorvex.ini", "DefaultDomain=d.test\r\n");
  ::chmod(store.path("Quorvex.ini").c_str(), 0640);
  store.put("Domains/d.test/Users/u/User.ini", "Password=x\r\n");
  ::chmod(store.path("Domains/d.test/Users/u/User.ini").c_str(), 0600);
  store.put("Domains/d.test/Users/u/Mail/Inbox/m1", "Subject: x\r\n\r\n");
  ::chmod(store.path("Domains/d.test/Users/u/Mail/Inbox/m1").c_str(), 0740);  // unread
  ::chmod(store.path("Domains/d.test").c_str(), 0750);

  ASSERT_TRUE(service::PrepareStoreModes(root, "nobody", "nogroup"));

  struct stat st = Stat(root);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, group->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  st = Stat(store.path("qvservice"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // not writable by the group
  EXPECT_EQ(Stat(store.path("libquorvex.so.5")).st_uid, 0u);
  for (const char* dir : {"Domains", "Domains/d.test", "Domains/d.test/Users/u/Mail/Inbox"}) {
    st = Stat(store.path(dir));
    EXPECT_EQ(st.st_uid, user->pw_uid) << dir;
    EXPECT_EQ(st.st_gid, group->gr_gid) << dir;
    EXPECT_EQ(st.st_mode & 07777, 02770u) << dir;
  }
  for (const char* file : {"Quorvex.ini", "Domains/d.test/Users/u/User.ini"}) {
    st = Stat(store.path(file));
    EXPECT_EQ(st.st_uid, user->pw_uid) << file;
    EXPECT_EQ(st.st_gid, group->gr_gid) << file;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
  }
  EXPECT_EQ(Stat(store.path("Domains/d.test/Users/u/Mail/Inbox/m1")).st_mode & 07777, 0760u);  // still unread

  // Root's tool makes a new domain: every folder down the path and the file
  // in it belong to the group, group-writable.
  const mode_t old = ::umask(007);
  ASSERT_TRUE(store::ForceDirectories(store.path("Domains/new.test/Users/admin/Mail/Inbox")));
  TSettingsFile ini;
  ini.SetString("Password", "x");
  ASSERT_TRUE(ini.Save(store.path("Domains/new.test/Users/admin/User.ini")));
  ::umask(old);
  for (const char* dir : {"Domains/new.test", "Domains/new.test/Users", "Domains/new.test/Users/admin/Mail/Inbox"}) {
    st = Stat(store.path(dir));
    EXPECT_EQ(st.st_gid, group->gr_gid) << dir;
    EXPECT_EQ(st.st_mode & 07777, 02770u) << dir;
  }
  st = Stat(store.path("Domains/new.test/Users/admin/User.ini"));
  EXPECT_EQ(st.st_gid, group->gr_gid);
  EXPECT_EQ(st.st_mode & 0070, 0060u);
}

// A store path with a blank (and a '%') gives a unit that systemd reads as
// meant: ExecStart and ReadWritePaths quoted, WorkingDirectory plain (it
// takes the rest of the line and does not remove quotes).
TEST_F(InstallTest, UnitForAStorePathWithBlanks) {
  const std::string root = store.root() + "/mail store %1";
  fs::create_directories(root);
  const std::string program = root + "/qvservice";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  const std::string unit = service::UnitText(program, root, "quorvex");
  const std::string escaped = store.root() + "/mail store %%1";
  EXPECT_NE(unit.find("\nExecStart=\"" + escaped + "/qvservice\" --service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=" + escaped + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nReadWritePaths=\"" + escaped + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nLimitNOFILE=65536\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUMask=0007\n"), std::string::npos) << unit;
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  const std::string file = store.root() + "/QuorvexService.service";
  std::ofstream(file) << unit;
  const std::string cmd = "systemd-analyze verify '" + file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("not absolute"), std::string::npos) << out;
  EXPECT_EQ(out.find("bad unit"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv
