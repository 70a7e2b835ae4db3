// The condition dialog of the rule editor (TfConditionAdd): one choice per
// condition kind with its fields; focusing a kind's fields selects its choice.
// Every opening starts from "对所有邮件", empty texts, the first comparison
// and a size of 10240 KB.
#pragma once

#include <QMap>

#include <array>
#include <cstdint>
#include <string>

#include "console/uListPage.h"

class QComboBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace qv::console {

// Who owns the rules being edited: chooses the dialog titles and the action
// kinds offered.
enum class TRuleScope { Server, Domain, User };

// One condition or action as the dialogs give it back.
struct TRuleItemInput {
  std::int32_t type = 0;
  std::array<std::string, 4> params;
};

// The comparison words of the rule store and their entries in the lists, in
// list order.
struct TCompareWord {
  const char* word;
  const char* text;
};
inline constexpr TCompareWord kCompareWords[] = {
    {"Contains", "包含"},     {"DoesNotContains", "不包含"}, {"IsEqualTo", "等于"},
    {"IsNotEqualTo", "不等于"}, {"StartsWith", "开始于"},     {"EndsWith", "结束于"},
};
// The entry of a stored word (any case); an unknown word stays as it is.
QString CompareText(const std::string& word);

class TfConditionAdd : public TModalDialog {
  Q_OBJECT
 public:
  explicit TfConditionAdd(QWidget* parent = nullptr);

  // Back to the opening state, titled for `scope`.
  void Reset(TRuleScope scope);
  // The chosen kind and its parameters.
  TRuleItemInput Result() const;

  QRadioButton* Choice(std::int32_t type) const { return choices_.value(type); }

 protected:
  bool Accept() override { return true; }
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TRow {
    std::int32_t type;
    QComboBox* compare = nullptr;
    QLineEdit* text = nullptr;
    QLineEdit* header = nullptr;
  };
  void Own(QWidget* field, QRadioButton* choice);

  QMap<std::int32_t, QRadioButton*> choices_;
  QMap<QObject*, QRadioButton*> fieldChoice_;
  QList<TRow> rows_;
  QSpinBox* seMessageSize = nullptr;
  QComboBox* cbContentType = nullptr;
};

}  // namespace qv::console
