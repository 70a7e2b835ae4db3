#include "console/usaBanned.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

TfsaBanned::TfsaBanned(TConsoleContext& ctx, QWidget* parent) : TSettingsPage(ctx, QStringLiteral("禁止"), parent) {
  setObjectName(QStringLiteral("TfsaBanned"));
  auto* g = new QGridLayout;
  auto memo = [&](const QString& name, const QString& caption, int column) {
    auto* m = new QPlainTextEdit(this);
    m->setObjectName(name);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    g->addWidget(NewLabel(caption, this), 0, column);
    g->addWidget(m, 1, column);
    Watch(m);
    return m;
  };
  mBannedIPs = memo(QStringLiteral("mBannedIPs"), QStringLiteral("禁止的IP地址列表"), 0);
  mBannedDomains = memo(QStringLiteral("mBannedDomains"), QStringLiteral("禁止的域名列表"), 1);
  mBannedMailboxes = memo(QStringLiteral("mBannedMailboxes"), QStringLiteral("禁止的发件人邮箱列表"), 2);
  g->setRowStretch(1, 1);
  Body()->addLayout(g, 1);
  AddSaveRow();
}

void TfsaBanned::Load() {
  TServer& s = *ctx_.server;
  s.GetInfo();
  mBannedIPs->setPlainText(MemberToLines(s.get_SMTP_Access_BannedIPAddresses()));
  mBannedDomains->setPlainText(MemberToLines(s.get_SMTP_Access_BannedDomains()));
  mBannedMailboxes->setPlainText(MemberToLines(s.get_SMTP_Access_BannedMailboxes()));
}

void TfsaBanned::Store() {
  TServer& s = *ctx_.server;
  s.GetInfo();
  s.put_SMTP_Access_BannedIPAddresses(LinesToMember(mBannedIPs->toPlainText()));
  s.put_SMTP_Access_BannedDomains(LinesToMember(mBannedDomains->toPlainText()));
  s.put_SMTP_Access_BannedMailboxes(LinesToMember(mBannedMailboxes->toPlainText()));
  s.SetInfo();
}

}  // namespace qv::console
