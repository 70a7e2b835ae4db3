// Registers the domain account pages and the import page with the main
// window, in place of their placeholders.
#pragma once

namespace qv::console {

class TfMain;
void InstallAccountPages(TfMain& main);

}  // namespace qv::console
