#include "console/uPendingPage.h"

#include <QVBoxLayout>

namespace qv::console {

TfPendingPage::TfPendingPage(TConsoleContext& ctx, const QString& title, QWidget* parent) : TPage(ctx, title, parent) {
  Body()->addStretch(1);
}

}  // namespace qv::console
