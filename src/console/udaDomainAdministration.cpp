#include "console/udaDomainAdministration.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uDomainAdd.h"
#include "console/uDomainPage.h"
#include "console/uListPage.h"
#include "console/uMain.h"
#include "store/uDateTime.h"

namespace qv::console {

namespace {

QIcon EnabledImage(const QWidget* w, bool enabled) {
  return w->style()->standardIcon(enabled ? QStyle::SP_DriveNetIcon : QStyle::SP_BrowserStop);
}

}  // namespace

TfdaDomainAdministration::TfdaDomainAdministration(TConsoleContext& ctx, TfMain& main, QWidget* parent)
    : TPage(ctx, QStringLiteral("域管理"), parent), main_(main) {
  setObjectName(QStringLiteral("TfdaDomainAdministration"));
  addDialog_ = new TfDomainAdd(ctx, this);
  auto* label = NewLabel(QStringLiteral("域名列表"), this);
  label->setObjectName(QStringLiteral("lbDomains"));
  Body()->addWidget(label);
  lvDomains = new QTreeWidget(this);
  lvDomains->setObjectName(QStringLiteral("lvDomains"));
  lvDomains->setRootIsDecorated(false);
  lvDomains->setSelectionMode(QAbstractItemView::SingleSelection);
  lvDomains->setUniformRowHeights(true);
  lvDomains->setHeaderLabels({QStringLiteral("域名"), QStringLiteral("最大用户数"), QStringLiteral("当前用户数"),
                              QStringLiteral("空间限额(MB)"), QStringLiteral("已分配空间(MB)"),
                              QStringLiteral("创建日期")});
  lvDomains->header()->resizeSection(0, 170);
  Body()->addWidget(lvDomains, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  bnNew = NewButton(QStringLiteral("bnNew"), QStringLiteral("新建域"), this);
  bnDelete = NewButton(QStringLiteral("bnDelete"), QStringLiteral("删除"), this);
  bnEdit = NewButton(QStringLiteral("bnEdit"), QStringLiteral("修改"), this);
  buttons->addWidget(bnNew);
  buttons->addWidget(bnDelete);
  buttons->addWidget(bnEdit);
  Body()->addLayout(buttons);

  connect(lvDomains, &QTreeWidget::itemSelectionChanged, this, &TfdaDomainAdministration::UpdateButtons);
  connect(lvDomains, &QTreeWidget::itemChanged, this, &TfdaDomainAdministration::OnItemChanged);
  connect(lvDomains, &QTreeWidget::itemDoubleClicked, this, &TfdaDomainAdministration::OnOpen);
  connect(bnNew, &QPushButton::clicked, this, &TfdaDomainAdministration::OnNew);
  connect(bnDelete, &QPushButton::clicked, this, &TfdaDomainAdministration::OnDelete);
  connect(bnEdit, &QPushButton::clicked, this, [this] {
    if (QTreeWidgetItem* item = Selected()) OnOpen(item);
  });
  connect(&main_, &TfMain::domainTreeRebuilt, this, &TfdaDomainAdministration::Fill);
  UpdateButtons();
}

void TfdaDomainAdministration::PageShow() { ctx_.modified = false; }

void TfdaDomainAdministration::Fill() {
  filling_ = true;
  lvDomains->clear();
  Guarded(this, [this] {
    TDomains& domains = *ctx_.domains;
    for (std::int32_t i = 0; i < domains.get_Count(); ++i) {
      TRef<TDomain> d = domains.get_Item(i);
      if (!d) continue;
      auto* item = new QTreeWidgetItem(lvDomains);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setText(0, Q(d->get_DomainName()));
      item->setCheckState(0, d->get_Enabled() ? Qt::Checked : Qt::Unchecked);
      item->setIcon(0, EnabledImage(this, d->get_Enabled()));
      item->setText(1, d->get_MaxUserNum() < 1 ? QStringLiteral("无限") : QString::number(d->get_MaxUserNum()));
      item->setText(2, QString::number(d->get_UserCount()));
      item->setText(3, !(d->get_SpaceQuota() > 0) ? QStringLiteral("无限")
                                                   : QString::number(QuotaMBRoundedUp(d->get_SpaceQuota())));
      item->setText(4, QString::number(QuotaMBRoundedUp(d->get_AllocatedSpace())));
      item->setText(5, Q(FormatDateTime(d->get_CreatedDate().value)));
    }
  });
  filling_ = false;
  UpdateButtons();
}

QTreeWidgetItem* TfdaDomainAdministration::Selected() const {
  const auto sel = lvDomains->selectedItems();
  return sel.isEmpty() ? nullptr : sel.front();
}

void TfdaDomainAdministration::UpdateButtons() {
  const int n = static_cast<int>(lvDomains->selectedItems().size());
  bnDelete->setEnabled(n >= 1);
  bnEdit->setEnabled(n == 1);
}

void TfdaDomainAdministration::OnNew() {
  addDialog_->Reset();
  if (addDialog_->exec() == QDialog::Accepted) main_.RebuildDomainTree();
}

void TfdaDomainAdministration::OnDelete() {
  QTreeWidgetItem* item = Selected();
  if (!item) return;
  if (lvDomains->topLevelItemCount() == 1) {
    ShowError(this, QStringLiteral("最后一个域不能删除!"));
    return;
  }
  const QString name = item->text(0);
  const int pos = lvDomains->indexOfTopLevelItem(item);
  if (!AskYesNo(this, QStringLiteral("域被删除后是不可恢复的。\r\n您真的要删除域 %1 吗?").arg(name))) return;
  Guarded(this, [&] { ctx_.domains->Delete(S(name)); });
  // The current-domain object must not stay bound to a domain that is gone.
  if (QString::compare(Q(ctx_.currentDomainName), name, Qt::CaseInsensitive) == 0) {
    ctx_.currentDomain = MakeRef<TDomain>();
    ctx_.currentDomainName.clear();
  }
  main_.RebuildDomainTree();
  if (pos < lvDomains->topLevelItemCount()) {
    lvDomains->setCurrentItem(lvDomains->topLevelItem(pos));
    lvDomains->topLevelItem(pos)->setSelected(true);
  }
}

void TfdaDomainAdministration::OnOpen(QTreeWidgetItem* item) {
  if (!item) return;
  if (QTreeWidgetItem* node = main_.DomainNode(item->text(0))) main_.Tree()->setCurrentItem(node);
}

void TfdaDomainAdministration::OnItemChanged(QTreeWidgetItem* item) {
  if (filling_ || !item) return;
  const bool on = item->checkState(0) == Qt::Checked;
  const std::string name = S(item->text(0));
  bool stored = !on;
  Guarded(this, [&] {
    ctx_.currentDomain = MakeRef<TDomain>();
    ctx_.currentDomainName = name;
    ctx_.currentDomain->BindDomain(name);
    TDomain& d = *ctx_.currentDomain;
    d.GetInfo();
    if (d.get_Enabled() != on) {
      d.put_Enabled(on);
      d.SetInfo();
    }
    stored = d.get_Enabled();
  });
  filling_ = true;
  item->setCheckState(0, stored ? Qt::Checked : Qt::Unchecked);
  item->setIcon(0, EnabledImage(this, stored));
  filling_ = false;
}

}  // namespace qv::console
