// The import page "导入帐号" (tree node "帐号导入/导出"): accounts in bulk into
// one domain, from this machine's local users, a text file or the account
// tree of the older 4.x release.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "automation/Automation.h"
#include "console/uAccountImport.h"
#include "console/uPage.h"
#include "directory/ucDomains.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;

namespace qv::console {

class TfsaImport : public TPage {
  Q_OBJECT
 public:
  explicit TfsaImport(TConsoleContext& ctx, QWidget* parent = nullptr);

  void PageShow() override;
  bool PageHide() override;

  // The files the local-users tab reads (tests point them at fixtures).
  void SetLocalAccountFiles(std::string passwdPath, std::string loginDefsPath);
  // What "装入文件" and "选择4.x所在目录" do once a file or directory is chosen.
  void LoadTextFile(const QString& path);
  void Load4xDirectory(const QString& dir);
  void FillLocalAccounts();
  // "开始导入".
  void Import();

 private:
  QTreeWidget* NewList(const QString& name, const QStringList& columns, QWidget* parent);
  void FillList(QTreeWidget* list, const std::vector<TImportCandidate>& items, bool with4xColumns);

  TRef<TDomains> domains_;
  std::string passwdPath_ = "/etc/passwd";
  std::string loginDefsPath_ = "/etc/login.defs";
  std::string base4x_;
  std::vector<TImportCandidate> nt_, text_, old_;

  QListWidget* lbDomains;
  QTabWidget* pcImport;
  QTreeWidget* lvNTUsers;
  QTreeWidget* lvTextUsers;
  QTreeWidget* lv4xUsers;
  QLineEdit* edNTInitPassword;
  QSpinBox* edNTUserQuota;
  QLineEdit* edTextInitPassword;
  QSpinBox* edTextQuota;
  QSpinBox* ed4xQuota;
  QPushButton* bnLoadText;
  QPushButton* bnSelect4x;
  QPushButton* bnImport;
};

// The progress window of the 4.x import.
class TfImportProgress : public QDialog {
  Q_OBJECT
 public:
  explicit TfImportProgress(QWidget* parent);
  void Show(const QString& account, const QString& action);

 private:
  QLabel* lbAccount;
  QLabel* lbAction;
};

}  // namespace qv::console
