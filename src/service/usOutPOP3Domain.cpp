/*
 * Supplies the domain-specific parts of the shared POP3 collector: the enabling switch, the three
 * pass settings, the list of domain directories and the work function, which Kind() bundles into
 * the TKind the base constructor takes. Each worker checks that its domain has a directory and an
 * OutPOP3List.ini, binds a TDomain to it and runs FetchEntries over the list's entries. Every
 * fetched message goes to that domain for the account that OutPOP3Recipient finds in the header
 * block FetchEntries kept. FetchDomain runs the same work on the calling thread with a worker of
 * its own.
 */
#include "service/usOutPOP3Domain.h"

#include <exception>

#include "directory/ucDomain.h"
#include "directory/ucOutPOP3s.h"
#include "messages/ucMessage.h"
#include "store/uStore.h"
#include "store/uText.h"
#include "core/ucServer.h"

namespace qv::service {

namespace {

constexpr const char* kListFile = "OutPOP3List.ini";

const TFetchTexts kTexts{"Domain:", "Deliver OutPOP3 message to Domain OK. MessageNo:",
                         "Deliver OutPOP3 message to Domain Err:"};

void Work(TOutPOP3Collector::TWorker& worker, const TOutPOP3Collector::TSettings& settings, int pop3Port) {
  const std::string tag = WorkerTag();
  try {
    // The name becomes a store path component; an unsafe name, a missing directory or a missing
    // list file ends the worker without a log line.
    if (!store::IsSafePathName(worker.name)) return;
    if (!store::DirectoryExists(store::Path({"Domains", worker.name}))) return;
    const std::string list = store::Path({"Domains", worker.name, kListFile});
    if (!store::FileExists(list)) return;

    TRef<TDomain> domain = MakeRef<TDomain>();
    domain->BindDomain(worker.name);
    FetchEntries(worker, ReadOutPOP3List(list), settings, pop3Port, kTexts, tag,
                 [&domain](const TRef<TMessage>& message, const std::string& source, std::string& errMsg) {
                   std::int32_t errNo = 0;
                   return domain->DeliverMail(OutPOP3Recipient(source), message, false, 0, errNo, errMsg);
                 });
  } catch (const std::exception&) {
    TinternalLog().Write(tag, "OutPOP3 Error, Exception. Domain:" + worker.name);
  }
}

TOutPOP3Collector::TKind Kind() {
  TOutPOP3Collector::TKind k;
  k.componentName = "domain POP3 collector";
  k.startedText = "域OutPOP3服务已启动";
  k.stoppedText = "域OutPOP3服务已停止";
  k.readEnabled = [](const TServer& s) { return s.get_AllowDomainOutPOP3(); };
  k.readSettings = [](const TServer& s) {
    // Only three fields are set here; messageMaxSize stays 0 until TState::Load overwrites it with
    // the server's limit.
    return TOutPOP3Collector::TSettings{s.get_DomainOutPOP3Interval(), s.get_DomainOutPOP3ConnectionTimeout(),
                                        s.get_DomainOutPOP3MaxConnectionNum()};
  };
  k.list = &TOutPOP3DomainServer::ListDomains;
  k.work = &Work;
  return k;
}

}  // namespace

std::string OutPOP3Recipient(std::string_view message) {
  std::size_t p = 0;
  while (p < message.size()) {
    std::size_t eol = message.find("\r\n", p);
    if (eol == std::string_view::npos) eol = message.size();
    const std::string_view line = message.substr(p, eol - p);
    // For "Subject: x\r\n\r\nTo: a@b", the blank line stops the scan before the body's To line, so
    // the result is empty.
    if (line.empty()) break;  // the end of the header block
    if (StartsWithNoCase(line, "to:")) {
      std::string_view address = TrimView(line.substr(3));
      const std::size_t open = address.find('<');
      if (open != std::string_view::npos) {
        address = address.substr(open + 1);
        address = TrimView(address.substr(0, address.find('>')));
      }
      // For "To: Ann <ann@host>" the brackets give "ann@host" and the cut at '@' gives "ann";
      // without an '@' the whole address is kept.
      std::string user(address.substr(0, address.find('@')));
      // The name becomes a path component of the store: anything else is no name.
      if (!store::IsSafePathName(user)) user.clear();
      return user;
    }
    // When the last line has no CRLF, eol equals the size and p passes it, which ends the loop.
    p = eol + 2;
  }
  return {};
}

TOutPOP3DomainServer::TOutPOP3DomainServer(TOptions options) : TOutPOP3Collector(Kind(), options) {}

std::vector<std::string> TOutPOP3DomainServer::ListDomains() {
  std::vector<std::string> out;
  for (const std::string& domain : store::ListSubdirectories(store::Path({"Domains"})))
    if (store::IsSafePathName(domain)) out.push_back(domain);
  return out;
}

void TOutPOP3DomainServer::FetchDomain(const std::string& domain, const TSettings& settings, int pop3Port) {
  TWorker worker;
  worker.name = domain;
  Work(worker, settings, pop3Port);
}

}  // namespace qv::service
