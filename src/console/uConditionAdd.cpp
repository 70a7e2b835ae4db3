#include "console/uConditionAdd.h"

#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "store/uText.h"

namespace qv::console {

QString CompareText(const std::string& word) {
  for (const auto& w : kCompareWords)
    if (SameText(word, w.word)) return QString::fromUtf8(w.text);
  return Q(word);
}

namespace {

enum TFields { kNone, kCompareText, kSize, kContentType, kHeader };

struct TConditionKind {
  std::int32_t type;
  const char* caption;
  TFields fields;
};

// The kinds offered, in dialog order (3, 10 and 18 are not offered).
constexpr TConditionKind kKinds[] = {
    {0, "对所有邮件", kNone},
    {1, "发件人的 IP 地址", kCompareText},
    {2, "发件人的SMTPMailFrom", kCompareText},
    {4, "X-Mailer", kCompareText},
    {5, "REPLY-TO", kCompareText},
    {6, "FROM(来自)", kCompareText},
    {7, "SUBJECT(主题)", kCompareText},
    {8, "TO(收件人)", kCompareText},
    {9, "CC(抄送)", kCompareText},
    {11, "邮件正文", kCompareText},
    {12, "标记为较高优先级", kNone},
    {13, "邮件大小超过", kSize},
    {14, "邮件有附件", kNone},
    {15, "邮件的附件名字", kCompareText},
    {16, "邮件附件的 <strong>CONTENT-TYPE</strong>", kContentType},
    {17, "邮件的头字段", kHeader},
};

constexpr const char* kContentTypes[] = {"application/octet-stream", "application/rtf", "application/zip",
                                         "audio/basic",              "audio/x-wav",     "video/mpeg"};

constexpr int kDefaultSize = 10240;

}  // namespace

TfConditionAdd::TfConditionAdd(QWidget* parent)
    : TModalDialog(QStringLiteral("TfConditionAdd"), QStringLiteral("为用户过滤器规则添加新条件"), parent) {
  auto* group = new QGroupBox(QStringLiteral("选择要添加的条件, 并输入有关的参数"), this);
  group->setObjectName(QStringLiteral("gbCondition"));
  auto* grid = new QGridLayout(group);
  int row = 0;
  for (const TConditionKind& k : kKinds) {
    auto* choice = new QRadioButton(QString::fromUtf8(k.caption), group);
    choice->setObjectName(QStringLiteral("rbCondition%1").arg(k.type));
    choices_.insert(k.type, choice);
    grid->addWidget(choice, row, 0);
    TRow r{k.type};
    auto compare = [&] {
      r.compare = new QComboBox(group);
      r.compare->setObjectName(QStringLiteral("cbCompare%1").arg(k.type));
      for (const auto& w : kCompareWords) r.compare->addItem(QString::fromUtf8(w.text), QString::fromLatin1(w.word));
      Own(r.compare, choice);
    };
    auto text = [&] {
      grid->addWidget(NewLabel(QStringLiteral("字符串"), group), row, 3);
      r.text = NewEdit(QStringLiteral("edString%1").arg(k.type), group);
      r.text->setMinimumWidth(180);
      grid->addWidget(r.text, row, 4);
      Own(r.text, choice);
    };
    switch (k.fields) {
      case kNone:
        break;
      case kCompareText:
        compare();
        grid->addWidget(r.compare, row, 2);
        text();
        break;
      case kHeader:
        r.header = NewEdit(QStringLiteral("edHeaderName"), group);
        grid->addWidget(r.header, row, 1);
        Own(r.header, choice);
        compare();
        grid->addWidget(r.compare, row, 2);
        text();
        break;
      case kSize: {
        seMessageSize = NewSpin(QStringLiteral("seMessageSize"), 0, 10240, group);
        auto* box = new QHBoxLayout;
        box->addWidget(seMessageSize);
        box->addWidget(NewLabel(QStringLiteral("KB"), group));
        box->addStretch(1);
        grid->addLayout(box, row, 2);
        Own(seMessageSize, choice);
        break;
      }
      case kContentType:
        cbContentType = new QComboBox(group);
        cbContentType->setObjectName(QStringLiteral("cbContentType"));
        for (const char* t : kContentTypes) cbContentType->addItem(QString::fromLatin1(t));
        grid->addWidget(cbContentType, row, 2, 1, 3);
        Own(cbContentType, choice);
        break;
    }
    if (k.fields != kNone && k.fields != kSize && k.fields != kContentType) rows_ << r;
    ++row;
  }
  grid->setColumnStretch(4, 1);
  Body()->addWidget(group);
  FinishLayout();
  Reset(TRuleScope::Server);
}

void TfConditionAdd::Own(QWidget* field, QRadioButton* choice) {
  fieldChoice_.insert(field, choice);
  field->installEventFilter(this);
}

bool TfConditionAdd::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn && ChosenByUser(static_cast<QFocusEvent*>(event)->reason()))
    if (QRadioButton* choice = fieldChoice_.value(watched)) choice->setChecked(true);
  return TModalDialog::eventFilter(watched, event);
}

void TfConditionAdd::Reset(TRuleScope scope) {
  setWindowTitle(scope == TRuleScope::Domain ? QStringLiteral("为域过滤器规则添加新条件")
                                             : QStringLiteral("为用户过滤器规则添加新条件"));
  for (TRow& r : rows_) {
    if (r.compare) r.compare->setCurrentIndex(0);
    if (r.text) r.text->clear();
    if (r.header) r.header->clear();
  }
  seMessageSize->setValue(kDefaultSize);
  cbContentType->setCurrentIndex(0);
  choices_.value(0)->setChecked(true);
  choices_.value(0)->setFocus();
}

TRuleItemInput TfConditionAdd::Result() const {
  TRuleItemInput out;
  for (auto it = choices_.cbegin(); it != choices_.cend(); ++it)
    if (it.value()->isChecked()) out.type = it.key();
  if (out.type == 13) {
    out.params[0] = std::to_string(seMessageSize->value());
  } else if (out.type == 16) {
    out.params[0] = S(cbContentType->currentText());
  } else {
    for (const TRow& r : rows_) {
      if (r.type != out.type) continue;
      out.params[0] = S(r.compare->currentData().toString());
      if (r.header) {
        out.params[1] = S(r.header->text());
        out.params[2] = S(r.text->text());
      } else {
        out.params[1] = S(r.text->text());
      }
    }
  }
  return out;
}

}  // namespace qv::console
