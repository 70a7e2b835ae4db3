// The aliases page "别名" of a domain and its two dialogs: an alias and the
// accounts it stands for, chosen from the domain's user names.
#pragma once

#include "automation/Automation.h"
#include "console/uListPage.h"
#include "directory/ucAliases.h"

class QListWidget;

namespace qv::console {

class TfdaAliasAdd;
class TfdaAliasEdit;

class TfdaAliases : public TListPage {
  Q_OBJECT
 public:
  explicit TfdaAliases(TConsoleContext& ctx, QWidget* parent = nullptr);
  TRef<TAliases> Aliases() const { return aliases_; }
  void AddAliasItem(TAlias& alias);
  // Sets the selected row's users (after the alias dialog).
  void SetSelectedUsers(const std::string& userNames);
  static void SetRow(QTreeWidgetItem* item, const QString& name, const std::string& userNames);

 protected:
  void Fill() override;
  void OnAdd() override;
  void OnDelete(QTreeWidgetItem* item) override;
  void OnEdit(QTreeWidgetItem* item) override;

 private:
  TRef<TAliases> aliases_;
  TfdaAliasAdd* addDialog_;
  TfdaAliasEdit* editDialog_;
};

// The chosen and available user lists with "< 选择" and "取消 >".
class TUserChooser : public QWidget {
  Q_OBJECT
 public:
  explicit TUserChooser(QWidget* parent);
  void Set(const QStringList& chosen, const QStringList& available);
  QStringList Chosen() const;
  QListWidget* ChosenList() const { return lbChosen; }
  QListWidget* AvailableList() const { return lbAvailable; }

 private:
  void Move(QListWidget* from, QListWidget* to);
  void UpdateButtons();
  QListWidget* lbChosen;
  QListWidget* lbAvailable;
  class QPushButton* bnSelect;
  class QPushButton* bnUnselect;
};

class TfdaAliasAdd : public TModalDialog {
  Q_OBJECT
 public:
  TfdaAliasAdd(TConsoleContext& ctx, TfdaAliases* page);
  void Prepare();

 protected:
  bool Accept() override;

 private:
  TConsoleContext& ctx_;
  TfdaAliases* page_;
  QLineEdit* edAliasName;
  TUserChooser* chooser_;
};

class TfdaAliasEdit : public TModalDialog {
  Q_OBJECT
 public:
  TfdaAliasEdit(TConsoleContext& ctx, TfdaAliases* page);
  void Prepare(TRef<TAlias> alias);

 protected:
  bool Accept() override;

 private:
  TConsoleContext& ctx_;
  TfdaAliases* page_;
  TRef<TAlias> alias_;
  QLabel* lbAliasName;
  TUserChooser* chooser_;
};

// The user names of the current domain, in the collection's order.
QStringList DomainUserNames(TConsoleContext& ctx);

}  // namespace qv::console
