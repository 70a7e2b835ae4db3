// The frame of the domain account pages (users, aliases, address book,
// external POP3 mailboxes): a list label with an optional count beside it, a
// list, and the buttons "添加", "删除", "修改". The list is filled by code under
// a fill guard; changes while filling or hidden are not edits.
#pragma once

#include <QDialog>

#include <cstdint>

#include "console/uPage.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::console {

class TListPage : public TPage {
  Q_OBJECT
 public:
  TListPage(TConsoleContext& ctx, const QString& title, const QString& listLabel, const QString& listName,
            const QStringList& columns, QWidget* parent = nullptr);

  QTreeWidget* List() const { return list_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* DeleteButton() const { return delete_; }
  QPushButton* EditButton() const { return edit_; }

  void PageShow() override;
  bool PageHide() override;

 protected:
  // Fills the list from the library (called under the fill guard; a library
  // error is shown and leaves the list as far as it got).
  virtual void Fill() = 0;
  virtual void OnAdd() = 0;
  virtual void OnDelete(QTreeWidgetItem* item) = 0;
  virtual void OnEdit(QTreeWidgetItem* item) = 0;
  // The count beside the list label; empty format: no count.
  void SetCountFormat(const QString& format, bool red);
  void UpdateCount();
  bool Filling() const { return filling_ || !shown_; }
  // Binds the current domain and reads it; false without a current domain.
  bool BindCurrentDomain();
  void Refill();
  void UpdateButtons();
  // Adds the item (already filled) at the end and selects it.
  void AppendAndSelect(QTreeWidgetItem* item);
  QTreeWidgetItem* SelectedItem() const;

 private:
  QLabel* count_ = nullptr;
  QString countFormat_;
  QTreeWidget* list_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* edit_ = nullptr;
  bool filling_ = false;
  bool shown_ = false;
};

// The frame of the console's modal dialogs: a body layout and the buttons
// "确定" and "取消" (and more on the left when asked). "确定" runs Accept();
// the dialog closes only when it returns true.
class TModalDialog : public QDialog {
  Q_OBJECT
 public:
  TModalDialog(const QString& objectName, const QString& title, QWidget* parent = nullptr);
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

 protected:
  virtual bool Accept() = 0;
  // Called once the body is built: adds the button row.
  void FinishLayout(QPushButton* extra = nullptr);
  class QVBoxLayout* Body() const { return body_; }

 private:
  class QVBoxLayout* body_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

QLineEdit* NewEdit(const QString& objectName, QWidget* parent, bool password = false);
QPushButton* NewButton(const QString& objectName, const QString& text, QWidget* parent);
// The "错误:" CR LF text box of the add dialogs.
void ShowAddError(QWidget* parent, const QString& text);
// Runs fn; a library error shows the add dialogs' error box. True when fn completed.
bool GuardedAdd(QWidget* parent, const std::function<void()>& fn);

// Quotas: bytes shown in megabytes rounded up (a negative quota shows as -1),
// and back (a negative field value is -1, any other is multiplied by 1048576).
std::int64_t QuotaToMB(double bytes);
double MBToQuota(std::int64_t mb);

}  // namespace qv::console
