#include "console/udaBanned.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

TfdaBanned::TfdaBanned(TConsoleContext& ctx, QWidget* parent)
    : TDomainSettingsPage(ctx, QStringLiteral("禁止"), parent) {
  setObjectName(QStringLiteral("TfdaBanned"));
  auto* g = new QGridLayout;
  auto memo = [&](const char* name, const QString& caption, int column) {
    auto* m = new QPlainTextEdit(this);
    m->setObjectName(QString::fromLatin1(name));
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    g->addWidget(NewLabel(caption, this), 0, column);
    g->addWidget(m, 1, column);
    Watch(m);
    return m;
  };
  mBannedIPs = memo("mBannedIPs", QStringLiteral("禁止的IP地址列表"), 0);
  mBannedDomains = memo("mBannedDomains", QStringLiteral("禁止的域名列表"), 1);
  mBannedMailboxes = memo("mBannedMailboxes", QStringLiteral("禁止的发件人邮箱列表"), 2);
  g->setRowStretch(1, 1);
  Body()->addLayout(g, 1);
  AddSaveRow();
}

void TfdaBanned::LoadDomain(TDomain& d) {
  mBannedIPs->setPlainText(MemberToLines(d.get_BannedIPAddresses()));
  mBannedDomains->setPlainText(MemberToLines(d.get_BannedDomains()));
  mBannedMailboxes->setPlainText(MemberToLines(d.get_BannedMailboxes()));
}

void TfdaBanned::StoreDomain(TDomain& d) {
  d.put_BannedIPAddresses(LinesToMember(mBannedIPs->toPlainText()));
  d.put_BannedDomains(LinesToMember(mBannedDomains->toPlainText()));
  d.put_BannedMailboxes(LinesToMember(mBannedMailboxes->toPlainText()));
}

}  // namespace qv::console
