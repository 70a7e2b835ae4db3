#include "console/udaWebAccess.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

int WebQuotaMB(double bytes) {
  if (bytes < 0) return -1;
  if (bytes >= 2147483647.0) return kMaxMB;
  return static_cast<int>(static_cast<std::int64_t>(bytes) / kBytesPerMB);
}

TfdaWebAccess::TfdaWebAccess(TConsoleContext& ctx, QWidget* parent)
    : TDomainSettingsPage(ctx, QStringLiteral("Web访问"), parent) {
  setObjectName(QStringLiteral("TfdaWebAccess"));
  ckAllowWebSignupAccount = new QCheckBox(QStringLiteral("允许 Web 方式申请新帐号"), this);
  ckAllowWebSignupAccount->setObjectName(QStringLiteral("ckAllowWebSignupAccount"));
  // Megabytes times 1048576 must fit the 32-bit member.
  edWebNewUserSpaceQuota = NewSpin(QStringLiteral("edWebNewUserSpaceQuota"), -1, kMaxMB, this);
  edWebNewUserMailNumQuota =
      NewSpin(QStringLiteral("edWebNewUserMailNumQuota"), -1, std::numeric_limits<int>::max(), this);
  mReservedNames = new QPlainTextEdit(this);
  mReservedNames->setObjectName(QStringLiteral("mReservedNames"));
  mReservedNames->setLineWrapMode(QPlainTextEdit::NoWrap);
  Watch(ckAllowWebSignupAccount);
  Watch(edWebNewUserSpaceQuota);
  Watch(edWebNewUserMailNumQuota);
  Watch(mReservedNames);

  Body()->addWidget(ckAllowWebSignupAccount);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  auto* quota = new QHBoxLayout;
  quota->addWidget(edWebNewUserSpaceQuota);
  quota->addWidget(NewLabel(QStringLiteral("MB"), this));
  quota->addStretch(1);
  form->addRow(NewLabel(QStringLiteral("Web 新用户空间限额"), this), quota);
  form->addRow(NewLabel(QStringLiteral("Web 新用户邮件数量限额"), this), edWebNewUserMailNumQuota);
  Body()->addLayout(form);
  Body()->addWidget(NewLabel(QStringLiteral("保留的用户名"), this));
  Body()->addWidget(mReservedNames, 1);
  AddSaveRow();
  auto enable = [this](bool on) {
    edWebNewUserSpaceQuota->setEnabled(on);
    edWebNewUserMailNumQuota->setEnabled(on);
    mReservedNames->setEnabled(on);
  };
  connect(ckAllowWebSignupAccount, &QCheckBox::toggled, this, enable);
  enable(false);
}

void TfdaWebAccess::LoadDomain(TDomain& d) {
  ckAllowWebSignupAccount->setChecked(d.get_AllowWebSignupAccount());
  const bool on = ckAllowWebSignupAccount->isChecked();
  edWebNewUserSpaceQuota->setEnabled(on);
  edWebNewUserMailNumQuota->setEnabled(on);
  mReservedNames->setEnabled(on);
  edWebNewUserSpaceQuota->setValue(WebQuotaMB(d.get_WebNewUserSpaceQuota()));
  edWebNewUserMailNumQuota->setValue(d.get_WebNewUserMailNumQuota());
  mReservedNames->setPlainText(MemberToLines(d.get_ReservedNames()));
}

void TfdaWebAccess::StoreDomain(TDomain& d) {
  d.put_AllowWebSignupAccount(ckAllowWebSignupAccount->isChecked());
  if (edWebNewUserSpaceQuota->value() != WebQuotaMB(d.get_WebNewUserSpaceQuota()))
    d.put_WebNewUserSpaceQuota(QuotaBytes(edWebNewUserSpaceQuota->value()));
  d.put_WebNewUserMailNumQuota(edWebNewUserMailNumQuota->value());
  d.put_ReservedNames(LinesToMember(mReservedNames->toPlainText()));
}

}  // namespace qv::console
