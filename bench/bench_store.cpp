// Store primitives: durable whole-file writes (the cost under every message
// file, queue file and settings save), reads, log appends and name resolution.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "store/uCommon.h"
#include "store/uMailbox.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/ucLog.h"

namespace {

struct BenchStore {
  std::string root;
  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    qv::store::SetRootForTesting(root);
  }
  ~BenchStore() { std::filesystem::remove_all(root); }
};

BenchStore& Store() {
  static BenchStore s;
  return s;
}

// 5 KB message files written as delivery does: new name, staged, fsynced,
// renamed into place without replacing.
void BM_DurableMessageWrite(benchmark::State& state) {
  Store();
  std::string dir = qv::store::Path({"Inbox"});
  if (!qv::store::ForceDirectories(dir)) {
    state.SkipWithError("no Inbox");
    return;
  }
  std::string body(5 * 1024, 'x');
  qv::store::WriteOptions opt;
  opt.exclusive = true;
  opt.mode = qv::store::kFileMode | qv::store::kUnreadBit;
  for (auto _ : state) {
    if (!qv::store::WriteFile(dir + "/" + qv::NewMessageId(), body, opt)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableMessageWrite)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_SettingsRead(benchmark::State& state) {
  Store();
  std::string path = qv::store::Path({"Quorvex.ini"});
  qv::TSettingsFile f;
  for (int i = 0; i < 80; ++i) f.SetString("Key" + std::to_string(i), "value " + std::to_string(i));
  if (!f.Save(path)) {
    state.SkipWithError("settings not written");
    return;
  }
  for (auto _ : state) {
    auto s = qv::TSettingsFile::Load(path);
    benchmark::DoNotOptimize(s.GetInt("Key40", 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsRead);

void BM_LogAppend(benchmark::State& state) {
  Store();
  qv::TinternalLog log;
  for (auto _ : state) log.Write("<SMTP Thread 0000ABCD>", "250 OK: message accepted for delivery");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAppend)->Threads(1)->Threads(8)->UseRealTime();

void BM_ResolveCaseInsensitive(benchmark::State& state) {
  Store();
  if (!qv::store::ForceDirectories(Store().root + "/Domains/Example.org/Users/Bob/Mail/Inbox")) {
    state.SkipWithError("no folders");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(qv::store::Path({"domains", "example.org", "users", "bob", "mail", "inbox"}));
}
BENCHMARK(BM_ResolveCaseInsensitive);

}  // namespace

// A mailbox of N messages (100, 10,000, 100,000) in its Inbox: a 1 KB file
// written per 50,000 names and hard-linked under the others (a fixture of
// 100,000 files costs directory entries, not inodes and data). Made once per
// size.
std::string MailboxOf(std::int64_t n) {
  Store();
  const std::string mail = qv::store::Path({"mbox" + std::to_string(n), "Mail"});
  const std::string inbox = mail + "/Inbox";
  static std::map<std::int64_t, std::string> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  std::filesystem::create_directories(inbox);
  std::string first;
  for (std::int64_t i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/20260101000000000%032llX", static_cast<long long>(i));
    if (i % 50000 == 0) {
      first = inbox + name;
      if (!qv::store::WriteFile(first, std::string(1024, 'm'))) return {};
    } else if (::link(first.c_str(), (inbox + name).c_str()) != 0) {
      return {};
    }
  }
  return made[n] = mail;
}

// The quota check's question (count and bytes) from the mailbox record.
void BM_MailboxRecordTotals(benchmark::State& state) {
  const std::string mail = MailboxOf(state.range(0));
  if (mail.empty()) return state.SkipWithError("no fixture");
  qv::store::MailboxSize(mail);  // the first reader measures
  for (auto _ : state) benchmark::DoNotOptimize(qv::store::MailboxSize(mail));
  state.SetLabel(std::to_string(state.range(0)) + " messages");
}
BENCHMARK(BM_MailboxRecordTotals)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A POP3 login's listing of the Inbox: names and sizes through the message
// index, against the stat of every file it replaces.
void BM_InboxListingIndexed(benchmark::State& state) {
  const std::string mail = MailboxOf(state.range(0));
  if (mail.empty()) return state.SkipWithError("no fixture");
  qv::store::ListMessageSizes(mail, mail + "/Inbox");  // the first one writes the index
  for (auto _ : state) benchmark::DoNotOptimize(qv::store::ListMessageSizes(mail, mail + "/Inbox"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InboxListingIndexed)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_InboxListingStatEach(benchmark::State& state) {
  const std::string mail = MailboxOf(state.range(0));
  if (mail.empty()) return state.SkipWithError("no fixture");
  for (auto _ : state) benchmark::DoNotOptimize(qv::store::ListFilesWithTime(mail + "/Inbox"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InboxListingStatEach)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
