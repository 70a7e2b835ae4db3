// The domain's external POP3 mailboxes page "域外部POP3邮箱" and its dialogs.
// Remote passwords are typed into masked fields and never listed.
#pragma once

#include "automation/Automation.h"
#include "console/uListPage.h"
#include "directory/ucOutPOP3s.h"

class QLabel;

namespace qv::console {

class TfdaOutPOP3Add;
class TfdaOutPOP3Edit;

class TfdaOutPOP3s : public TListPage {
  Q_OBJECT
 public:
  explicit TfdaOutPOP3s(TConsoleContext& ctx, QWidget* parent = nullptr);
  // Shares the collection Fill loaded with the add dialog; it is null before the first Fill.
  TRef<TOutPOP3s> Collection() const { return list_; }
  void AddMailboxItem(TOutPOP3& entry);
  void RefreshSelected(TOutPOP3& entry);

 protected:
  void Fill() override;
  void OnAdd() override;
  void OnDelete(QTreeWidgetItem* item) override;
  void OnEdit(QTreeWidgetItem* item) override;

 private:
  TRef<TOutPOP3s> list_;
  // Both dialogs are created once in the constructor and reused; Prepare resets them before each
  // exec.
  TfdaOutPOP3Add* addDialog_;
  TfdaOutPOP3Edit* editDialog_;
};

class TfdaOutPOP3Add : public TModalDialog {
  Q_OBJECT
 public:
  explicit TfdaOutPOP3Add(TfdaOutPOP3s* page);
  void Prepare();

 protected:
  bool Accept() override;

 private:
  // The owning page, used to reach its collection and to add or refresh rows.
  TfdaOutPOP3s* page_;
  QLineEdit* edName;
  QLineEdit* edServer;
  QLineEdit* edAccount;
  QLineEdit* edPassword;
};

class TfdaOutPOP3Edit : public TModalDialog {
  Q_OBJECT
 public:
  explicit TfdaOutPOP3Edit(TfdaOutPOP3s* page);
  void Prepare(TRef<TOutPOP3> entry);

 protected:
  bool Accept() override;

 private:
  TfdaOutPOP3s* page_;
  // The entry chosen by Prepare, kept until Accept writes and saves it.
  TRef<TOutPOP3> entry_;
  // The name is only shown, not edited, because rows and entries are matched by it.
  QLabel* lbName;
  QLineEdit* edServer;
  QLineEdit* edAccount;
  QLineEdit* edPassword;
};

}  // namespace qv::console
