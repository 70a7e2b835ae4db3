// Puts the domain list and domain settings pages and the two filter pages
// (with their shared rule editor) into the main window.
#pragma once

namespace qv::console {

class TfMain;
void InstallDomainPages(TfMain& main);

}  // namespace qv::console
