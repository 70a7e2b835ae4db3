// The domain list page "域管理": every domain with its limits, created date
// and an enabled box; new domains, deletion, and the way to a domain's pages.
// Its table is filled whenever the main window rebuilds the domain part of
// the navigation tree.
#pragma once

#include "console/uPage.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::console {

class TfMain;
class TfDomainAdd;

class TfdaDomainAdministration : public TPage {
  Q_OBJECT
 public:
  TfdaDomainAdministration(TConsoleContext& ctx, TfMain& main, QWidget* parent = nullptr);

  void PageShow() override;
  QTreeWidget* List() const { return lvDomains; }
  TfDomainAdd* AddDialog() const { return addDialog_; }

 public slots:
  // Refills the table from the shared Domains object.
  void Fill();

 private:
  void UpdateButtons();
  QTreeWidgetItem* Selected() const;
  void OnNew();
  void OnDelete();
  void OnOpen(QTreeWidgetItem* item);
  void OnItemChanged(QTreeWidgetItem* item);

  TfMain& main_;
  TfDomainAdd* addDialog_ = nullptr;
  QTreeWidget* lvDomains = nullptr;
  QPushButton* bnNew = nullptr;
  QPushButton* bnDelete = nullptr;
  QPushButton* bnEdit = nullptr;
  bool filling_ = false;
};

}  // namespace qv::console
