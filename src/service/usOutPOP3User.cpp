/*
 * Collects mail from external POP3 mailboxes into local user accounts. ListAccounts walks
 * Domains/<domain>/Users/<user> and yields "user@domain" for each account directory holding the
 * list file, and the shared collector runs Work once per name. Work splits the address, checks
 * again that the account and its list exist, and passes the list's entries to FetchEntries with a
 * callback that delivers each fetched message into the bound account. Kind wires these functions,
 * the server's enable flag and its settings into the collector.
 */
#include "service/usOutPOP3User.h"

#include <exception>

#include "directory/ucOutPOP3s.h"
#include "directory/ucUser.h"
#include "messages/ucMessage.h"
#include "store/uStore.h"
#include "core/ucServer.h"

namespace qv::service {

namespace {

constexpr const char* kListFile = "OutPOP3List.ini";

const TFetchTexts kTexts{"User:", "Deliver OutPOP3 message to user OK. MessageNo:",
                         "Deliver OutPOP3 message to user Err:"};

void Work(TOutPOP3Collector::TWorker& worker, const TOutPOP3Collector::TSettings& settings, int pop3Port) {
  const std::string tag = WorkerTag();
  try {
    const std::size_t at = worker.name.find('@');
    // An address without '@' is skipped; for "a@b@c" the user is "a" and the domain "b@c", which
    // must then pass the path-name check.
    if (at == std::string::npos) return;
    const std::string user = worker.name.substr(0, at);
    const std::string domain = worker.name.substr(at + 1);
    if (!store::IsSafePathName(user) || !store::IsSafePathName(domain)) return;
    // An account whose file has gone since the listing is left alone.
    if (!store::DirectoryExists(store::Path({"Domains", domain, "Users", user}))) return;
    const std::string list = store::Path({"Domains", domain, "Users", user, kListFile});
    if (!store::FileExists(list)) return;

    // The account is bound once, and the callback reuses it for every message of every entry.
    TRef<TUser> account = MakeRef<TUser>();
    account->BindUser(worker.name);
    FetchEntries(worker, ReadOutPOP3List(list), settings, pop3Port, kTexts, tag,
                 [&account](const TRef<TMessage>& message, const std::string&, std::string& errMsg) {
                   std::int32_t errNo = 0;
                   return account->DeliverMail(message, std::string(), false, 0, errNo, errMsg);
                 });
  } catch (const std::exception&) {
    // The exception does not leave Work, so the rest of the pass goes on.
    TinternalLog().Write(tag, "OutPOP3 Error. User:" + worker.name);
  }
}

TOutPOP3Collector::TKind Kind() {
  TOutPOP3Collector::TKind k;
  k.componentName = "user POP3 collector";
  k.startedText = "用户OutPOP3服务已启动";
  k.stoppedText = "用户OutPOP3服务已停止";
  k.readEnabled = [](const TServer& s) { return s.get_AllowUserOutPOP3(); };
  k.readSettings = [](const TServer& s) {
    return TOutPOP3Collector::TSettings{s.get_UserOutPOP3Interval(), s.get_UserOutPOP3ConnectionTimeout(),
                                        s.get_UserOutPOP3MaxConnectionNum()};
  };
  k.list = &TOutPOP3Server::ListAccounts;
  k.work = &Work;
  return k;
}

}  // namespace

TOutPOP3Server::TOutPOP3Server(TOptions options) : TOutPOP3Collector(Kind(), options) {}

std::vector<std::string> TOutPOP3Server::ListAccounts() {
  std::vector<std::string> out;
  for (const std::string& domain : store::ListSubdirectories(store::Path({"Domains"}))) {
    if (!store::IsSafePathName(domain)) continue;
    for (const std::string& user : store::ListSubdirectories(store::Path({"Domains", domain, "Users"}))) {
      if (!store::IsSafePathName(user)) continue;
      // Work checks for the file again, because it may be gone by the time the worker runs.
      if (store::FileExists(store::Path({"Domains", domain, "Users", user, kListFile})))
        out.push_back(user + "@" + domain);
    }
  }
  return out;
}

void TOutPOP3Server::FetchAccount(const std::string& address, const TSettings& settings, int pop3Port) {
  TWorker worker;
  worker.name = address;
  Work(worker, settings, pop3Port);
}

}  // namespace qv::service
