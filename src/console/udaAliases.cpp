#include "console/udaAliases.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "directory/ucUsers.h"
#include "store/uFunction.h"
#include "store/uSettings.h"
#include "store/uText.h"

namespace qv::console {

namespace {
constexpr int kUsersRole = Qt::UserRole;

QStringList NamesOf(const std::string& userNames) {
  QStringList out;
  for (const std::string& line : SplitLines(userNames))
    if (!Trim(line).empty()) out << Q(Trim(line));
  return out;
}
}  // namespace

QStringList DomainUserNames(TConsoleContext& ctx) {
  QStringList names;
  Guarded(nullptr, [&] {
    for (const std::string& n : ctx.currentDomain->get_Users()->Names()) names << Q(n);
  });
  return names;
}

// ---- the page ----------------------------------------------------------------------------

TfdaAliases::TfdaAliases(TConsoleContext& ctx, QWidget* parent)
    : TListPage(ctx, QStringLiteral("别名"), QStringLiteral("别名列表"), QStringLiteral("lvAliases"),
                {QStringLiteral("别名"), QStringLiteral("对应的用户")}, parent) {
  setObjectName(QStringLiteral("TfdaAliases"));
  SetCountFormat(QStringLiteral("( %1 )"), true);
  addDialog_ = new TfdaAliasAdd(ctx, this);
  editDialog_ = new TfdaAliasEdit(ctx, this);
}

void TfdaAliases::SetRow(QTreeWidgetItem* item, const QString& name, const std::string& userNames) {
  item->setText(0, name);
  item->setData(1, kUsersRole, Q(userNames));
  item->setText(1, NamesOf(userNames).join(QStringLiteral(", ")));
}

void TfdaAliases::Fill() {
  aliases_ = ctx_.currentDomain->Aliases();
  for (std::int32_t i = 0; i < aliases_->get_Count(); ++i) {
    TRef<TAlias> a = aliases_->get_Item(i);
    if (!a) continue;
    auto* item = new QTreeWidgetItem;
    SetRow(item, Q(a->get_Name()), a->get_UserNames());
    List()->addTopLevelItem(item);
  }
}

void TfdaAliases::AddAliasItem(TAlias& alias) {
  auto* item = new QTreeWidgetItem;
  SetRow(item, Q(alias.get_Name()), alias.get_UserNames());
  AppendAndSelect(item);
}

void TfdaAliases::SetSelectedUsers(const std::string& userNames) {
  if (QTreeWidgetItem* item = SelectedItem()) SetRow(item, item->text(0), userNames);
}

void TfdaAliases::OnAdd() {
  addDialog_->Prepare();
  addDialog_->exec();
}

void TfdaAliases::OnDelete(QTreeWidgetItem* item) {
  const QString name = item->text(0);
  if (!AskYesNo(this, QStringLiteral("本操作是不能恢复的。\r\n您真的要删除别名 %1 吗?").arg(name))) return;
  bool removed = false;
  Guarded(this, [&] { removed = ctx_.currentDomain->Aliases()->Delete(S(name)); });
  if (!removed) return;
  delete item;
  UpdateCount();
  UpdateButtons();
}

void TfdaAliases::OnEdit(QTreeWidgetItem* item) {
  auto alias = MakeRef<TAlias>();
  if (!Guarded(this, [&] { alias->BindAlias(S(item->text(0)) + "@" + ctx_.currentDomainName); })) return;
  editDialog_->Prepare(alias);
  editDialog_->exec();
}

// ---- the chooser ---------------------------------------------------------------------------

TUserChooser::TUserChooser(QWidget* parent) : QWidget(parent) {
  auto* g = new QGridLayout(this);
  g->setContentsMargins(0, 0, 0, 0);
  lbChosen = new QListWidget(this);
  lbChosen->setObjectName(QStringLiteral("lbChosen"));
  lbAvailable = new QListWidget(this);
  lbAvailable->setObjectName(QStringLiteral("lbAvailable"));
  for (QListWidget* l : {lbChosen, lbAvailable}) l->setSelectionMode(QAbstractItemView::ExtendedSelection);
  bnSelect = NewButton(QStringLiteral("bnSelect"), QStringLiteral("< 选择"), this);
  bnUnselect = NewButton(QStringLiteral("bnUnselect"), QStringLiteral("取消 >"), this);
  g->addWidget(NewLabel(QStringLiteral("别名对应的用户"), this), 0, 0);
  g->addWidget(NewLabel(QStringLiteral("可选择的用户"), this), 0, 2);
  g->addWidget(lbChosen, 1, 0, 2, 1);
  g->addWidget(bnSelect, 1, 1, Qt::AlignBottom);
  g->addWidget(bnUnselect, 2, 1, Qt::AlignTop);
  g->addWidget(lbAvailable, 1, 2, 2, 1);
  connect(bnSelect, &QPushButton::clicked, this, [this] { Move(lbAvailable, lbChosen); });
  connect(bnUnselect, &QPushButton::clicked, this, [this] { Move(lbChosen, lbAvailable); });
  connect(lbChosen, &QListWidget::itemSelectionChanged, this, &TUserChooser::UpdateButtons);
  connect(lbAvailable, &QListWidget::itemSelectionChanged, this, &TUserChooser::UpdateButtons);
  UpdateButtons();
}

void TUserChooser::Set(const QStringList& chosen, const QStringList& available) {
  lbChosen->clear();
  lbAvailable->clear();
  lbChosen->addItems(chosen);
  lbAvailable->addItems(available);
  UpdateButtons();
}

QStringList TUserChooser::Chosen() const {
  QStringList out;
  for (int i = 0; i < lbChosen->count(); ++i) out << lbChosen->item(i)->text();
  return out;
}

void TUserChooser::Move(QListWidget* from, QListWidget* to) {
  QStringList moved;
  for (int i = 0; i < from->count();) {
    if (from->item(i)->isSelected()) {
      moved << from->item(i)->text();
      delete from->takeItem(i);
    } else {
      ++i;
    }
  }
  to->addItems(moved);
  from->clearSelection();
  if (from->count() > 0) {
    from->setCurrentRow(0);
    from->item(0)->setSelected(true);
  }
  UpdateButtons();
}

void TUserChooser::UpdateButtons() {
  bnSelect->setEnabled(!lbAvailable->selectedItems().isEmpty());
  bnUnselect->setEnabled(!lbChosen->selectedItems().isEmpty());
}

// ---- add ----------------------------------------------------------------------------------

TfdaAliasAdd::TfdaAliasAdd(TConsoleContext& ctx, TfdaAliases* page)
    : TModalDialog(QStringLiteral("TfdaAliasAdd"), QStringLiteral("添加新的别名"), page), ctx_(ctx), page_(page) {
  auto* row = new QHBoxLayout;
  edAliasName = NewEdit(QStringLiteral("edAliasName"), this);
  row->addWidget(NewLabel(QStringLiteral("别名"), this));
  row->addWidget(edAliasName, 1);
  Body()->addLayout(row);
  chooser_ = new TUserChooser(this);
  Body()->addWidget(chooser_, 1);
  FinishLayout();
}

void TfdaAliasAdd::Prepare() {
  edAliasName->clear();
  chooser_->Set({}, DomainUserNames(ctx_));
  edAliasName->setFocus();
}

bool TfdaAliasAdd::Accept() {
  const std::string name = Trim(S(edAliasName->text()));
  auto refuse = [this](const QString& text) {
    ShowError(this, text);
    edAliasName->setFocus();
    return false;
  };
  if (name.empty()) return refuse(QStringLiteral("请输入别名的名字!"));
  if (!IsSafeName(name) || !IsAliasOrListName(name)) return refuse(QStringLiteral("别名的名字中有非法字符!"));
  bool taken = false;
  if (!Guarded(this, [&] { taken = ctx_.currentDomain->NameExists(name); })) return false;
  if (taken) return refuse(QStringLiteral("这个名字已在使用, 请另换一个名字!"));
  std::string users;
  for (const QString& n : chooser_->Chosen()) users += S(n) + "\r\n";
  GuardedAdd(this, [&] {
    TRef<TAliases> aliases = page_->Aliases() ? page_->Aliases() : ctx_.currentDomain->Aliases();
    if (TRef<TAlias> alias = aliases->Add(name, users)) page_->AddAliasItem(*alias);
  });
  return true;
}

// ---- edit ---------------------------------------------------------------------------------

TfdaAliasEdit::TfdaAliasEdit(TConsoleContext& ctx, TfdaAliases* page)
    : TModalDialog(QStringLiteral("TfdaAliasEdit"), QStringLiteral("修改别名属性"), page), ctx_(ctx), page_(page) {
  auto* row = new QHBoxLayout;
  lbAliasName = NewLabel({}, this);
  lbAliasName->setObjectName(QStringLiteral("lbAliasName"));
  row->addWidget(NewLabel(QStringLiteral("别名"), this));
  row->addWidget(lbAliasName, 1);
  Body()->addLayout(row);
  chooser_ = new TUserChooser(this);
  Body()->addWidget(chooser_, 1);
  FinishLayout();
}

void TfdaAliasEdit::Prepare(TRef<TAlias> alias) {
  alias_ = std::move(alias);
  lbAliasName->setText(Q(alias_->get_Name()));
  const QStringList chosen = NamesOf(alias_->get_UserNames());
  QStringList available;
  for (const QString& n : DomainUserNames(ctx_))
    if (!chosen.contains(n, Qt::CaseInsensitive)) available << n;
  chooser_->Set(chosen, available);
}

bool TfdaAliasEdit::Accept() {
  std::string users;
  for (const QString& n : chooser_->Chosen()) users += S(n) + "\r\n";
  if (!Guarded(this, [&] { alias_->put_UserNames(users); })) return false;
  page_->SetSelectedUsers(users);
  return true;
}

}  // namespace qv::console
