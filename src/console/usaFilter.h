// The filter pages: the rules of one Filter.ini with their switches. There is
// no save button: every action writes through the Filter and Rule objects at
// once. TFilterPage is the page itself; the server filter page (TfsaFilter)
// takes the server's filter, the domain filter page (TfdaFilter) the current
// domain's.
#pragma once

#include "automation/Automation.h"
#include "console/uConditionAdd.h"
#include "console/uPage.h"
#include "filters/ucFilter.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::console {

class TfRuleEdit;

class TFilterPage : public TPage {
  Q_OBJECT
 public:
  TFilterPage(TConsoleContext& ctx, const QString& title, TRuleScope scope, TfRuleEdit* editor,
              QWidget* parent = nullptr);

  void PageShow() override;
  bool PageHide() override;
  // Takes the filter again and rebuilds the list.
  void Refresh();

  QTreeWidget* List() const { return lvRules; }
  QLabel* CountLabel() const { return lbCount; }
  TfRuleEdit* Editor() const { return editor_; }
  // The hover tip of an item, as shown.
  static QString TipOf(const QTreeWidgetItem* item);

 protected:
  // The filter of the page; null when there is none to show.
  virtual TRef<TFilter> TakeFilter() = 0;
  // The filter a new rule is added to.
  virtual TRef<TFilter> FilterForNewRule() = 0;

 private:
  int Position() const;
  void SelectRow(int row);
  void FillItem(QTreeWidgetItem* item, std::int32_t ruleNo);
  void UpdateButtons();
  void UpdateFilterSwitch();
  void OnNew();
  void OnEdit();
  void OnDelete();
  void OnMove(int delta);
  void OnContinue();
  void OnFilterSwitch();
  void OnItemChanged(QTreeWidgetItem* item);

  TRuleScope scope_;
  TfRuleEdit* editor_;
  TRef<TFilter> filter_;
  QLabel* lbCount = nullptr;
  QTreeWidget* lvRules = nullptr;
  QPushButton* bnNew = nullptr;
  QPushButton* bnEdit = nullptr;
  QPushButton* bnDelete = nullptr;
  QPushButton* bnUp = nullptr;
  QPushButton* bnDown = nullptr;
  QPushButton* bnContinue = nullptr;
  QPushButton* bnFilter = nullptr;
  QLabel* lbFilterState = nullptr;
  bool quiet_ = true;  // change notifications off (rebuilding, or hidden)
};

class TfsaFilter : public TFilterPage {
  Q_OBJECT
 public:
  TfsaFilter(TConsoleContext& ctx, TfRuleEdit* editor, QWidget* parent = nullptr);

 protected:
  TRef<TFilter> TakeFilter() override;
  TRef<TFilter> FilterForNewRule() override;
};

}  // namespace qv::console
