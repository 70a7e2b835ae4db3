// The domain status page (the page of a domain node): a read-only summary of
// the current domain, read at every show.
#pragma once

#include "console/uPage.h"

class QGridLayout;
class QLabel;

namespace qv::console {

class TfdaDomainName : public TPage {
  Q_OBJECT
 public:
  explicit TfdaDomainName(TConsoleContext& ctx, QWidget* parent = nullptr);
  void PageShow() override;

 private:
  QLabel* AddLine(QGridLayout* grid, const char* name, const QString& caption);
  QLabel* title_ = nullptr;
  QLabel* lbStatus;
  QLabel* lbCreatedDate;
  QLabel* lbSpaceQuota;
  QLabel* lbAllocatedSpace;
  QLabel* lbMaxUserNum;
  QLabel* lbUserCount;
  QLabel* lbAliasCount;
  QLabel* lbWebSignup;
  QLabel* lbWebSpaceQuota;
  QLabel* lbWebMailNumQuota;
};

}  // namespace qv::console
