// The users page "用户" of a domain: its accounts with their state and
// quotas, a page of the list at a time, sorted by the column clicked (the
// Users collection's sort letters), and the add, delete and edit commands.
#pragma once

#include "automation/Automation.h"
#include "console/uListPage.h"
#include "directory/ucUsers.h"

class QPushButton;
class QLabel;

namespace qv::console {

class TfUserAdd;
class TfUserEdit;

class TfdaUsers : public TListPage {
  Q_OBJECT
 public:
  explicit TfdaUsers(TConsoleContext& ctx, QWidget* parent = nullptr);

  TfUserAdd* AddDialog() const { return addDialog_; }
  TfUserEdit* EditDialog() const { return editDialog_; }
  // Accounts a list page shows (100 unless a test asks for fewer).
  void SetPageSize(int n) { pageSize_ = n < 1 ? 1 : n; }
  int PageIndex() const { return page_; }
  QString SortLetter() const { return sortLetter_; }

  // The account address of a user name in the current domain.
  std::string AccountAddress(const QString& userName) const;
  // One list row from a User (check box, name and every column).
  void SetItem(QTreeWidgetItem* item, TUser& user);
  void AddUserItem(TUser& user);
  // Refreshes the selected row from `user` (after the user dialog).
  void RefreshSelected(TUser& user);
  TRef<TUsers> Users() const { return users_; }

 protected:
  void Fill() override;
  void OnAdd() override;
  void OnDelete(QTreeWidgetItem* item) override;
  void OnEdit(QTreeWidgetItem* item) override;

 private:
  void OnItemChanged(QTreeWidgetItem* item, int column);
  void OnHeaderClicked(int column);
  void UpdatePaging();

  TRef<TUsers> users_;
  TfUserAdd* addDialog_ = nullptr;
  TfUserEdit* editDialog_ = nullptr;
  QPushButton* prev_ = nullptr;
  QPushButton* next_ = nullptr;
  QLabel* pageLabel_ = nullptr;
  int pageSize_ = 100;
  int page_ = 0;
  int total_ = 0;
  QString sortLetter_ = QStringLiteral("N");
};

// The user name of a row.
QString RowUserName(const QTreeWidgetItem* item);

}  // namespace qv::console
