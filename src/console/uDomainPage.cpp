/*
 * Drives the load-edit-save cycle of the domain settings pages against ctx_.currentDomain and
 * converts byte quotas to and from megabyte fields. Subclasses only read members in LoadDomain and
 * put them in StoreDomain.
 */
#include "console/uDomainPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>

#include <algorithm>
#include <limits>

#include "console/uConsoleContext.h"
#include "console/uListPage.h"

namespace qv::console {

TDomainSettingsPage::TDomainSettingsPage(TConsoleContext& ctx, const QString& title, QWidget* parent)
    : TSettingsPage(ctx, title, parent) {}

bool TDomainSettingsPage::HasDomain() const {
  // Needs a name, a non-null object and an object that reports IsBound.
  return !ctx_.currentDomainName.empty() && ctx_.currentDomain && ctx_.currentDomain->IsBound();
}

void TDomainSettingsPage::ClearControls() {
  for (auto* w : findChildren<QLineEdit*>()) w->clear();
  for (auto* w : findChildren<QPlainTextEdit*>()) w->clear();
  for (auto* w : findChildren<QCheckBox*>()) w->setChecked(false);
  for (auto* w : findChildren<QSpinBox*>()) w->setValue(0);
}

void TDomainSettingsPage::Load() {
  if (!HasDomain()) {
    ClearControls();
    return;
  }
  TDomain& d = *ctx_.currentDomain;
  d.GetInfo();
  LoadDomain(d);
}

void TDomainSettingsPage::Store() {
  if (!HasDomain()) return;
  TDomain& d = *ctx_.currentDomain;
  // Read again just before the puts, so the puts start from the domain's present stored state.
  d.GetInfo();
  StoreDomain(d);
  d.SetInfo();
}

int QuotaMBRoundedUp(double bytes) {
  const std::int64_t mb = QuotaToMB(bytes);
  // 2621440 bytes (2.5 MB) show as 3; a negative quota shows as -1.
  return static_cast<int>(std::min<std::int64_t>(mb, std::numeric_limits<int>::max()));
}

double QuotaBytes(std::int64_t mb) { return MBToQuota(mb); }

}  // namespace qv::console
