// The domain's public address book page "域公共地址簿" and its contact dialogs.
#pragma once

#include "automation/Automation.h"
#include "console/uListPage.h"
#include "directory/ucAddressBook.h"
#include "directory/ucContact.h"

namespace qv::console {

class TfdaAddressBookAdd;
class TfdaAddressBookEdit;

class TfdaAddressBook : public TListPage {
  Q_OBJECT
 public:
  explicit TfdaAddressBook(TConsoleContext& ctx, QWidget* parent = nullptr);
  TRef<TAddressBook> Book() const { return book_; }
  void AddContactItem(TContact& contact);
  void RefreshSelected(TContact& contact);
  static QString ContactIdOf(const QTreeWidgetItem* item);

 protected:
  void Fill() override;
  void OnAdd() override;
  void OnDelete(QTreeWidgetItem* item) override;
  void OnEdit(QTreeWidgetItem* item) override;

 private:
  TRef<TAddressBook> book_;
  TfdaAddressBookAdd* addDialog_;
  TfdaAddressBookEdit* editDialog_;
};

class TfdaAddressBookAdd : public TModalDialog {
  Q_OBJECT
 public:
  explicit TfdaAddressBookAdd(TfdaAddressBook* page);
  void Prepare();

 protected:
  bool Accept() override;

 private:
  TfdaAddressBook* page_;
  QLineEdit* edFirstName;
  QLineEdit* edLastName;
  QLineEdit* edEmail;
};

class TfdaAddressBookEdit : public TModalDialog {
  Q_OBJECT
 public:
  explicit TfdaAddressBookEdit(TfdaAddressBook* page);
  void Prepare(TRef<TContact> contact);

 protected:
  bool Accept() override;

 private:
  TfdaAddressBook* page_;
  TRef<TContact> contact_;
  QLineEdit* edFirstName;
  QLineEdit* edLastName;
  QLineEdit* edEmail;
};

}  // namespace qv::console
