/*
 * Manages the domain's external POP3 mailbox list and its add and edit dialogs. Fill takes the
 * current domain's TOutPOP3s collection into list_ and adds one row per entry, showing name,
 * server and account. The dialogs are made once in the constructor, reach that collection through
 * the page, and report back with AddMailboxItem and RefreshSelected. Rows are matched to entries
 * by the name in column 0, which is the key for delete and edit. Passwords only appear in the
 * dialogs' masked edits.
 */
#include "console/udaOutPOP3s.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "directory/ucDomain.h"
#include "store/uText.h"

namespace qv::console {

namespace {
// The column order of name, server and account matches the header captions passed to TListPage.
void SetRow(QTreeWidgetItem* item, TOutPOP3& e) {
  item->setText(0, Q(e.get_Name()));
  item->setText(1, Q(e.get_Server()));
  item->setText(2, Q(e.get_Account()));
}
}  // namespace

TfdaOutPOP3s::TfdaOutPOP3s(TConsoleContext& ctx, QWidget* parent)
    : TListPage(ctx, QStringLiteral("域外部POP3邮箱"), QStringLiteral("域外部POP3邮箱列表"),
                QStringLiteral("lvOutPOP3s"),
                {QStringLiteral("名字"), QStringLiteral("服务器地址"), QStringLiteral("帐号")}, parent) {
  setObjectName(QStringLiteral("TfdaOutPOP3s"));
  SetCountFormat(QStringLiteral("( %1 )"), true);
  QLabel* tip = NewLabel(QStringLiteral("服务器自动从上面的POP3帐号下载邮件, 将在本地域内再次投递给本域的用户。\r\n"
                                        "对于地址错误的邮件, 如果域允许接收未知用户的邮件, "
                                        "由该邮件被投递给有关用户。如果域不接收未知用户的邮件, 则该邮件被删除"),
                         this);
  tip->setWordWrap(true);
  // Inserted before the body's last item instead of appended, so the tip sits above whatever the
  // base page placed last.
  Body()->insertWidget(Body()->count() - 1, tip);
  addDialog_ = new TfdaOutPOP3Add(this);
  editDialog_ = new TfdaOutPOP3Edit(this);
}

void TfdaOutPOP3s::Fill() {
  // list_ is replaced on every fill. Add, delete and edit all work on this collection, so they
  // depend on a prior Fill.
  list_ = ctx_.currentDomain->GetOutPOP3List();
  for (std::int32_t i = 0; i < list_->get_Count(); ++i) {
    TRef<TOutPOP3> e = list_->get_Item(i);
    // Null items from get_Item are skipped, so the row count can be lower than get_Count.
    if (!e) continue;
    auto* item = new QTreeWidgetItem;
    SetRow(item, *e);
    List()->addTopLevelItem(item);
  }
}

void TfdaOutPOP3s::AddMailboxItem(TOutPOP3& entry) {
  auto* item = new QTreeWidgetItem;
  SetRow(item, entry);
  AppendAndSelect(item);
}

void TfdaOutPOP3s::RefreshSelected(TOutPOP3& entry) {
  if (QTreeWidgetItem* item = SelectedItem()) SetRow(item, entry);
}

void TfdaOutPOP3s::OnAdd() {
  addDialog_->Prepare();
  addDialog_->exec();
}

void TfdaOutPOP3s::OnDelete(QTreeWidgetItem* item) {
  const QString name = item->text(0);
  if (!AskYesNo(this, QStringLiteral("本操作是不能恢复的。\r\n您真的要删除外部POP3帐号 %1 吗?").arg(name))) return;
  // The row is removed only when list_ exists and the Delete by name ran to its end inside
  // Guarded; otherwise the row stays.
  if (!list_ || !Guarded(this, [&] { list_->Delete(S(name)); })) return;
  delete item;
  UpdateCount();
  UpdateButtons();
}

void TfdaOutPOP3s::OnEdit(QTreeWidgetItem* item) {
  TRef<TOutPOP3> found;
  // A linear search by the row's name that stops at the first entry whose name equals the column 0
  // text. With duplicate names, the first one is edited.
  if (!list_ || !Guarded(this, [&] {
        for (std::int32_t i = 0; i < list_->get_Count() && !found; ++i) {
          TRef<TOutPOP3> e = list_->get_Item(i);
          if (e && Q(e->get_Name()) == item->text(0)) found = e;
        }
      }))
    return;
  // If no entry matches, for example because it was deleted since the last Fill, no dialog opens.
  if (!found) return;
  editDialog_->Prepare(found);
  editDialog_->exec();
}

namespace {
void Field(QGridLayout* g, int row, const QString& caption, QWidget* field, QWidget* parent) {
  g->addWidget(NewLabel(caption, parent), row, 0);
  g->addWidget(field, row, 1);
}
}  // namespace

TfdaOutPOP3Add::TfdaOutPOP3Add(TfdaOutPOP3s* page)
    : TModalDialog(QStringLiteral("TfdaOutPOP3Add"), QStringLiteral("添加外部POP3帐号"), page), page_(page) {
  auto* g = new QGridLayout;
  edName = NewEdit(QStringLiteral("edName"), this);
  edServer = NewEdit(QStringLiteral("edServer"), this);
  edAccount = NewEdit(QStringLiteral("edAccount"), this);
  edPassword = NewEdit(QStringLiteral("edPassword"), this, true);
  Field(g, 0, QStringLiteral("名字"), edName, this);
  Field(g, 1, QStringLiteral("POP3 服务器"), edServer, this);
  Field(g, 2, QStringLiteral("帐号"), edAccount, this);
  Field(g, 3, QStringLiteral("密码"), edPassword, this);
  Body()->addLayout(g);
  FinishLayout();
}

void TfdaOutPOP3Add::Prepare() {
  for (QLineEdit* e : {edName, edServer, edAccount, edPassword}) e->clear();
  edName->setFocus();
}

bool TfdaOutPOP3Add::Accept() {
  // All four fields are trimmed, the password included, before the duplicate check and the Add.
  const std::string name = Trim(S(edName->text()));
  const std::string server = Trim(S(edServer->text()));
  const std::string account = Trim(S(edAccount->text()));
  const std::string password = Trim(S(edPassword->text()));
  TRef<TOutPOP3s> list = page_->Collection();
  // With no collection, the dialog just closes (true) without adding anything.
  if (!list) return true;
  bool taken = false;
  if (!Guarded(this, [&] {
        // Each existing name is compared exactly, with case, against the trimmed name. A failure
        // inside Guarded keeps the dialog open.
        for (std::int32_t i = 0; i < list->get_Count() && !taken; ++i)
          if (TRef<TOutPOP3> e = list->get_Item(i); e && e->get_Name() == name) taken = true;
      }))
    return false;
  if (taken) {
    ShowError(this, QStringLiteral("已经有同名的外部POP3帐号存在, 请另外换一个名字!"));
    edName->setFocus();
    return false;
  }
  bool added = false;
  GuardedAdd(this, [&] {
    // added is set only if the lambda runs to its end inside GuardedAdd. A null entry still counts
    // as added but gets no row.
    TRef<TOutPOP3> e = list->Add(name, server, account, password);
    if (e) page_->AddMailboxItem(*e);
    added = true;
  });
  // A refused name (the library's text was shown) keeps the dialog open.
  if (!added) edName->setFocus();
  return added;
}

TfdaOutPOP3Edit::TfdaOutPOP3Edit(TfdaOutPOP3s* page)
    : TModalDialog(QStringLiteral("TfdaOutPOP3Edit"), QStringLiteral("修改外部POP3帐号"), page), page_(page) {
  auto* g = new QGridLayout;
  lbName = NewLabel({}, this);
  lbName->setObjectName(QStringLiteral("lbName"));
  edServer = NewEdit(QStringLiteral("edServer"), this);
  edAccount = NewEdit(QStringLiteral("edAccount"), this);
  edPassword = NewEdit(QStringLiteral("edPassword"), this, true);
  Field(g, 0, QStringLiteral("名字"), lbName, this);
  Field(g, 1, QStringLiteral("POP3 服务器"), edServer, this);
  Field(g, 2, QStringLiteral("帐号"), edAccount, this);
  Field(g, 3, QStringLiteral("密码"), edPassword, this);
  Body()->addLayout(g);
  FinishLayout();
}

void TfdaOutPOP3Edit::Prepare(TRef<TOutPOP3> entry) {
  entry_ = std::move(entry);
  // entry_ must not be null; OnEdit only calls this with an entry it found. The name is shown as a
  // label, so it cannot be changed here.
  lbName->setText(Q(entry_->get_Name()));
  edServer->setText(Q(entry_->get_Server()));
  edAccount->setText(Q(entry_->get_Account()));
  edPassword->setText(Q(entry_->get_Password()));
  edServer->setFocus();
}

bool TfdaOutPOP3Edit::Accept() {
  // The three fields are stored and saved with SetInfo in one Guarded step. On failure the dialog
  // stays open and the row is not refreshed.
  if (!Guarded(this, [&] {
        entry_->put_Server(Trim(S(edServer->text())));
        entry_->put_Account(Trim(S(edAccount->text())));
        entry_->put_Password(Trim(S(edPassword->text())));
        entry_->SetInfo();
      }))
    return false;
  // Updates the selected row, which is the one OnEdit opened this dialog for.
  page_->RefreshSelected(*entry_);
  return true;
}

}  // namespace qv::console
