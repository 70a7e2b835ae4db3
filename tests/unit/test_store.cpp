// The store's file access layer: names, locking, staged writes, listings,
// trees, the unread mark, encoding and the log writer, including several
// processes working on one store at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uProcess.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/ucLog.h"
#include "support/TempStore.h"

using namespace qv;
using qv::test::StoreTest;

namespace {

std::string ChildTool() { return std::string(QV_TEST_TOOLS_DIR) + "/qv_stress_child"; }

pid_t Spawn(const std::vector<std::string>& args, int* outFd = nullptr) {
  int pipefd[2] = {-1, -1};
  if (outFd && pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (outFd) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      close(pipefd[1]);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (outFd) {
    close(pipefd[1]);
    *outFd = pipefd[0];
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(StorePathGuard, RejectsNamesThatCouldLeaveTheirFolder) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"bob", true},         {"sales-2005", true},  {"张三", true},       {"a.b", true},
      {"...", true},         {"a..b", true},        {"", false},          {".", false},
      {"..", false},         {"a/b", false},        {"../x", false},      {"a\\b", false},
      {std::string("a\0b", 3), false},              {"a\tb", false},      {"a\nb", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::IsSafePathName(c.name), c.ok) << c.name;
}

TEST_F(StoreTest, ResolveMatchesNamesWithoutRegardToCaseExactFirst) {
  store.put("Domains/Example.ORG/Users/Bob/User.ini", "x");
  EXPECT_EQ(store::Path({"domains", "example.org", "USERS", "bob", "user.INI"}),
            store.root() + "/Domains/Example.ORG/Users/Bob/User.ini");
  // Two spellings on disk: the exact one wins.
  store.put("Domains/Example.ORG/Users/bob/User.ini", "y");
  EXPECT_EQ(store::Path({"Domains", "Example.ORG", "Users", "bob"}), store.root() + "/Domains/Example.ORG/Users/bob");
  // A missing name keeps the spelling it was given.
  EXPECT_EQ(store::Path({"Domains", "Nowhere", "User.ini"}), store.root() + "/Domains/Nowhere/User.ini");
}

TEST_F(StoreTest, WholeFileWriteIsStagedAndLeavesNoTraces) {
  std::string p = store.path("a.ini");
  ASSERT_TRUE(store::WriteFile(p, "one"));
  ASSERT_TRUE(store::WriteFile(p, std::string("two\0three", 9)));
  EXPECT_EQ(store::ReadFile(p), std::string("two\0three", 9));
  EXPECT_EQ(store::ReadFileHead(p, 3), "two");
  EXPECT_EQ(ModeOf(p), store::kFileMode);
  ASSERT_TRUE(store::WriteFile(p, ""));
  EXPECT_TRUE(store::FileExists(p));
  EXPECT_EQ(store::FileSize(p), 0);
  // Nothing is left beside the file or in the staging folder.
  EXPECT_EQ(store::ListFiles(store.root()), std::vector<std::string>{"a.ini"});
  EXPECT_TRUE(store::ListFiles(store::StagingDir()).empty());
  // A missing folder fails unless the writer asks for it.
  EXPECT_FALSE(store::WriteFile(store.path("Queue/x"), "q"));
  store::WriteOptions opt;
  opt.createParents = true;
  EXPECT_TRUE(store::WriteFile(store.path("Queue/x"), "q", opt));
  // Exclusive writes never replace.
  opt.exclusive = true;
  EXPECT_FALSE(store::WriteFile(store.path("Queue/x"), "other", opt));
  EXPECT_EQ(store.get("Queue/x"), "q");
}

TEST_F(StoreTest, ReadOfMissingAndLockedFilesIsTold) {
  std::string p = store.path("Locked.ini");
  EXPECT_EQ(store::ReadFileEx(p).status, store::ReadStatus::Missing);
  store.put("Locked.ini", "Keep=1\r\n");
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store::ReadFileEx(p).status, store::ReadStatus::Locked);
  // 499 attempts 2 ms apart: about a second, not forever.
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GT(spent, std::chrono::milliseconds(800));
  EXPECT_LT(spent, std::chrono::seconds(10));
  // A read-modify-write must not take the locked file for an empty one.
  bool called = false;
  EXPECT_FALSE(store::UpdateFile(p, [&](const std::string&, bool) {
    called = true;
    return std::optional<std::string>("Mine=1\r\n");
  }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(store::AppendFile(p, "x"));
  close(fd);
  EXPECT_EQ(store.get("Locked.ini"), "Keep=1\r\n");
}

TEST_F(StoreTest, ListingsAreSortedAndSeparateFilesFromFolders) {
  store.put("d/b", "22");
  store.put("d/A", "1");
  store.put("d/c/inner", "333");
  store.put("d/Z/inner", "4444");
  EXPECT_EQ(store::ListFiles(store.path("d")), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(store::ListSubdirectories(store.path("d")), (std::vector<std::string>{"Z", "c"}));
  ASSERT_TRUE(store::SetUnread(store.path("d/b"), true));
  auto entries = store::ListFilesWithTime(store.path("d"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_TRUE(entries[1].unread);
  EXPECT_FALSE(entries[0].unread);
  EXPECT_EQ(entries[1].size, 2);
  auto m = store::MeasureTree(store.path("d"));
  EXPECT_EQ(m.files, 4);
  EXPECT_EQ(m.unreadFiles, 1);
  EXPECT_EQ(m.bytes, 1 + 2 + 3 + 4);
  EXPECT_TRUE(store::ListFiles(store.path("missing")).empty());
}

TEST_F(StoreTest, UnreadMarkIsTheOwnerExecuteBit) {
  store.put("m", "x");
  std::string p = store.path("m");
  EXPECT_FALSE(store::IsUnread(p));
  ASSERT_TRUE(store::SetUnread(p, true));
  EXPECT_TRUE(store::IsUnread(p));
  EXPECT_TRUE(ModeOf(p) & 0100);
  ASSERT_TRUE(store::SetUnread(p, false));
  EXPECT_FALSE(store::IsUnread(p));
  EXPECT_FALSE(store::SetUnread(store.path("none"), true));
}

TEST_F(StoreTest, DeleteTreeStaysInsideTheTree) {
  qv::test::TempStore outside;  // a second folder that must survive
  outside.put("precious", "keep");
  store::SetRootForTesting(store.root());
  store.put("Domains/x/Users/a/Mail/Inbox/1", "m");
  ASSERT_EQ(symlink(outside.root().c_str(), store.path("Domains/x/link").c_str()), 0);
  EXPECT_TRUE(store::DeleteTree(store.path("Domains/x")));
  EXPECT_FALSE(store.exists("Domains/x"));
  EXPECT_EQ(outside.get("precious"), "keep");
  EXPECT_FALSE(store::DeleteTree(store.path("Domains/none")));
}

TEST_F(StoreTest, FileTimeRoundTripsAndNamesNeverReplace) {
  store.put("q", "x");
  TDateTime when = 0;
  ASSERT_TRUE(EncodeDateTime(2024, 2, 29, 13, 5, 7, 0, when));
  ASSERT_TRUE(store::SetFileTime(store.path("q"), when));
  EXPECT_NEAR(store::FileTime(store.path("q")), when, 1.0 / 86400000.0 * 2);
  EXPECT_EQ(store::FileTime(store.path("none")), 0);

  store.put("dir/Inbox/a", "a");
  store.put("dir/Sent/b", "b");
  EXPECT_FALSE(store::RenameNoReplace(store.path("dir/Sent"), store.path("dir/inbox")));
  EXPECT_TRUE(store::RenameNoReplace(store.path("dir/Sent"), store.path("dir/Archive")));
  EXPECT_TRUE(store::RenameNoReplace(store.path("dir/Archive"), store.path("dir/ARCHIVE")));  // case change
  EXPECT_EQ(store.get("dir/ARCHIVE/b"), "b");
  EXPECT_FALSE(store::CreateDirectoryExclusive(store.path("dir/INBOX")));
  EXPECT_TRUE(store::CreateDirectoryExclusive(store.path("dir/New")));
  EXPECT_FALSE(store::CreateDirectoryExclusive(store.path("dir/New")));
}

TEST(StoreEncoding, GbkOnDiskUtf8InMemory) {
  EXPECT_EQ(Utf8ToGbk("中文"), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(GbkToUtf8("\xD6\xD0\xCE\xC4"), "中文");
  EXPECT_EQ(GbkToUtf8("plain"), "plain");
  // Characters outside GBK survive a write and a read (GB18030 four-byte forms).
  for (std::string s : {"😀 mail", "Ǹ", "€100", "한국어"}) EXPECT_EQ(GbkToUtf8(Utf8ToGbk(s)), s) << s;
  EXPECT_EQ(GbkToUtf8("\x80"), "€");
  EXPECT_EQ(GbkToUtf8("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(AnyToUtf8("\xD6\xD0"), "中");
  EXPECT_EQ(AnyToUtf8("中"), "中");
  EXPECT_EQ(CharsetToUtf8("\xE9t\xE9", "iso-8859-1"), "été");
  EXPECT_EQ(CharsetToUtf8("\xD6\xD0", "gb2312"), "中");
  EXPECT_EQ(CharsetToUtf8("\xD6\xD0", "no-such-charset"), "中");
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));  // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
}

TEST_F(StoreTest, LogLinesAreGbkWithTagAndCreateTheFolder) {
  TinternalLog log;
  log.Write("", "Test");
  log.Write("域: [example.org]", "此邮件是发给本域用户 bob, 开始投递到该用户");
  std::string file = log.CurrentFile();
  ASSERT_EQ(file.substr(0, store.root().size() + 5), store.root() + "/log/");
  std::string raw = store::ReadFile(file);
  std::string text = GbkToUtf8(raw);
  std::istringstream in(text);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  // "yyyy-mm-dd hh:nn:ss Test\r"
  ASSERT_EQ(l1.size(), 19u + 1 + 4 + 1);
  EXPECT_EQ(l1.substr(19), " Test\r");
  EXPECT_EQ(l1[4], '-');
  EXPECT_EQ(l1[13], ':');
  EXPECT_EQ(l2.substr(19), " 域: [example.org] 此邮件是发给本域用户 bob, 开始投递到该用户\r");
  EXPECT_NE(raw.find(Utf8ToGbk("此邮件")), std::string::npos);

  // Each line carries the local time it was written at, also a line of the
  // next second after lines of this one.
  auto stampOf = [](time_t t) { return FormatDateTime(DateTimeFromUnix(t)); };
  for (int i = 0; i < 2; ++i) {
    const time_t before = time(nullptr);
    log.Write("", "stamp");
    const time_t after = time(nullptr);
    const std::string all = GbkToUtf8(store::ReadFile(file));
    const std::string last = all.substr(all.rfind("\n", all.size() - 2) + 1, 19);
    EXPECT_TRUE(last == stampOf(before) || last == stampOf(after)) << last;
    // On to the next second.
    while (time(nullptr) == after) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  TinternalLog named("web");
  named.Write("id", "x");
  EXPECT_NE(named.CurrentFile().find("/log/web-"), std::string::npos);
  EXPECT_TRUE(store::FileExists(named.CurrentFile()));
  WriteFilterLog("", "rule");
  EXPECT_EQ(store::ListFiles(store.path("log")).size(), 3u);
}

TEST_F(StoreTest, BatchedLogLinesGoOutTogetherWhenTheBatchEndsOrHasWaited) {
  TinternalLog log;
  const auto text = [&] { return GbkToUtf8(store::ReadFile(log.CurrentFile())); };
  log.Write("", "before");
  {
    TLogBatch outer;
    log.Write("<a>", "one");
    WriteFilterLog("", "rule line");
    {
      TLogBatch inner;  // part of the outer one
      log.Write("<a>", "two");
    }
    EXPECT_EQ(text().find("one"), std::string::npos);  // held
    EXPECT_EQ(text().find("two"), std::string::npos);
  }
  std::string t = text();
  ASSERT_NE(t.find(" <a> one\r\n"), std::string::npos) << t;
  EXPECT_LT(t.find("before"), t.find(" <a> one"));
  EXPECT_EQ(t.find(" <a> one\r\n") + std::string(" <a> one\r\n").size() + 19, t.find(" <a> two\r\n"));
  EXPECT_NE(GbkToUtf8(store::ReadFile(TinternalLog("Filter").CurrentFile())).find("rule line"), std::string::npos);

  // Lines held for a while, or many of them, go out without waiting for the end.
  {
    TLogBatch batch;
    log.Write("", "slow one");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    log.Write("", "slow two");
    t = text();
    EXPECT_NE(t.find("slow one"), std::string::npos);
    EXPECT_NE(t.find("slow two"), std::string::npos);
    const std::string big(1000, 'x');
    for (int i = 0; i < 70; ++i) log.Write("", big);
    EXPECT_GE(text().size(), t.size() + 64 * 1024);

    // Running another program (a virus scanner may take minutes) writes
    // what is held first.
    log.Write("", "before the scanner");
    ASSERT_TRUE(RunAndWait({"/bin/true"}));
    EXPECT_NE(text().find("before the scanner"), std::string::npos);
  }
}

// The day's log file stays open. A file removed or replaced at its name
// (by another file or a link) takes no further line: the next one goes to a
// new file of the store's mode at the name, and a link is never followed. A
// file moved away keeps what it had and takes the lines of at most a second.
TEST_F(StoreTest, LogFollowsItsFileWhenRemovedMovedOrReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> change;
  };
  const std::string outside = store.path("outside.txt");
  store.put("outside.txt", "untouched");
  const std::vector<Case> cases = {
      {"gone", [](const std::string& f) { ASSERT_EQ(unlink(f.c_str()), 0); }},
      {"moved", [](const std::string& f) { ASSERT_EQ(rename(f.c_str(), (f + ".old").c_str()), 0); }},
      {"replaced",
       [](const std::string& f) {
         std::ofstream(f + ".new") << "other\r\n";
         ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"linked",
       [&](const std::string& f) {
         ASSERT_EQ(unlink(f.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), f.c_str()), 0);
       }},
  };
  auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinternalLog log(c.name);
    log.Write("", "before");
    files.push_back(log.CurrentFile());
    c.change(files.back());
    log.Write("", "at once");
    const std::string file = files.back();
    if (c.name == "linked") {
      EXPECT_EQ(store.get("outside.txt"), "untouched");
    } else if (c.name != "moved") {
      const std::string text = store::ReadFile(file);
      EXPECT_EQ(text.find("before"), std::string::npos);
      EXPECT_TRUE(endsWith(text, " at once\r\n")) << text;
      if (c.name == "replaced") {
        EXPECT_EQ(text.substr(0, 7), "other\r\n");
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    TinternalLog(cases[i].name).Write("", "after");
    const std::string& file = files[i];
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    if (cases[i].name == "linked") {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(store.get("outside.txt"), "untouched");
      continue;
    }
    ASSERT_TRUE(S_ISREG(st.st_mode));
    if (cases[i].name != "replaced") {
      EXPECT_EQ(st.st_mode & 07777, store::kFileMode);  // made by the log
    }
    const std::string text = store::ReadFile(file);
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_TRUE(endsWith(text, " after\r\n")) << text;
    if (cases[i].name == "moved") {
      const std::string old = store::ReadFile(file + ".old");
      EXPECT_NE(old.find(" before\r\n"), std::string::npos);
      EXPECT_NE(old.find(" at once\r\n"), std::string::npos);  // within the second: still the open file
      EXPECT_EQ(text.find("at once"), std::string::npos);
    }
  }

  // The whole folder removed: made again, with the next line in it.
  TinternalLog main;
  main.Write("", "one");
  std::filesystem::remove_all(store.path("log"));
  main.Write("", "two");
  EXPECT_TRUE(endsWith(store::ReadFile(main.CurrentFile()), " two\r\n"));
  EXPECT_EQ(store::ReadFile(main.CurrentFile()).find("one"), std::string::npos);
}

// A write that fails on the open descriptor opens the file again and writes
// the line there; a line of another store root goes to that store at once.
TEST_F(StoreTest, LogLineSurvivesAFailedWriteAndFollowsTheRoot) {
  TinternalLog log("err");
  log.Write("", "first");
  const std::string file = log.CurrentFile();
  // The log's descriptor, made unwritable behind its back.
  int held = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == file) {
      held = std::stoi(e.path().filename().string());
    }
  }
  ASSERT_GE(held, 0);
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(dup2(readOnly, held), held);
  close(readOnly);
  log.Write("", "second");
  log.Write("", "third");
  const std::string text = store::ReadFile(file);
  EXPECT_NE(text.find(" first\r\n"), std::string::npos);
  EXPECT_NE(text.find(" second\r\n"), std::string::npos);
  EXPECT_NE(text.find(" third\r\n"), std::string::npos);

  qv::test::TempStore other;  // points the store root at itself
  log.Write("", "elsewhere");
  const std::string moved = store::ReadFile(log.CurrentFile());
  EXPECT_EQ(log.CurrentFile().substr(0, other.root().size()), other.root());
  EXPECT_TRUE(moved.size() >= 12 && moved.compare(moved.size() - 12, 12, " elsewhere\r\n") == 0) << moved;
  EXPECT_EQ(store::ReadFile(file).find("elsewhere"), std::string::npos);
  store::SetRootForTesting(store.root());
}

// Several processes (three threads of each on the log) append to one log and
// rewrite one settings file at once: no line is lost or mixed, no update is
// lost and no reader sees a torn file.
TEST_F(StoreTest, ProcessesShareLogAndSettingsWithoutLossOrTearing) {
  const int kProcs = 4, kLines = 300, kUpdates = 60;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pids.push_back(Spawn({ChildTool(), store.root(), "log", std::to_string(i), std::to_string(kLines)}));
    pids.push_back(Spawn({ChildTool(), store.root(), "settings", std::to_string(i), std::to_string(kUpdates)}));
  }
  pids.push_back(Spawn({ChildTool(), store.root(), "reader", "r", "2000"}));
  for (pid_t p : pids) EXPECT_EQ(WaitExit(p), 0);

  std::map<std::string, std::set<int>> seen;
  for (const auto& f : store::ListFiles(store.path("log"))) {
    std::istringstream in(GbkToUtf8(store.get("log/" + f)));
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\r') << line;
      // "<date> <time> <Pn> 第 i 行 line i of n"
      auto tag = line.find("<P");
      ASSERT_NE(tag, std::string::npos) << line;
      std::string id = line.substr(tag + 2, line.find('>', tag) - tag - 2);
      auto pos = line.find(" line ");
      int i = std::stoi(line.substr(pos + 6));
      ASSERT_EQ(line.substr(line.find(" of ") + 4), id + "\r") << line;
      EXPECT_TRUE(seen[id].insert(i).second) << "duplicate " << line;
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProcs * 3));  // three writing threads in each
  for (auto& [id, lines] : seen) EXPECT_EQ(lines.size(), static_cast<size_t>(kLines)) << id;

  std::string settings = GbkToUtf8(store.get("Shared.ini"));
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kUpdates; ++i)
      EXPECT_NE(settings.find("P" + std::to_string(p) + "_" + std::to_string(i) + "=值" + std::to_string(i) + "\r\n"),
                std::string::npos);
  EXPECT_TRUE(store::ListFiles(store::StagingDir()).empty());
}

// A writer killed at random moments never leaves a partial file under a final
// name, and every file it reported as written is whole.
TEST_F(StoreTest, KilledWriterLeavesNoPartialFile) {
  std::set<std::string> reported;
  for (int round = 0; round < 12; ++round) {
    int out = -1;
    pid_t pid = Spawn({ChildTool(), store.root(), "deliver", std::to_string(round), "100000"}, &out);
    // Let the writer get going (its first report), then kill it at a varying moment.
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while (buf.find('\n') == std::string::npos && (n = read(out, chunk, sizeof chunk)) > 0)
      buf.append(chunk, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 37) % 60));
    kill(pid, SIGKILL);
    WaitExit(pid);
    while ((n = read(out, chunk, sizeof chunk)) > 0) buf.append(chunk, static_cast<size_t>(n));
    close(out);
    std::istringstream in(buf);
    std::string name;
    size_t size;
    while (in >> name >> size) reported.insert(name);
  }
  ASSERT_FALSE(reported.empty());
  auto files = store::ListFilesWithTime(store.path("Inbox"));
  std::set<std::string> present;
  for (const auto& f : files) {
    present.insert(f.name);
    std::string body = store.get("Inbox/" + f.name);
    EXPECT_EQ(body.size(), body.find("\r\n\r\n") + 4 + 4096 + 2) << f.name;
    EXPECT_TRUE(f.unread);
  }
  for (const auto& r : reported) EXPECT_TRUE(present.count(r)) << "reported but lost: " << r;

  // What the killed writers left in the staging folder names its writer, so
  // it is removed at once; a live writer's file stays, however old.
  auto staged = store::ListFiles(store::StagingDir());
  ASSERT_FALSE(staged.empty());
  store.put(".staging/" + std::to_string(getpid()) + ".1-0000.tmp", "a dead earlier life of this pid");
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start;
  for (int i = 3; i <= 22; ++i) fields >> start;
  const std::string mine = ".staging/" + std::to_string(getpid()) + "." + start + "-1111.tmp";
  store.put(mine, "being written");
  ASSERT_TRUE(store::SetFileTime(store.path(mine), Now() - 2.0 / 24));
  EXPECT_EQ(store::RemoveStaleStagingFiles(3600), static_cast<int>(staged.size()) + 1);
  EXPECT_TRUE(store.exists(mine));
  EXPECT_EQ(store::ListFiles(store::StagingDir()), std::vector<std::string>{mine.substr(9)});
}

// A file staged directly (a message being received over SMTP) is named by its
// writer like the store's own staged writes: after a kill it goes at the next
// start, while a live writer's stays however old. (Received files once had a
// name of their own and stayed behind for an hour after each kill.)
TEST_F(StoreTest, DirectlyStagedFilesNameTheirWriter) {
  const std::string path = store::NewStagingPath("received");
  const std::string dir = store::StagingDir() + "/";
  ASSERT_EQ(path.rfind(dir, 0), 0u);
  EXPECT_NE(path, store::NewStagingPath("received"));
  const std::string name = path.substr(dir.size());
  EXPECT_NE(name.find("-received-"), std::string::npos);
  store.put(".staging/" + name, "being received");
  ASSERT_TRUE(store::SetFileTime(path, Now() - 2.0 / 24));
  // The same name from an earlier life of this pid: its writer is gone.
  const std::string dead = std::to_string(getpid()) + ".1" + name.substr(name.find('-'));
  store.put(".staging/" + dead, "cut off by a kill");
  store.put(".staging/unknown-name", "young, of no known writer");
  EXPECT_EQ(store::RemoveStaleStagingFiles(3600), 1);
  std::vector<std::string> left = store::ListFiles(store::StagingDir());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{name, "unknown-name"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

// Texts and folder names are read once per change, and every change shows at
// once: made through the store, in place by another program with the same
// size, or by a rename of another file over it. The waits let the files
// settle (nothing changed in the last clock ticks is ever served from memory).
TEST_F(StoreTest, CachedTextsAndNamesSeeEveryChange) {
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(80)); };
  const std::string ini = store.path("Quorvex.ini");
  store.put("Quorvex.ini", "A=1\r\n");
  settle();
  EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "1");
  EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "1");  // from the cache now

  store.put("Quorvex.ini", "A=2\r\n");  // in place, same size
  EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "2");
  settle();
  EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "2");
  store.put("other.ini", "A=3\r\n");
  ASSERT_EQ(::rename(store.path("other.ini").c_str(), ini.c_str()), 0);  // another file, same size
  EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "3");
  settle();
  EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "3");
  ASSERT_TRUE(UpdateSettingsFile(ini, [](TSettingsFile& f) { f.SetString("A", "4"); }));
  EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "4");
  ASSERT_TRUE(store::DeleteFile(ini));
  bool loaded = false;
  EXPECT_EQ(TSettingsFile::Load(ini, &loaded).GetString("A"), "");
  EXPECT_TRUE(loaded);  // missing reads as empty

  // Names in another letter case, and names that are not there.
  store.put("Dir/Filter.INI", "x");
  settle();
  EXPECT_EQ(store::Resolve(store.path("Dir"), {"filter.ini"}), store.path("Dir/Filter.INI"));
  EXPECT_EQ(store::Resolve(store.path("Dir"), {"missing.ini"}), store.path("Dir/missing.ini"));
  store.put("Dir/MISSING.ini", "now here");
  EXPECT_EQ(store::Resolve(store.path("Dir"), {"missing.ini"}), store.path("Dir/MISSING.ini"));
  settle();
  EXPECT_EQ(store::Resolve(store.path("Dir"), {"missing.ini"}), store.path("Dir/MISSING.ini"));
  ASSERT_EQ(::unlink(store.path("Dir/Filter.INI").c_str()), 0);
  EXPECT_EQ(store::Resolve(store.path("Dir"), {"filter.ini"}), store.path("Dir/filter.ini"));
}

TEST_F(StoreTest, OneLookAtAFolderAnswersForItsFilesAndNeverHidesAChange) {
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(80)); };
  store.put("Acct/User.ini", "A=1\r\n");
  store.put("Acct/banned.INI", "x");
  store.put("Acct/Dup.ini", "lower");
  store.put("Acct/DUP.ini", "upper");
  settle();
  const std::string dir = store.path("Acct");
  {
    const store::TFolderLookup look(dir);
    EXPECT_EQ(look.Resolve("User.ini"), store.path("Acct/User.ini"));
    EXPECT_EQ(look.Resolve("Banned.ini"), store.path("Acct/banned.INI"));
    EXPECT_EQ(look.Resolve("DUP.ini"), store.path("Acct/DUP.ini"));  // the exact name first
    EXPECT_EQ(look.Resolve("dup.ini"), store.path("Acct/DUP.ini"));  // else the first in sorted order
    EXPECT_TRUE(look.MayExist("BANNED.ini"));
    EXPECT_FALSE(look.MayExist("Missing.ini"));

    // An absent file reads as missing without another look; written through
    // the store on this thread, it is read at once.
    const std::string missing = look.Resolve("Missing.ini");
    EXPECT_EQ(missing, store.path("Acct/Missing.ini"));
    bool loaded = false;
    EXPECT_EQ(TSettingsFile::Load(missing, &loaded).GetString("A"), "");
    EXPECT_TRUE(loaded);
    const std::string again = look.Resolve("Missing.ini");
    ASSERT_TRUE(store::WriteFile(again, "A=5\r\n"));
    EXPECT_EQ(TSettingsFile::Load(again).GetString("A"), "5");
  }
  {
    // A file another process made is seen by the next look.
    const int fd = ::open(store.path("Acct/Forward.ini").c_str(), O_CREAT | O_WRONLY, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "B=1\r\n", 5), 5);
    ::close(fd);
    const store::TFolderLookup look(dir);
    EXPECT_TRUE(look.MayExist("forward.ini"));
    EXPECT_EQ(TSettingsFile::Load(look.Resolve("forward.ini")).GetString("B"), "1");
  }
  {
    // What a lookup saw is not used for a read that comes later.
    settle();
    const std::string ini = store::Resolve(dir, {"User.ini"});
    EXPECT_EQ(TSettingsFile::Load(ini).GetString("A"), "1");  // now kept in the cache
    const std::string resolved = store::Resolve(dir, {"User.ini"});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store.put("other.ini", "A=2\r\n");
    ASSERT_EQ(::rename(store.path("other.ini").c_str(), ini.c_str()), 0);  // replaced from outside
    EXPECT_EQ(TSettingsFile::Load(resolved).GetString("A"), "2");
  }
  const store::TFolderLookup none(store.path("Nope"));
  EXPECT_EQ(none.Resolve("x.ini"), store.path("Nope/x.ini"));
  EXPECT_FALSE(none.MayExist("x.ini"));
}
