#include "console/usaFilter.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uListPage.h"
#include "console/uRuleEdit.h"
#include "filters/ucRule.h"

namespace qv::console {

namespace {

constexpr int kContinueRole = Qt::UserRole;  // the item's image: 1 = continue, 0 = stop

QIcon ContinueImage(const QWidget* w, int image) {
  return w->style()->standardIcon(image == 1 ? QStyle::SP_ArrowDown : QStyle::SP_BrowserStop);
}

void SetColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::ButtonText, color);
  w->setPalette(p);
}

const QColor kGreen(0, 128, 0);

// A tip shown as plain text whatever it holds.
QString PlainTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
         QStringLiteral("</p>");
}

}  // namespace

TFilterPage::TFilterPage(TConsoleContext& ctx, const QString& title, TRuleScope scope, TfRuleEdit* editor,
                         QWidget* parent)
    : TPage(ctx, title, parent), scope_(scope), editor_(editor) {
  auto* labelRow = new QHBoxLayout;
  labelRow->setSpacing(2);
  auto* label = NewLabel(QStringLiteral("规则列表"), this);
  label->setObjectName(QStringLiteral("lbRules"));
  lbCount = NewLabel({}, this);
  lbCount->setObjectName(QStringLiteral("lbCount"));
  labelRow->addWidget(label);
  labelRow->addWidget(lbCount);
  labelRow->addStretch(1);
  Body()->addLayout(labelRow);

  lvRules = new QTreeWidget(this);
  lvRules->setObjectName(QStringLiteral("lvRules"));
  lvRules->setRootIsDecorated(false);
  lvRules->setSelectionMode(QAbstractItemView::SingleSelection);
  lvRules->setColumnCount(2);
  lvRules->setHeaderLabels({QStringLiteral("名字"), QStringLiteral("备注")});
  lvRules->header()->resizeSection(0, 220);
  lvRules->setUniformRowHeights(true);
  Body()->addWidget(lvRules, 1);

  auto* buttons = new QHBoxLayout;
  bnNew = NewButton(QStringLiteral("bnNew"), QStringLiteral("新规则"), this);
  bnEdit = NewButton(QStringLiteral("bnEdit"), QStringLiteral("修改"), this);
  bnDelete = NewButton(QStringLiteral("bnDelete"), QStringLiteral("删除"), this);
  bnUp = NewButton(QStringLiteral("bnUp"), QString(), this);
  bnUp->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  bnDown = NewButton(QStringLiteral("bnDown"), QString(), this);
  bnDown->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  bnContinue = NewButton(QStringLiteral("bnContinue"), QStringLiteral("继续"), this);
  bnContinue->setIcon(ContinueImage(this, 1));
  bnFilter = NewButton(QStringLiteral("bnFilter"), QStringLiteral("允许过滤器"), this);
  lbFilterState = NewLabel({}, this);
  lbFilterState->setObjectName(QStringLiteral("lbFilterState"));
  QFont bold = lbFilterState->font();
  bold.setBold(true);
  lbFilterState->setFont(bold);
  for (QPushButton* b : {bnNew, bnEdit, bnDelete, bnUp, bnDown, bnContinue}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(bnFilter);
  buttons->addWidget(lbFilterState);
  Body()->addLayout(buttons);

  connect(lvRules, &QTreeWidget::itemSelectionChanged, this, &TFilterPage::UpdateButtons);
  connect(lvRules, &QTreeWidget::itemChanged, this, &TFilterPage::OnItemChanged);
  connect(lvRules, &QTreeWidget::itemDoubleClicked, this, [this] { OnEdit(); });
  connect(bnNew, &QPushButton::clicked, this, &TFilterPage::OnNew);
  connect(bnEdit, &QPushButton::clicked, this, &TFilterPage::OnEdit);
  connect(bnDelete, &QPushButton::clicked, this, &TFilterPage::OnDelete);
  connect(bnUp, &QPushButton::clicked, this, [this] { OnMove(-1); });
  connect(bnDown, &QPushButton::clicked, this, [this] { OnMove(1); });
  connect(bnContinue, &QPushButton::clicked, this, &TFilterPage::OnContinue);
  connect(bnFilter, &QPushButton::clicked, this, &TFilterPage::OnFilterSwitch);
  UpdateButtons();
}

void TFilterPage::PageShow() {
  ctx_.modified = false;
  Refresh();
}

bool TFilterPage::PageHide() {
  quiet_ = true;
  return true;
}

void TFilterPage::Refresh() {
  quiet_ = true;
  lvRules->clear();
  lbCount->clear();
  filter_ = TRef<TFilter>();
  Guarded(this, [this] {
    filter_ = TakeFilter();
    if (!filter_) return;
    const std::int32_t count = filter_->get_Count();
    lbCount->setText(QStringLiteral("(%1)").arg(count));
    for (std::int32_t i = 0; i < count; ++i) FillItem(new QTreeWidgetItem(lvRules), i);
  });
  UpdateFilterSwitch();
  quiet_ = !isVisible();
  UpdateButtons();
}

void TFilterPage::FillItem(QTreeWidgetItem* item, std::int32_t ruleNo) {
  const bool wasQuiet = quiet_;
  quiet_ = true;
  Guarded(this, [&] {
    TRef<TRule> rule = filter_->get_Item(ruleNo);
    if (!rule) return;
    const int image = rule->get_Continue() ? 1 : 0;
    const bool enabled = rule->get_Enabled();
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setText(0, Q(rule->get_Name()));
    item->setCheckState(0, enabled ? Qt::Checked : Qt::Unchecked);
    item->setIcon(0, ContinueImage(this, image));
    item->setData(0, kContinueRole, image);
    item->setText(1, Q(rule->get_Comment()));
    const QString tip = TipOf(item);
    item->setToolTip(0, PlainTip(QString(tip).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))));
    item->setToolTip(1, item->toolTip(0));
  });
  quiet_ = wasQuiet;
}

QString TFilterPage::TipOf(const QTreeWidgetItem* item) {
  return QStringLiteral("规则名") + QStringLiteral(": ") + item->text(0) + QStringLiteral("\r\n") +
         (item->checkState(0) == Qt::Checked ? QStringLiteral("该条规则已激活") : QStringLiteral("该条规则已被停用")) +
         QStringLiteral("\r\n") +
         (item->data(0, kContinueRole).toInt() == 1 ? QStringLiteral("该条规则执行后，继续执行下面的规则")
                                                    : QStringLiteral("该条规则执行后，不再执行下面的规则"));
}

int TFilterPage::Position() const {
  const auto sel = lvRules->selectedItems();
  return sel.isEmpty() ? -1 : lvRules->indexOfTopLevelItem(sel.front());
}

void TFilterPage::SelectRow(int row) {
  if (row < 0 || row >= lvRules->topLevelItemCount()) return;
  lvRules->clearSelection();
  lvRules->setCurrentItem(lvRules->topLevelItem(row));
  lvRules->topLevelItem(row)->setSelected(true);
  lvRules->scrollToItem(lvRules->topLevelItem(row));
}

void TFilterPage::UpdateButtons() {
  const int pos = Position();
  const bool one = pos >= 0;
  bnNew->setEnabled(filter_ != nullptr);
  bnDelete->setEnabled(one);
  bnEdit->setEnabled(one);
  bnContinue->setEnabled(one);
  bnUp->setEnabled(pos > 0);
  bnDown->setEnabled(one && pos < lvRules->topLevelItemCount() - 1);
  if (one) {
    const bool cont = lvRules->topLevelItem(pos)->data(0, kContinueRole).toInt() == 1;
    bnContinue->setText(cont ? QStringLiteral("不继续") : QStringLiteral("继续"));
    bnContinue->setIcon(ContinueImage(this, cont ? 0 : 1));
  }
}

void TFilterPage::UpdateFilterSwitch() {
  bool enabled = false;
  if (filter_) Guarded(this, [&] { enabled = filter_->get_Enabled(); });
  bnFilter->setEnabled(filter_ != nullptr);
  if (!filter_) {
    lbFilterState->clear();
    return;
  }
  bnFilter->setText(enabled ? QStringLiteral("禁止过滤器") : QStringLiteral("允许过滤器"));
  SetColor(bnFilter, enabled ? QColor(Qt::red) : kGreen);
  bnFilter->setIcon(style()->standardIcon(enabled ? QStyle::SP_DialogNoButton : QStyle::SP_DialogYesButton));
  lbFilterState->setText(enabled ? QStringLiteral("过滤器已被激活") : QStringLiteral("过滤器已被禁止"));
  SetColor(lbFilterState, enabled ? kGreen : QColor(Qt::red));
}

void TFilterPage::OnNew() {
  TRef<TFilter> filter;
  if (!Guarded(this, [&] { filter = FilterForNewRule(); }) || !filter) return;
  const bool ok = editor_->NewRule(scope_, filter);
  Refresh();
  if (ok) SelectRow(lvRules->topLevelItemCount() - 1);
}

void TFilterPage::OnEdit() {
  const int pos = Position();
  if (pos < 0 || !filter_) return;
  TRef<TRule> rule;
  if (!Guarded(this, [&] { rule = filter_->get_Item(pos); }) || !rule) return;
  editor_->EditRule(scope_, rule);
  FillItem(lvRules->topLevelItem(pos), pos);
  UpdateButtons();
}

void TFilterPage::OnDelete() {
  const int pos = Position();
  if (pos < 0 || !filter_) return;
  if (!AskYesNo(this, QStringLiteral("规则被删除后是不可恢复的。\r\n您真的要删除此规则吗?"))) return;
  Guarded(this, [&] { filter_->Delete(pos); });
  Refresh();
  SelectRow(pos);
}

void TFilterPage::OnMove(int delta) {
  const int pos = Position();
  if (pos < 0 || !filter_) return;
  const int to = pos + delta;
  if (to < 0 || to >= lvRules->topLevelItemCount()) return;
  Guarded(this, [&] { delta < 0 ? filter_->MoveUp(pos) : filter_->MoveDn(pos); });
  Refresh();
  SelectRow(to);
}

void TFilterPage::OnContinue() {
  const int pos = Position();
  if (pos < 0 || !filter_) return;
  Guarded(this, [&] {
    TRef<TRule> rule = filter_->GetRule(pos);
    rule->put_Continue(!rule->get_Continue());
  });
  FillItem(lvRules->topLevelItem(pos), pos);
  UpdateButtons();
}

void TFilterPage::OnFilterSwitch() {
  if (!filter_) return;
  Guarded(this, [&] { filter_->put_Enabled(!filter_->get_Enabled()); });
  UpdateFilterSwitch();
}

void TFilterPage::OnItemChanged(QTreeWidgetItem* item) {
  if (quiet_ || !filter_) return;
  const int pos = lvRules->indexOfTopLevelItem(item);
  if (pos < 0) return;
  const bool on = item->checkState(0) == Qt::Checked;
  Guarded(this, [&] {
    TRef<TRule> rule = filter_->get_Item(pos);
    if (rule && rule->get_Enabled() != on) rule->put_Enabled(on);
  });
  // Show what is stored (a failed write puts the box back); the item is
  // refilled after its own change notification has returned.
  QMetaObject::invokeMethod(this, [this, pos] {
    if (filter_ && pos < lvRules->topLevelItemCount()) FillItem(lvRules->topLevelItem(pos), pos);
  }, Qt::QueuedConnection);
}

// ---- the server filter page ----------------------------------------------------------

TfsaFilter::TfsaFilter(TConsoleContext& ctx, TfRuleEdit* editor, QWidget* parent)
    : TFilterPage(ctx, QStringLiteral("服务器过滤器"), TRuleScope::Server, editor, parent) {
  setObjectName(QStringLiteral("TfsaFilter"));
}

TRef<TFilter> TfsaFilter::TakeFilter() { return ctx_.server->get_Filter(); }
TRef<TFilter> TfsaFilter::FilterForNewRule() { return ctx_.server->get_Filter(); }

}  // namespace qv::console
