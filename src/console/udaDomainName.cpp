/*
 * Builds the read-only summary page of the current domain. The constructor lays out ten caption
 * and value label pairs in a two-column grid. PageShow clears them and, when a domain is bound,
 * reads its info once with GetInfo and fills each value. Byte quotas are shown in MB through
 * QuotaMBRoundedUp, and limits of zero or below as "无限". Reading runs inside Guarded, so the
 * labels filled before an error keep their text and the rest stay empty.
 */
#include "console/udaDomainName.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uDomainPage.h"
#include "directory/ucAliases.h"
#include "store/uDateTime.h"

namespace qv::console {

namespace {

// Colours a label's text by changing the WindowText role on a copy of its palette. It is used for
// the link-coloured values and for the green or red on-off states.
void Paint(QLabel* l, const QColor& color) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color);
  l->setPalette(p);
}

QString MBOrUnlimited(double bytes) {
  // The negated test sends 0, negative values and NaN to "无限", so 0 and -1 both show "无限". Any
  // positive byte count goes through QuotaMBRoundedUp and gets " MB" appended.
  if (!(bytes > 0)) return QStringLiteral("无限");
  return QString::number(QuotaMBRoundedUp(bytes)) + QStringLiteral(" MB");
}

// Counts below 1 mean no limit: 0 and -1 both show "无限", while 50 shows "50".
QString CountOrUnlimited(std::int32_t n) { return n < 1 ? QStringLiteral("无限") : QString::number(n); }

}  // namespace

TfdaDomainName::TfdaDomainName(TConsoleContext& ctx, QWidget* parent)
    : TPage(ctx, QStringLiteral("域:"), parent) {
  setObjectName(QStringLiteral("TfdaDomainName"));
  // Looks up the title label by its object name. It may be absent, so PageShow checks it for null
  // before use.
  title_ = findChild<QLabel*>(QStringLiteral("lbTitle"));
  auto* group = new QGroupBox(QStringLiteral("摘要"), this);
  group->setObjectName(QStringLiteral("gbSummary"));
  auto* grid = new QGridLayout(group);
  lbStatus = AddLine(grid, "lbStatus", QStringLiteral("状态"));
  lbCreatedDate = AddLine(grid, "lbCreatedDate", QStringLiteral("创建日期"));
  lbSpaceQuota = AddLine(grid, "lbSpaceQuota", QStringLiteral("空间限额(MB)"));
  lbAllocatedSpace = AddLine(grid, "lbAllocatedSpace", QStringLiteral("已分配空间(MB)"));
  lbMaxUserNum = AddLine(grid, "lbMaxUserNum", QStringLiteral("最大用户数"));
  lbUserCount = AddLine(grid, "lbUserCount", QStringLiteral("当前用户数"));
  lbAliasCount = AddLine(grid, "lbAliasCount", QStringLiteral("别名数"));
  lbWebSignup = AddLine(grid, "lbWebSignup", QStringLiteral("允许以方式Web申请帐号"));
  lbWebSpaceQuota = AddLine(grid, "lbWebSpaceQuota", QStringLiteral("通过Web申请的新帐号预置空间限额"));
  lbWebMailNumQuota = AddLine(grid, "lbWebMailNumQuota", QStringLiteral("通过Web申请的新帐号预置邮件数限额"));
  grid->setColumnStretch(1, 1);
  Body()->addWidget(group);
  Body()->addStretch(1);
}

QLabel* TfdaDomainName::AddLine(QGridLayout* grid, const char* name, const QString& caption) {
  // Each call appends one row at the grid's current row count, so rows appear in call order, with
  // the caption in column 0 and the value in column 1.
  const int row = grid->rowCount();
  grid->addWidget(NewLabel(caption + QStringLiteral(":"), this), row, 0);
  QLabel* value = NewLabel({}, this);
  value->setObjectName(QString::fromLatin1(name));
  Paint(value, palette().color(QPalette::Link));
  grid->addWidget(value, row, 1);
  return value;
}

void TfdaDomainName::PageShow() {
  // Showing this page clears the shared modified flag, since nothing on it can be edited.
  ctx_.modified = false;
  if (title_) title_->setText(QStringLiteral("域:") + Q(ctx_.currentDomainName));
  // Clearing first means no value from a previously shown domain survives an unbound domain, the
  // early return below or a failed read.
  for (QLabel* l : {lbStatus, lbCreatedDate, lbSpaceQuota, lbAllocatedSpace, lbMaxUserNum, lbUserCount, lbAliasCount,
                    lbWebSignup, lbWebSpaceQuota, lbWebMailNumQuota})
    l->clear();
  // Needs both a current domain name and a bound domain object. Otherwise the page stays blank
  // apart from the title.
  if (ctx_.currentDomainName.empty() || !ctx_.currentDomain->IsBound()) return;
  const QColor link = palette().color(QPalette::Link);
  const QColor green(0, 128, 0);
  auto onOff = [&](QLabel* l, bool on) {
    l->setText(on ? QStringLiteral("允许") : QStringLiteral("禁止"));
    Paint(l, on ? green : QColor(Qt::red));
  };
  Guarded(this, [&] {
    TDomain& d = *ctx_.currentDomain;
    d.GetInfo();
    onOff(lbStatus, d.get_Enabled());
    lbCreatedDate->setText(Q(FormatDateTime(d.get_CreatedDate().value)));
    lbSpaceQuota->setText(MBOrUnlimited(d.get_SpaceQuota()));
    lbAllocatedSpace->setText(QString::number(QuotaMBRoundedUp(d.get_AllocatedSpace())) + QStringLiteral(" MB"));
    lbMaxUserNum->setText(CountOrUnlimited(d.get_MaxUserNum()));
    lbUserCount->setText(QString::number(d.get_UserCount()));
    lbAliasCount->setText(QString::number(d.Aliases()->get_Count()));
    onOff(lbWebSignup, d.get_AllowWebSignupAccount());
    lbWebSpaceQuota->setText(MBOrUnlimited(d.get_WebNewUserSpaceQuota()));
    lbWebMailNumQuota->setText(CountOrUnlimited(d.get_WebNewUserMailNumQuota()));
  });
  // Resets the value labels to the current link colour. lbStatus and lbWebSignup are left out so
  // they keep the green or red that onOff gave them.
  for (QLabel* l : {lbCreatedDate, lbSpaceQuota, lbAllocatedSpace, lbMaxUserNum, lbUserCount, lbAliasCount,
                    lbWebSpaceQuota, lbWebMailNumQuota})
    Paint(l, link);
}

}  // namespace qv::console
