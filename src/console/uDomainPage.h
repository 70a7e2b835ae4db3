// The frame of the domain settings pages: the load-edit-save cycle of the
// settings pages on the current-domain object. Show reads the domain with
// GetInfo (without a current domain it clears the controls and stops); Save
// reads it again, puts the page's members and calls SetInfo.
//
// Megabyte fields of byte quotas: shown rounded as each page says, and put
// only when the field no longer shows the stored quota, so that saving
// another field never rounds a quota of a fraction of a megabyte.
#pragma once

#include <cstdint>

#include "console/uPage.h"

namespace qv {
class TDomain;
}

namespace qv::console {

class TDomainSettingsPage : public TSettingsPage {
  Q_OBJECT
 public:
  TDomainSettingsPage(TConsoleContext& ctx, const QString& title, QWidget* parent = nullptr);

 protected:
  virtual void LoadDomain(TDomain& d) = 0;
  virtual void StoreDomain(TDomain& d) = 0;
  bool HasDomain() const;

 private:
  void Load() final;
  void Store() final;
  void ClearControls();
};

// Bytes to megabytes rounded up, a negative quota as -1, clamped to a spin
// field's range; megabytes back to bytes (a negative field is -1).
int QuotaMBRoundedUp(double bytes);
double QuotaBytes(std::int64_t mb);

}  // namespace qv::console
