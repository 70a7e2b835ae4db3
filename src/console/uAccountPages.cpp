#include "console/uAccountPages.h"

#include "console/uMain.h"
#include "console/udaUsers.h"
#include "console/usaImport.h"

namespace qv::console {

void InstallAccountPages(TfMain& main) {
  TConsoleContext& ctx = main.Context();
  main.SetPage(TPageKind::DomainUsers, new TfdaUsers(ctx));
  main.SetPage(TPageKind::Import, new TfsaImport(ctx));
}

}  // namespace qv::console
