// A page whose content comes with a later part of the console: it shows its
// title and takes part in the navigation like every other page.
#pragma once

#include "console/uPage.h"

namespace qv::console {

class TfPendingPage : public TPage {
  Q_OBJECT
 public:
  TfPendingPage(TConsoleContext& ctx, const QString& title, QWidget* parent = nullptr);
};

}  // namespace qv::console
