#include "console/uRuleEdit.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <charconv>

#include "console/uActionAdd.h"
#include "console/uConsoleCommon.h"

namespace qv::console {

namespace {

QString U8(const char* s) { return QString::fromUtf8(s); }

// Pieces joined by single blanks.
QString Joined(std::initializer_list<QString> pieces) {
  QStringList l;
  for (const QString& p : pieces) l << p;
  return l.join(QLatin1Char(' '));
}

const char* HeaderLabel(std::int32_t type) {
  switch (type) {
    case 2: return "发件人的SMTPMailFrom";
    case 3: return "发件人的SMTPRcptTo";
    case 4: return "X-Mailer";
    case 5: return "REPLY-TO";
    case 6: return "FROM(来自)";
    case 7: return "SUBJECT(主题)";
    case 8: return "TO(收件人)";
    case 9: return "CC(抄送)";
    default: return "";
  }
}

bool ParseType(const std::string& text, std::int32_t& type) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, type);
  return ec == std::errc() && p == end;
}

}  // namespace

QString ConditionDescription(std::int32_t type, const std::string& p1, const std::string& p2,
                             const std::string& p3, const std::string&) {
  const QString when = U8("当");
  switch (type) {
    case 0: return U8("对所有邮件");
    case 1: return Joined({when, U8("发件人的 IP 地址"), CompareText(p1), Q(p2)});
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9:
      return Joined({when, U8(HeaderLabel(type)), U8("头字段"), CompareText(p1), Q(p2)});
    case 10: return Joined({when, U8("TO(收件人)"), U8("或者"), U8("CC(抄送)"), U8("头字段"), CompareText(p1), Q(p2)});
    case 11: return Joined({when, U8("邮件正文"), CompareText(p1), Q(p2)});
    case 12: return Joined({when, U8("标记为较高优先级")});
    case 13: return Joined({when, U8("邮件大小超过"), Q(p1)});
    case 14: return Joined({when, U8("邮件有附件")});
    case 15: return Joined({when, U8("邮件的附件名字"), CompareText(p1), Q(p2)});
    case 16: return Joined({when, U8("邮件附件的 <strong>CONTENT-TYPE</strong>"), U8("等于"), Q(p1)});
    case 17: return Joined({when, U8("邮件的头字段"), Q(p2), CompareText(p1), Q(p3)});
    case 18: return Joined({when, U8("当本地用户邮箱超过限额")});
    default: return {};
  }
}

QString ActionDescription(std::int32_t type, const std::string& p1, const std::string& p2,
                          const std::string& p3, const std::string& p4) {
  const QString a = Q(p1);
  switch (type) {
    case 0: return U8("删除此邮件");
    case 1: return U8("移动到文件夹 ") + a;
    case 2: return U8("复制到文件夹 ") + a;
    case 3:
      return U8("转发到 ") + Q(p2) + U8(". 并且") + (p1 == "Leave" ? U8("保留") : U8("删除")) + U8("原邮件");
    case 4: return U8("回复此邮件, 回信内容:, 回信内容: ") + a;
    case 5: return U8("执行脚本 ") + a;
    case 6: return U8("删除邮件的所有附件");
    case 7: return U8("插入字符串 ") + a + U8(" 到邮件标题");
    case 8: return U8("添加字符串 ") + a + U8(" 到邮件正文");
    case 9: return U8("添加头字段到邮件中, 头字段名 ") + a + U8(" 值 ") + Q(p2);
    case 10: return U8("从邮件中删除头字段 ") + a;
    case 11:
      return U8("发送通知 到:[") + a + U8("] 来自:[") + Q(p2) + U8("] 标题:[") + Q(p3) + U8("] 内容:[") + Q(p4) +
             U8("] ");
    case 12: return U8("移动到 ") + MailboxText(p1);
    case 13: return U8("复制到 ") + MailboxText(p1);
    case 14: return U8("加发件人的IP地址到黑名单中");
    default: return {};
  }
}

namespace {

QTreeWidget* NewItemList(const QString& name, QWidget* parent) {
  auto* l = new QTreeWidget(parent);
  l->setObjectName(name);
  l->setRootIsDecorated(false);
  l->setSelectionMode(QAbstractItemView::SingleSelection);
  l->setColumnCount(2);
  l->setHeaderLabels({QStringLiteral("序号"), QStringLiteral("内容")});
  l->header()->resizeSection(0, 60);
  l->setUniformRowHeights(true);
  return l;
}

QPushButton* NewArrow(const QString& name, QStyle::StandardPixmap icon, QWidget* parent) {
  auto* b = NewButton(name, QString(), parent);
  b->setIcon(parent->style()->standardIcon(icon));
  return b;
}

}  // namespace

TfRuleEdit::TfRuleEdit(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TfRuleEdit"));
  setModal(true);
  setFont(PageFont());
  setWindowTitle(QStringLiteral("规则编辑"));
  conditionDialog_ = new TfConditionAdd(this);
  actionDialog_ = new TfActionAdd(this);

  auto* outer = new QVBoxLayout(this);
  auto* top = new QGridLayout;
  top->addWidget(NewLabel(QStringLiteral("规则名"), this), 0, 0);
  edRuleName = NewEdit(QStringLiteral("edRuleName"), this);
  top->addWidget(edRuleName, 0, 1);
  top->addWidget(NewLabel(QStringLiteral("条件之间的关系是"), this), 1, 0);
  cbConditionsAND = new QComboBox(this);
  cbConditionsAND->setObjectName(QStringLiteral("cbConditionsAND"));
  cbConditionsAND->addItems({QStringLiteral("并且"), QStringLiteral("或者")});
  top->addWidget(cbConditionsAND, 1, 1, Qt::AlignLeft);
  top->setColumnStretch(1, 1);
  outer->addLayout(top);

  auto listGroup = [&](QGroupBox* g, QTreeWidget* list, std::initializer_list<QPushButton*> buttons) {
    auto* box = new QHBoxLayout(g);
    box->addWidget(list, 1);
    auto* column = new QVBoxLayout;
    for (QPushButton* b : buttons) column->addWidget(b);
    column->addStretch(1);
    box->addLayout(column);
    outer->addWidget(g, 1);
  };
  gbConditions = new QGroupBox(this);
  gbConditions->setObjectName(QStringLiteral("gbConditions"));
  lvConditions = NewItemList(QStringLiteral("lvConditions"), gbConditions);
  bnConditionAdd = NewButton(QStringLiteral("bnConditionAdd"), QStringLiteral("新条件"), gbConditions);
  bnConditionDelete = NewButton(QStringLiteral("bnConditionDelete"), QStringLiteral("删除"), gbConditions);
  bnConditionUp = NewArrow(QStringLiteral("bnConditionUp"), QStyle::SP_ArrowUp, gbConditions);
  bnConditionDown = NewArrow(QStringLiteral("bnConditionDown"), QStyle::SP_ArrowDown, gbConditions);
  listGroup(gbConditions, lvConditions, {bnConditionAdd, bnConditionDelete, bnConditionUp, bnConditionDown});

  auto* gbActions = new QGroupBox(QStringLiteral("动作列表"), this);
  gbActions->setObjectName(QStringLiteral("gbActions"));
  lvActions = NewItemList(QStringLiteral("lvActions"), gbActions);
  bnActionAdd = NewButton(QStringLiteral("bnActionAdd"), QStringLiteral("添加动作"), gbActions);
  bnActionEdit = NewButton(QStringLiteral("bnActionEdit"), QStringLiteral("修改"), gbActions);
  bnActionDelete = NewButton(QStringLiteral("bnActionDelete"), QStringLiteral("删除"), gbActions);
  bnActionUp = NewArrow(QStringLiteral("bnActionUp"), QStyle::SP_ArrowUp, gbActions);
  bnActionDown = NewArrow(QStringLiteral("bnActionDown"), QStyle::SP_ArrowDown, gbActions);
  listGroup(gbActions, lvActions, {bnActionAdd, bnActionEdit, bnActionDelete, bnActionUp, bnActionDown});

  auto* gbComment = new QGroupBox(QStringLiteral("备注"), this);
  gbComment->setObjectName(QStringLiteral("gbComment"));
  auto* commentBox = new QVBoxLayout(gbComment);
  edComment = NewEdit(QStringLiteral("edComment"), gbComment);
  commentBox->addWidget(edComment);
  outer->addWidget(gbComment);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  bnOK = NewButton(QStringLiteral("bnOK"), QStringLiteral("确定"), this);
  bnCancel = NewButton(QStringLiteral("bnCancel"), QStringLiteral("取消"), this);
  bnClose = NewButton(QStringLiteral("bnClose"), QStringLiteral("关闭"), this);
  row->addWidget(bnOK);
  row->addWidget(bnCancel);
  row->addWidget(bnClose);
  outer->addLayout(row);
  resize(620, 520);

  connect(bnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(bnClose, &QPushButton::clicked, this, &QDialog::accept);
  connect(edRuleName, &QLineEdit::editingFinished, this, &TfRuleEdit::WriteName);
  connect(edComment, &QLineEdit::editingFinished, this, &TfRuleEdit::WriteComment);
  connect(cbConditionsAND, &QComboBox::currentIndexChanged, this, [this] {
    UpdateConditionCaption();
    WriteRelation();
  });
  connect(bnConditionAdd, &QPushButton::clicked, this, &TfRuleEdit::AddCondition);
  connect(bnConditionDelete, &QPushButton::clicked, this, &TfRuleEdit::DeleteCondition);
  connect(bnConditionUp, &QPushButton::clicked, this, [this] { MoveCondition(-1); });
  connect(bnConditionDown, &QPushButton::clicked, this, [this] { MoveCondition(1); });
  connect(bnActionAdd, &QPushButton::clicked, this, &TfRuleEdit::AddAction);
  connect(bnActionEdit, &QPushButton::clicked, this, &TfRuleEdit::EditAction);
  connect(bnActionDelete, &QPushButton::clicked, this, &TfRuleEdit::DeleteAction);
  connect(bnActionUp, &QPushButton::clicked, this, [this] { MoveAction(-1); });
  connect(bnActionDown, &QPushButton::clicked, this, [this] { MoveAction(1); });
  connect(lvActions, &QTreeWidget::itemDoubleClicked, this, &TfRuleEdit::EditAction);
  for (QTreeWidget* list : {lvConditions, lvActions}) {
    connect(list, &QTreeWidget::itemSelectionChanged, this, &TfRuleEdit::UpdateButtons);
    connect(list, &QTreeWidget::itemChanged, this, [this, list](QTreeWidgetItem* item) { ItemChecked(list, item); });
  }
  UpdateConditionCaption();
  UpdateButtons();
}

bool TfRuleEdit::NewRule(TRuleScope scope, const TRef<TFilter>& filter) {
  if (!filter) return false;
  scope_ = scope;
  newRule_ = true;
  TRef<TRule> rule;
  const bool made = Guarded(parentWidget(), [&] {
    rule = filter->Add();
    // Live mail never meets a rule that is still being built.
    rule->put_Enabled(false);
    rule->put_Name("新规则 " + std::to_string(rule->get_RuleNo()));
  });
  if (!made) {
    if (rule) Guarded(parentWidget(), [&] { filter->Delete(rule->get_RuleNo()); });
    return false;
  }
  rule_ = rule;
  setWindowTitle(scope == TRuleScope::Server ? QStringLiteral("添加新的服务器过滤器规则")
                                             : QStringLiteral("添加新的域过滤器规则"));
  bnOK->setVisible(true);
  bnCancel->setVisible(true);
  bnClose->setVisible(false);
  bnOK->setDefault(true);
  Load();
  const int result = exec();
  const std::int32_t ruleNo = rule_->get_RuleNo();
  rule_ = TRef<TRule>();
  if (result == QDialog::Accepted) {
    Guarded(parentWidget(), [&] { rule->put_Enabled(true); });
    return true;
  }
  Guarded(parentWidget(), [&] { filter->Delete(ruleNo); });
  return false;
}

void TfRuleEdit::EditRule(TRuleScope scope, const TRef<TRule>& rule) {
  if (!rule) return;
  scope_ = scope;
  newRule_ = false;
  rule_ = rule;
  setWindowTitle(QStringLiteral("规则编辑"));
  bnOK->setVisible(false);
  bnCancel->setVisible(false);
  bnClose->setVisible(true);
  bnClose->setDefault(true);
  Load();
  exec();
  rule_ = TRef<TRule>();
}

void TfRuleEdit::done(int result) {
  if (!closing_) {
    // Cancelling a new rule deletes it: nothing of it needs writing.
    if (!(newRule_ && result != QDialog::Accepted)) {
      WriteName();
      WriteComment();
    }
    closing_ = true;
  }
  QDialog::done(result);
}

void TfRuleEdit::Load() {
  closing_ = false;
  filling_ = true;
  edRuleName->clear();
  edComment->clear();
  cbConditionsAND->setCurrentIndex(0);
  Guarded(parentWidget(), [&] {
    edRuleName->setText(Q(rule_->get_Name()));
    cbConditionsAND->setCurrentIndex(rule_->get_ConditionAND() ? 0 : 1);
    edComment->setText(Q(rule_->get_Comment()));
  });
  filling_ = false;
  UpdateConditionCaption();
  FillConditions();
  FillActions();
  edRuleName->setFocus();
}

void TfRuleEdit::UpdateConditionCaption() {
  gbConditions->setTitle(cbConditionsAND->currentIndex() == 0
                             ? QStringLiteral("条件列表:(满足全部条件,才执行指定动作)")
                             : QStringLiteral("条件列表:(只需任一条件满足,即执行指定动作)"));
}

void TfRuleEdit::WriteName() {
  if (filling_ || closing_ || !rule_) return;
  const std::string value = S(edRuleName->text());
  Guarded(this, [&] {
    if (rule_->get_Name() != value) rule_->put_Name(value);
  });
}

void TfRuleEdit::WriteComment() {
  if (filling_ || closing_ || !rule_) return;
  const std::string value = S(edComment->text());
  Guarded(this, [&] {
    if (rule_->get_Comment() != value) rule_->put_Comment(value);
  });
}

void TfRuleEdit::WriteRelation() {
  if (filling_ || closing_ || !rule_) return;
  const bool all = cbConditionsAND->currentIndex() == 0;
  Guarded(this, [&] {
    if (rule_->get_ConditionAND() != all) rule_->put_ConditionAND(all);
  });
}

namespace {
void Select(QTreeWidget* list, int row) {
  if (row < 0 || row >= list->topLevelItemCount()) return;
  list->clearSelection();
  list->setCurrentItem(list->topLevelItem(row));
  list->topLevelItem(row)->setSelected(true);
}
QTreeWidgetItem* NewRow(QTreeWidget* list, int i, bool enabled, const QString& text) {
  auto* item = new QTreeWidgetItem(list, {QString::number(i + 1), text});
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(0, enabled ? Qt::Checked : Qt::Unchecked);
  item->setToolTip(1, text);
  return item;
}
}  // namespace

void TfRuleEdit::FillConditions(int select) {
  filling_ = true;
  lvConditions->clear();
  if (rule_)
    Guarded(this, [&] {
      for (std::int32_t i = 0; i < rule_->get_ConditionCount(); ++i) {
        bool enabled = false;
        std::int32_t type = -1;
        std::string p1, p2, p3, p4;
        rule_->GetCondition(i, enabled, type, p1, p2, p3, p4);
        NewRow(lvConditions, i, enabled, ConditionDescription(type, p1, p2, p3, p4));
      }
    });
  filling_ = false;
  Select(lvConditions, select);
  UpdateButtons();
}

void TfRuleEdit::FillActions(int select) {
  filling_ = true;
  lvActions->clear();
  if (rule_)
    Guarded(this, [&] {
      for (std::int32_t i = 0; i < rule_->get_ActionCount(); ++i) {
        bool enabled = false;
        std::string typeText, p1, p2, p3, p4;
        rule_->GetAction(i, enabled, typeText, p1, p2, p3, p4);
        std::int32_t type = -1;
        if (!ParseType(typeText, type)) type = -1;
        NewRow(lvActions, i, enabled, ActionDescription(type, p1, p2, p3, p4));
      }
    });
  filling_ = false;
  Select(lvActions, select);
  UpdateButtons();
}

int TfRuleEdit::Position(QTreeWidget* list) const {
  const auto sel = list->selectedItems();
  return sel.isEmpty() ? -1 : list->indexOfTopLevelItem(sel.front());
}

void TfRuleEdit::UpdateButtons() {
  auto update = [](QTreeWidget* list, int pos, QPushButton* del, QPushButton* up, QPushButton* down) {
    del->setEnabled(pos >= 0);
    up->setEnabled(pos > 0);
    down->setEnabled(pos >= 0 && pos < list->topLevelItemCount() - 1);
  };
  update(lvConditions, Position(lvConditions), bnConditionDelete, bnConditionUp, bnConditionDown);
  update(lvActions, Position(lvActions), bnActionDelete, bnActionUp, bnActionDown);
  bnActionEdit->setEnabled(Position(lvActions) >= 0);
}

void TfRuleEdit::AddCondition() {
  if (!rule_) return;
  conditionDialog_->Reset(scope_);
  if (conditionDialog_->exec() != QDialog::Accepted) return;
  const TRuleItemInput c = conditionDialog_->Result();
  Guarded(this, [&] { rule_->AddCondition(true, c.type, c.params[0], c.params[1], c.params[2], c.params[3]); });
  FillConditions(lvConditions->topLevelItemCount());
}

void TfRuleEdit::DeleteCondition() {
  const int pos = Position(lvConditions);
  if (!rule_ || pos < 0) return;
  if (!AskYesNo(this, QStringLiteral("条件被删除后是不可恢复的。\r\n您真的要删除此条件吗?"))) return;
  Guarded(this, [&] { rule_->DeleteCondition(pos); });
  FillConditions(std::min(pos, lvConditions->topLevelItemCount() - 2));
}

void TfRuleEdit::MoveCondition(int delta) {
  const int pos = Position(lvConditions);
  if (!rule_ || pos < 0) return;
  const int to = pos + delta;
  if (to < 0 || to >= lvConditions->topLevelItemCount()) return;
  Guarded(this, [&] { delta < 0 ? rule_->ConditionUp(pos) : rule_->ConditionDown(pos); });
  FillConditions(to);
}

void TfRuleEdit::AddAction() {
  if (!rule_) return;
  actionDialog_->ResetNew(scope_);
  actionDialog_->setWindowTitle(scope_ == TRuleScope::Server   ? QStringLiteral("为服务器过滤器规则添加新动作")
                                : scope_ == TRuleScope::Domain ? QStringLiteral("为域过滤器规则添加新动作")
                                                               : QStringLiteral("为用户过滤器规则添加新动作"));
  if (actionDialog_->exec() != QDialog::Accepted) return;
  const TRuleItemInput a = actionDialog_->Result();
  Guarded(this, [&] { rule_->AddAction(true, a.type, a.params[0], a.params[1], a.params[2], a.params[3]); });
  FillActions(lvActions->topLevelItemCount());
}

void TfRuleEdit::EditAction() {
  const int pos = Position(lvActions);
  if (!rule_ || pos < 0) return;
  TRuleItemInput stored;
  bool enabled = false;
  std::string typeText;
  if (!Guarded(this, [&] {
        rule_->GetAction(pos, enabled, typeText, stored.params[0], stored.params[1], stored.params[2],
                         stored.params[3]);
      }))
    return;
  if (!ParseType(typeText, stored.type)) stored.type = -1;
  actionDialog_->LoadExisting(scope_, stored);
  actionDialog_->setWindowTitle(scope_ == TRuleScope::Server   ? QStringLiteral("修改服务器过滤器规则动作")
                                : scope_ == TRuleScope::Domain ? QStringLiteral("修改域过滤器规则动作")
                                                               : QStringLiteral("修改用户过滤器规则动作"));
  if (actionDialog_->exec() != QDialog::Accepted) return;
  const TRuleItemInput a = actionDialog_->Result();
  if (a.type < 0) return;  // a damaged line stays as it is
  Guarded(this, [&] { rule_->UpdateAction(pos, true, a.type, a.params[0], a.params[1], a.params[2], a.params[3]); });
  FillActions(pos);
}

void TfRuleEdit::DeleteAction() {
  const int pos = Position(lvActions);
  if (!rule_ || pos < 0) return;
  if (!AskYesNo(this, QStringLiteral("动作被删除后是不可恢复的。\r\n您真的要删除此动作吗?"))) return;
  Guarded(this, [&] { rule_->DeleteAction(pos); });
  FillActions(std::min(pos, lvActions->topLevelItemCount() - 2));
}

void TfRuleEdit::MoveAction(int delta) {
  const int pos = Position(lvActions);
  if (!rule_ || pos < 0) return;
  const int to = pos + delta;
  if (to < 0 || to >= lvActions->topLevelItemCount()) return;
  Guarded(this, [&] { delta < 0 ? rule_->ActionUp(pos) : rule_->ActionDown(pos); });
  FillActions(to);
}

void TfRuleEdit::ItemChecked(QTreeWidget* list, QTreeWidgetItem* item) {
  if (filling_ || !rule_) return;
  const int pos = list->indexOfTopLevelItem(item);
  const bool on = item->checkState(0) == Qt::Checked;
  // A click on a box switches the stored item on or off; a line whose kind
  // cannot be read is never rewritten.
  bool stored = !on;
  Guarded(this, [&] {
    bool enabled = false;
    std::string p1, p2, p3, p4;
    if (list == lvConditions) {
      std::int32_t type = -1;
      rule_->GetCondition(pos, enabled, type, p1, p2, p3, p4);
      if (type >= 0 && enabled != on) rule_->UpdateCondition(pos, on, type, p1, p2, p3, p4);
      rule_->GetCondition(pos, stored, type, p1, p2, p3, p4);
    } else {
      std::string typeText;
      std::int32_t type = -1;
      rule_->GetAction(pos, enabled, typeText, p1, p2, p3, p4);
      if (ParseType(typeText, type) && type >= 0 && enabled != on) rule_->UpdateAction(pos, on, type, p1, p2, p3, p4);
      rule_->GetAction(pos, stored, typeText, p1, p2, p3, p4);
    }
  });
  // The box shows what is stored (the item is not rebuilt inside its own
  // change notification).
  filling_ = true;
  item->setCheckState(0, stored ? Qt::Checked : Qt::Unchecked);
  filling_ = false;
}

}  // namespace qv::console
