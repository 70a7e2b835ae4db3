// Test helper process: hammers one store from a separate process.
//   qv_stress_child <root> log <id> <count>       append <count> log lines
//   qv_stress_child <root> settings <id> <count>  set <count> names in one settings file
//   qv_stress_child <root> reader <id> <count>    read the settings file <count> times and
//                                                 fail when a read is not a whole version
//   qv_stress_child <root> deliver <id> <count>   write <count> message files, printing each
//                                                 name once it is in place
//   qv_stress_child <root> engine <id> <count>    hand <count> messages to the delivery engine
//                                                 (one local, one remote recipient), printing
//                                                 each message's subject once delivery reported success
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "messages/ucMessage.h"
#include "store/uCommon.h"
#include "core/ucServer.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/ucLog.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  qv::store::SetRootForTesting(argv[1]);
  std::string mode = argv[2], id = argv[3];
  int count = std::atoi(argv[4]);
  std::string settings = qv::store::Path({"Shared.ini"});
  if (mode == "log") {
    // Three threads, each writing its own numbered lines (writer "<id>.<k>").
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k)
      threads.emplace_back([&, k] {
        const std::string writer = id + "." + std::to_string(k);
        qv::TinternalLog log;
        for (int i = 0; i < count; ++i)
          log.Write("<P" + writer + ">", "第 " + std::to_string(i) + " 行 line " + std::to_string(i) + " of " + writer);
      });
    for (auto& t : threads) t.join();
    return 0;
  }
  if (mode == "settings") {
    for (int i = 0; i < count; ++i) {
      const bool ok = qv::UpdateSettingsFile(settings, [&](qv::TSettingsFile& f) {
        f.SetString("P" + id + "_" + std::to_string(i), "值" + std::to_string(i));
        // Keep a trailer so a reader can tell a whole version from a torn one.
        f.Remove("End");
        f.SetString("End", "1");
      }).ok();
      if (!ok) {
        std::fprintf(stderr, "update %d failed\n", i);
        return 1;
      }
    }
    return 0;
  }
  if (mode == "reader") {
    for (int i = 0; i < count; ++i) {
      qv::store::ReadResult r = qv::store::ReadFileEx(settings);
      if (r.status == qv::store::ReadStatus::Missing) continue;
      if (!r.ok()) continue;  // stayed locked: allowed, just not torn
      if (r.data.size() < 7 || r.data.compare(r.data.size() - 7, 7, "End=1\r\n") != 0) {
        std::fprintf(stderr, "torn read of %zu bytes\n", r.data.size());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "deliver") {
    std::string dir = qv::store::Path({"Inbox"});
    for (int i = 0; i < count; ++i) {
      std::string name = qv::NewMessageId();
      std::string body = "Subject: " + id + "-" + std::to_string(i) + "\r\n\r\n" + std::string(4096, 'x') + "\r\n";
      qv::store::WriteOptions opt;
      opt.createParents = true;
      opt.exclusive = true;
      opt.mode = qv::store::kFileMode | qv::store::kUnreadBit;
      if (!qv::store::WriteFile(dir + "/" + name, body, opt)) return 1;
      std::printf("%s %zu\n", name.c_str(), body.size());
      std::fflush(stdout);
    }
    return 0;
  }
  if (mode == "engine") {
    for (int i = 0; i < count; ++i) {
      auto server = qv::MakeRef<qv::TServer>();
      server->GetInfo();
      auto m = qv::MakeRef<qv::TMessage>();
      const std::string tag = id + "-" + std::to_string(i);
      m->put_Source("Subject: " + tag + "\r\n\r\n" + std::string(4096, 'y') + "\r\n");
      m->put_SMTP_From("s@far.example");
      m->put_SMTP_SenderIP("192.0.2.1");
      std::int32_t e = 0;
      std::string t;
      if (!server->DeliverMail("out@remote.example\r\nbob@local.test", m, true, 0, e, t)) return 1;
      std::printf("%s\n", tag.c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  return 2;
}
