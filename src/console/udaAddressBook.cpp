#include "console/udaAddressBook.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "directory/ucDomain.h"
#include "store/uText.h"

namespace qv::console {

namespace {
constexpr int kIdRole = Qt::UserRole;

void SetRow(QTreeWidgetItem* item, TContact& c) {
  item->setText(0, Q(c.get_FirstName()));
  item->setText(1, Q(c.get_LastName()));
  item->setText(2, Q(c.get_Email()));
  item->setData(0, kIdRole, Q(c.get_ContactID()));
}

void ContactFields(QDialog* d, QLayout* body, QLineEdit*& first, QLineEdit*& last, QLineEdit*& email) {
  auto* g = new QGridLayout;
  first = NewEdit(QStringLiteral("edFirstName"), d);
  last = NewEdit(QStringLiteral("edLastName"), d);
  email = NewEdit(QStringLiteral("edEmail"), d);
  g->addWidget(NewLabel(QStringLiteral("名"), d), 0, 0);
  g->addWidget(first, 0, 1);
  g->addWidget(NewLabel(QStringLiteral("姓"), d), 1, 0);
  g->addWidget(last, 1, 1);
  g->addWidget(NewLabel(QStringLiteral("邮件地址"), d), 2, 0);
  g->addWidget(email, 2, 1);
  static_cast<QBoxLayout*>(body)->addLayout(g);
}

void PutFields(TContact& c, QLineEdit* first, QLineEdit* last, QLineEdit* email) {
  c.put_FirstName(Trim(S(first->text())));
  c.put_LastName(Trim(S(last->text())));
  c.put_Email(Trim(S(email->text())));
}
}  // namespace

QString TfdaAddressBook::ContactIdOf(const QTreeWidgetItem* item) { return item->data(0, kIdRole).toString(); }

TfdaAddressBook::TfdaAddressBook(TConsoleContext& ctx, QWidget* parent)
    : TListPage(ctx, QStringLiteral("域公共地址簿"), QStringLiteral("域公共地址簿联系人列表"),
                QStringLiteral("lvContacts"), {QStringLiteral("名"), QStringLiteral("姓"), QStringLiteral("邮件地址")},
                parent) {
  setObjectName(QStringLiteral("TfdaAddressBook"));
  SetCountFormat(QStringLiteral("(联系人数: %1 )"), false);
  addDialog_ = new TfdaAddressBookAdd(this);
  editDialog_ = new TfdaAddressBookEdit(this);
}

void TfdaAddressBook::Fill() {
  book_ = ctx_.currentDomain->get_AddressBook();
  for (std::int32_t i = 0; i < book_->get_Count(); ++i) {
    TRef<TContact> c = book_->get_Item(i);
    if (!c) continue;
    auto* item = new QTreeWidgetItem;
    SetRow(item, *c);
    List()->addTopLevelItem(item);
  }
}

void TfdaAddressBook::AddContactItem(TContact& contact) {
  auto* item = new QTreeWidgetItem;
  SetRow(item, contact);
  AppendAndSelect(item);
}

void TfdaAddressBook::RefreshSelected(TContact& contact) {
  if (QTreeWidgetItem* item = SelectedItem()) SetRow(item, contact);
}

void TfdaAddressBook::OnAdd() {
  addDialog_->Prepare();
  addDialog_->exec();
}

void TfdaAddressBook::OnDelete(QTreeWidgetItem* item) {
  const QString who = item->text(0) + QLatin1Char(' ') + item->text(1);
  if (!AskYesNo(this, QStringLiteral("本操作是不能恢复的。\r\n您真的要删除联系人 %1 吗?").arg(who))) return;
  if (!Guarded(this, [&] {
        book_ = ctx_.currentDomain->get_AddressBook();
        book_->Delete(S(ContactIdOf(item)));
      }))
    return;
  delete item;
  UpdateCount();
  UpdateButtons();
}

void TfdaAddressBook::OnEdit(QTreeWidgetItem* item) {
  TRef<TContact> contact;
  if (!Guarded(this, [&] {
        if (!book_) book_ = ctx_.currentDomain->get_AddressBook();
        contact = book_->GetContact(S(ContactIdOf(item)));
      }) ||
      !contact)
    return;
  editDialog_->Prepare(contact);
  editDialog_->exec();
}

TfdaAddressBookAdd::TfdaAddressBookAdd(TfdaAddressBook* page)
    : TModalDialog(QStringLiteral("TfdaAddressBookAdd"), QStringLiteral("添加新联系人"), page), page_(page) {
  ContactFields(this, Body(), edFirstName, edLastName, edEmail);
  FinishLayout();
}

void TfdaAddressBookAdd::Prepare() {
  for (QLineEdit* e : {edFirstName, edLastName, edEmail}) e->clear();
  edFirstName->setFocus();
}

bool TfdaAddressBookAdd::Accept() {
  GuardedAdd(this, [&] {
    TRef<TAddressBook> book = page_->Book();
    if (!book) return;
    TRef<TContact> c = book->Add();
    PutFields(*c, edFirstName, edLastName, edEmail);
    page_->AddContactItem(*c);
  });
  return true;
}

TfdaAddressBookEdit::TfdaAddressBookEdit(TfdaAddressBook* page)
    : TModalDialog(QStringLiteral("TfdaAddressBookEdit"), QStringLiteral("编辑联系人属性"), page), page_(page) {
  ContactFields(this, Body(), edFirstName, edLastName, edEmail);
  FinishLayout();
}

void TfdaAddressBookEdit::Prepare(TRef<TContact> contact) {
  contact_ = std::move(contact);
  edFirstName->setText(Q(contact_->get_FirstName()));
  edLastName->setText(Q(contact_->get_LastName()));
  edEmail->setText(Q(contact_->get_Email()));
}

bool TfdaAddressBookEdit::Accept() {
  if (!Guarded(this, [&] { PutFields(*contact_, edFirstName, edLastName, edEmail); })) return false;
  page_->RefreshSelected(*contact_);
  return true;
}

}  // namespace qv::console
