#include "console/uActionAdd.h"

#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "console/uConsoleCommon.h"
#include "store/uText.h"

namespace qv::console {

namespace {

struct TMailbox {
  const char* name;
  const char* text;
};
constexpr TMailbox kMailboxes[] = {{"inbox", "收件箱"}, {"sent", "已发邮件"}, {"trash", "垃圾箱"}, {"draft", "草稿箱"}};

constexpr char kScriptTemplate[] = "Function Action()\r\n\r\n\r\nEnd Function\r\n";

// Multi-line fields keep the stored CR LF line ends exactly.
QString ToField(const std::string& text) {
  QString s = Q(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}
std::string FromField(const QPlainTextEdit* m) {
  QString s = m->toPlainText();
  s.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return S(s);
}

int MailboxIndex(const std::string& name) {
  for (int i = 0; i < 4; ++i)
    if (name == kMailboxes[i].name) return i;
  return -1;
}

}  // namespace

QString MailboxText(const std::string& name) {
  const int i = MailboxIndex(name);
  return i < 0 ? Q(name) : QString::fromUtf8(kMailboxes[i].text);
}

bool TfActionAdd::Offered(TRuleScope scope, std::int32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 5:
      return scope == TRuleScope::Server;
    case 12:
    case 13:
      return scope == TRuleScope::User;
    default:
      return true;
  }
}

TfActionAdd::TfActionAdd(QWidget* parent) : TModalDialog(QStringLiteral("TfActionAdd"), QStringLiteral("添加动作"), parent) {
  auto* group = new QGroupBox(QStringLiteral("当规则的条件成立时, 执行以下动作"), this);
  group->setObjectName(QStringLiteral("gbAction"));
  auto* grid = new QGridLayout(group);
  int row = 0;
  auto choice = [&](std::int32_t type, const char* caption) {
    auto* c = new QRadioButton(QString::fromUtf8(caption), group);
    c->setObjectName(QStringLiteral("rbAction%1").arg(type));
    choices_.insert(type, c);
    grid->addWidget(c, row, 0, Qt::AlignTop);
    return c;
  };
  auto field = [&](std::int32_t type, QWidget* w) {
    Own(w, choices_.value(type));
    fields_[type] << w;
  };
  auto folder = [&](std::int32_t type, const char* caption, const char* name) {
    QRadioButton* c = choice(type, caption);
    QLineEdit* e = NewEdit(QString::fromLatin1(name), group);
    auto* browse = NewButton(QString::fromLatin1(name) + QStringLiteral("Browse"), QStringLiteral("..."), group);
    browse->setFixedWidth(32);
    connect(browse, &QPushButton::clicked, this, [this, e, c] {
      c->setChecked(true);
      const QString dir = QFileDialog::getExistingDirectory(this, c->text(), e->text());
      if (!dir.isEmpty()) e->setText(dir);
    });
    auto* box = new QHBoxLayout;
    box->addWidget(e, 1);
    box->addWidget(browse);
    grid->addLayout(box, row, 1);
    field(type, e);
    field(type, browse);
    ++row;
    return e;
  };
  auto mailboxes = [&](const char* name) {
    auto* cb = new QComboBox(group);
    cb->setObjectName(QString::fromLatin1(name));
    for (const auto& m : kMailboxes) cb->addItem(QString::fromUtf8(m.text), QString::fromLatin1(m.name));
    return cb;
  };

  choice(0, "删除此邮件");
  ++row;
  edMoveFolder = folder(1, "移动到文件夹", "edMoveFolder");
  edCopyFolder = folder(2, "复制到文件夹", "edCopyFolder");
  {
    choice(3, "转发到");
    auto* box = new QHBoxLayout;
    edForwardTo = NewEdit(QStringLiteral("edForwardTo"), group);
    cbForwardKeep = new QComboBox(group);
    cbForwardKeep->setObjectName(QStringLiteral("cbForwardKeep"));
    cbForwardKeep->addItem(QStringLiteral("保留"), QStringLiteral("Leave"));
    cbForwardKeep->addItem(QStringLiteral("删除"), QStringLiteral("Delete"));
    box->addWidget(edForwardTo, 1);
    box->addWidget(NewLabel(QStringLiteral(", 并且"), group));
    box->addWidget(cbForwardKeep);
    box->addWidget(NewLabel(QStringLiteral("原邮件"), group));
    grid->addLayout(box, row++, 1);
    field(3, edForwardTo);
    field(3, cbForwardKeep);
  }
  {
    choice(4, "回复此邮件, 回信内容:");
    mReply = new QPlainTextEdit(group);
    mReply->setObjectName(QStringLiteral("mReply"));
    mReply->setFixedHeight(60);
    grid->addWidget(mReply, row++, 1);
    field(4, mReply);
  }
  {
    choice(5, "执行脚本");
    mScript = new QPlainTextEdit(group);
    mScript->setObjectName(QStringLiteral("mScript"));
    mScript->setLineWrapMode(QPlainTextEdit::NoWrap);
    mScript->setFixedHeight(90);
    grid->addWidget(mScript, row++, 1);
    field(5, mScript);
  }
  choice(6, "删除邮件的所有附件");
  ++row;
  {
    choice(7, "插入字符串");
    auto* box = new QHBoxLayout;
    edInsertString = NewEdit(QStringLiteral("edInsertString"), group);
    box->addWidget(edInsertString, 1);
    box->addWidget(NewLabel(QStringLiteral("到邮件标题"), group));
    grid->addLayout(box, row++, 1);
    field(7, edInsertString);
  }
  {
    choice(12, "移动到");
    cbMoveBox = mailboxes("cbMoveBox");
    grid->addWidget(cbMoveBox, row++, 1, Qt::AlignLeft);
    field(12, cbMoveBox);
  }
  {
    choice(13, "复制到");
    cbCopyBox = mailboxes("cbCopyBox");
    grid->addWidget(cbCopyBox, row++, 1, Qt::AlignLeft);
    field(13, cbCopyBox);
  }
  grid->setColumnStretch(1, 1);
  Body()->addWidget(group);
  FinishLayout();
  resize(560, sizeHint().height());
  ResetNew(TRuleScope::Server);
}

void TfActionAdd::Own(QWidget* w, QRadioButton* choice) {
  fieldChoice_.insert(w, choice);
  w->installEventFilter(this);
}

bool TfActionAdd::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn && ChosenByUser(static_cast<QFocusEvent*>(event)->reason()))
    if (QRadioButton* choice = fieldChoice_.value(watched); choice && choice->isEnabled()) choice->setChecked(true);
  return TModalDialog::eventFilter(watched, event);
}

void TfActionAdd::Clear(TRuleScope scope) {
  for (auto it = choices_.cbegin(); it != choices_.cend(); ++it) {
    const bool on = Offered(scope, it.key());
    it.value()->setEnabled(on);
    for (QWidget* w : fields_.value(it.key())) w->setEnabled(on);
  }
  // An exclusive group keeps one choice checked: switch exclusivity off to clear them all.
  for (QRadioButton* c : choices_) c->setAutoExclusive(false);
  for (QRadioButton* c : choices_) c->setChecked(false);
  for (QRadioButton* c : choices_) c->setAutoExclusive(true);
  edMoveFolder->clear();
  edCopyFolder->clear();
  edForwardTo->clear();
  cbForwardKeep->setCurrentIndex(0);
  mReply->clear();
  mScript->setPlainText(ToField(kScriptTemplate));
  edInsertString->clear();
  cbMoveBox->setCurrentIndex(0);
  cbCopyBox->setCurrentIndex(0);
}

void TfActionAdd::ResetNew(TRuleScope scope) {
  Clear(scope);
  editing_ = false;
  stored_ = {};
  choices_.value(0)->setChecked(true);
  choices_.value(0)->setFocus();
}

void TfActionAdd::LoadExisting(TRuleScope scope, const TRuleItemInput& stored) {
  Clear(scope);
  editing_ = true;
  stored_ = stored;
  const auto& p = stored.params;
  switch (stored.type) {
    case 1:
      edMoveFolder->setText(Q(p[0]));
      break;
    case 2:
      edCopyFolder->setText(Q(p[0]));
      break;
    case 3:
      cbForwardKeep->setCurrentIndex(p[0] == "Leave" ? 0 : 1);
      edForwardTo->setText(Q(p[1]));
      break;
    case 4:
      mReply->setPlainText(ToField(p[0]));
      break;
    case 5:
      mScript->setPlainText(ToField(p[0]));
      break;
    case 7:
      edInsertString->setText(Q(p[0]));
      break;
    case 12:
      cbMoveBox->setCurrentIndex(MailboxIndex(p[0]));
      break;
    case 13:
      cbCopyBox->setCurrentIndex(MailboxIndex(p[0]));
      break;
    default:
      break;
  }
  if (QRadioButton* c = choices_.value(stored.type); c && c->isEnabled()) {
    c->setChecked(true);
    c->setFocus();
  }
}

TRuleItemInput TfActionAdd::Result() const {
  std::int32_t type = -1;
  for (auto it = choices_.cbegin(); it != choices_.cend(); ++it)
    if (it.value()->isChecked() && it.value()->isEnabled()) type = it.key();
  if (type < 0) return editing_ ? stored_ : TRuleItemInput{};
  TRuleItemInput out;
  out.type = type;
  auto& p = out.params;
  auto mailbox = [&](const QComboBox* cb) {
    if (cb->currentIndex() >= 0) return S(cb->currentData().toString());
    // A folder name of the account's own that the list does not offer.
    return editing_ && stored_.type == type ? stored_.params[0] : std::string();
  };
  switch (type) {
    case 1:
      p[0] = S(edMoveFolder->text());
      break;
    case 2:
      p[0] = S(edCopyFolder->text());
      break;
    case 3:
      p[0] = S(cbForwardKeep->currentData().toString());
      p[1] = S(edForwardTo->text());
      break;
    case 4:
      p[0] = FromField(mReply);
      break;
    case 5:
      p[0] = FromField(mScript);
      break;
    case 7:
      p[0] = S(edInsertString->text());
      break;
    case 12:
      p[0] = mailbox(cbMoveBox);
      break;
    case 13:
      p[0] = mailbox(cbCopyBox);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace qv::console
