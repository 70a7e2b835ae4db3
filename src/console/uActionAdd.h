// The action dialog of the rule editor (TfActionAdd): one choice per action
// kind with its fields. The kinds a scope does not offer keep their choice
// and fields disabled. A new action starts on "删除此邮件"; an existing one
// opens on its stored kind and parameters.
#pragma once

#include <QMap>

#include "console/uConditionAdd.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace qv::console {

class TfActionAdd : public TModalDialog {
  Q_OBJECT
 public:
  explicit TfActionAdd(QWidget* parent = nullptr);

  // A new action for `scope`.
  void ResetNew(TRuleScope scope);
  // An existing action: its stored kind and parameters.
  void LoadExisting(TRuleScope scope, const TRuleItemInput& stored);
  // The chosen kind and its parameters. A stored kind without a choice here
  // (or not offered in the scope) comes back unchanged, and so does a stored
  // mailbox name that is none of the four entries while its choice is empty.
  TRuleItemInput Result() const;

  QRadioButton* Choice(std::int32_t type) const { return choices_.value(type); }
  static bool Offered(TRuleScope scope, std::int32_t type);

 protected:
  bool Accept() override { return true; }
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Own(QWidget* field, QRadioButton* choice);
  void Clear(TRuleScope scope);

  QMap<std::int32_t, QRadioButton*> choices_;
  QMap<std::int32_t, QList<QWidget*>> fields_;
  QMap<QObject*, QRadioButton*> fieldChoice_;
  QLineEdit* edMoveFolder = nullptr;
  QLineEdit* edCopyFolder = nullptr;
  QLineEdit* edForwardTo = nullptr;
  QComboBox* cbForwardKeep = nullptr;
  QPlainTextEdit* mReply = nullptr;
  QPlainTextEdit* mScript = nullptr;
  QLineEdit* edInsertString = nullptr;
  QComboBox* cbMoveBox = nullptr;
  QComboBox* cbCopyBox = nullptr;
  TRuleItemInput stored_;
  bool editing_ = false;
};

// The mailbox entry of a stored folder name ("inbox" 收件箱, "sent" 已发邮件,
// "trash" 垃圾箱, "draft" 草稿箱); any other name as it is.
QString MailboxText(const std::string& name);

}  // namespace qv::console
