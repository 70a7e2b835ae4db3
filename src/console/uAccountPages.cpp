#include "console/uAccountPages.h"

#include "console/uMain.h"
#include "console/udaAddressBook.h"
#include "console/udaAliases.h"
#include "console/udaOutPOP3s.h"
#include "console/udaUsers.h"
#include "console/usaImport.h"

namespace qv::console {

void InstallAccountPages(TfMain& main) {
  TConsoleContext& ctx = main.Context();
  main.SetPage(TPageKind::DomainUsers, new TfdaUsers(ctx));
  main.SetPage(TPageKind::DomainAliases, new TfdaAliases(ctx));
  main.SetPage(TPageKind::DomainAddressBook, new TfdaAddressBook(ctx));
  main.SetPage(TPageKind::DomainOutPOP3s, new TfdaOutPOP3s(ctx));
  main.SetPage(TPageKind::Import, new TfsaImport(ctx));
}

}  // namespace qv::console
