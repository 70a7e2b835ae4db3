// What the console's pages share: the library objects made once with the main
// window, the current domain and the settings-modified flag.
#pragma once

#include <string>

#include "automation/Automation.h"
#include "core/ucServer.h"
#include "directory/ucDomain.h"
#include "directory/ucDomains.h"

namespace qv::console {

struct TConsoleContext {
  TRef<TServer> server = MakeRef<TServer>();
  TRef<TDomains> domains = MakeRef<TDomains>();
  // Bound to the domain selected in the tree (the node's domain); unbound
  // while no domain node was ever selected.
  TRef<TDomain> currentDomain = MakeRef<TDomain>();
  std::string currentDomainName;
  // Set by any edit on a settings page; cleared when a page is shown and
  // after a successful save.
  bool modified = false;
};

}  // namespace qv::console
