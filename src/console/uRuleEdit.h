// The rule editor (TfRuleEdit): the name, the relation between conditions,
// the comment, and the lists of conditions and actions of one rule. Every
// change of a condition or an action is written at once through the Rule
// object; the three fields are written when they lose the focus and, for
// whatever is still pending, when the dialog closes (an edit confirmed with
// Enter, Esc or the window's close button is kept too).
//
// A new rule is added to the filter disabled, so that no half-built rule
// ever acts on live mail, and is enabled by "确定"; closing the editor of a
// new rule any other way deletes the rule again.
#pragma once

#include <QDialog>

#include <string>

#include "automation/Automation.h"
#include "console/uConditionAdd.h"
#include "filters/ucFilter.h"
#include "filters/ucRule.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::console {

class TfActionAdd;

// The "内容" texts of the editor's lists.
QString ConditionDescription(std::int32_t type, const std::string& p1, const std::string& p2,
                             const std::string& p3, const std::string& p4);
QString ActionDescription(std::int32_t type, const std::string& p1, const std::string& p2,
                          const std::string& p3, const std::string& p4);

class TfRuleEdit : public QDialog {
  Q_OBJECT
 public:
  explicit TfRuleEdit(QWidget* parent = nullptr);

  // Adds a rule to `filter` and edits it; true when the editor ended with
  // "确定" (the rule stays, enabled), false when the rule was deleted again
  // (or could not be added).
  bool NewRule(TRuleScope scope, const TRef<TFilter>& filter);
  // Edits an existing rule; the editor has only "关闭".
  void EditRule(TRuleScope scope, const TRef<TRule>& rule);

  TfConditionAdd* ConditionDialog() const { return conditionDialog_; }
  TfActionAdd* ActionDialog() const { return actionDialog_; }
  QTreeWidget* Conditions() const { return lvConditions; }
  QTreeWidget* Actions() const { return lvActions; }

 public slots:
  void done(int result) override;

 private:
  void Load();
  void FillConditions(int select = -1);
  void FillActions(int select = -1);
  void UpdateButtons();
  void UpdateConditionCaption();
  void WriteName();
  void WriteComment();
  void WriteRelation();
  int Position(QTreeWidget* list) const;
  void AddCondition();
  void DeleteCondition();
  void MoveCondition(int delta);
  void AddAction();
  void EditAction();
  void DeleteAction();
  void MoveAction(int delta);
  void ItemChecked(QTreeWidget* list, QTreeWidgetItem* item);

  TfConditionAdd* conditionDialog_ = nullptr;
  TfActionAdd* actionDialog_ = nullptr;
  QLineEdit* edRuleName = nullptr;
  QComboBox* cbConditionsAND = nullptr;
  QLineEdit* edComment = nullptr;
  QGroupBox* gbConditions = nullptr;
  QTreeWidget* lvConditions = nullptr;
  QTreeWidget* lvActions = nullptr;
  QPushButton* bnConditionAdd = nullptr;
  QPushButton* bnConditionDelete = nullptr;
  QPushButton* bnConditionUp = nullptr;
  QPushButton* bnConditionDown = nullptr;
  QPushButton* bnActionAdd = nullptr;
  QPushButton* bnActionEdit = nullptr;
  QPushButton* bnActionDelete = nullptr;
  QPushButton* bnActionUp = nullptr;
  QPushButton* bnActionDown = nullptr;
  QPushButton* bnOK = nullptr;
  QPushButton* bnCancel = nullptr;
  QPushButton* bnClose = nullptr;

  TRef<TRule> rule_;
  TRuleScope scope_ = TRuleScope::Server;
  bool newRule_ = false;
  bool filling_ = false;
  bool closing_ = false;  // no field is written once the close was decided
};

}  // namespace qv::console
