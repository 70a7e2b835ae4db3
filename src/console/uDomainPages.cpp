/*
 * Creates the domain list, domain settings and filter pages and registers each with the main
 * window under its page kind.
 */
#include "console/uDomainPages.h"

#include "console/uMain.h"
#include "console/uRuleEdit.h"
#include "console/udaBanned.h"
#include "console/udaDomainAdministration.h"
#include "console/udaDomainName.h"
#include "console/udaFilter.h"
#include "console/udaGeneral.h"
#include "console/udaWebAccess.h"
#include "console/udaWelcome.h"
#include "console/usaFilter.h"

namespace qv::console {

void InstallDomainPages(TfMain& main) {
  TConsoleContext& ctx = main.Context();
  // One rule editor, parented to the main window, is handed to both the server filter page and the
  // domain filter page.
  auto* editor = new TfRuleEdit(&main);
  main.SetPage(TPageKind::Filter, new TfsaFilter(ctx, editor));
  main.SetPage(TPageKind::DomainList, new TfdaDomainAdministration(ctx, main));
  main.SetPage(TPageKind::DomainStatus, new TfdaDomainName(ctx));
  main.SetPage(TPageKind::DomainGeneral, new TfdaGeneral(ctx));
  main.SetPage(TPageKind::DomainWelcome, new TfdaWelcome(ctx));
  main.SetPage(TPageKind::DomainWebAccess, new TfdaWebAccess(ctx));
  main.SetPage(TPageKind::DomainBanned, new TfdaBanned(ctx));
  main.SetPage(TPageKind::DomainFilter, new TfdaFilter(ctx, editor));
}

}  // namespace qv::console
