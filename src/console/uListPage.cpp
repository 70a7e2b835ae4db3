/*
 * Builds the list-page frame and the modal-dialog frame shared by the console's pages, plus widget
 * helpers, error boxes and quota conversions. A list page refills on each show: it binds the
 * current domain, calls the subclass's Fill, then refreshes the count and the buttons; the buttons
 * call OnAdd, OnDelete and OnEdit.
 */
#include "console/uListPage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

#include "automation/Errors.h"
#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

TListPage::TListPage(TConsoleContext& ctx, const QString& title, const QString& listLabel, const QString& listName,
                     const QStringList& columns, QWidget* parent)
    : TPage(ctx, title, parent) {
  auto* labelRow = new QHBoxLayout;
  labelRow->setSpacing(2);
  auto* label = NewLabel(listLabel, this);
  label->setObjectName(QStringLiteral("lbList"));
  labelRow->addWidget(label);
  count_ = NewLabel({}, this);
  count_->setObjectName(QStringLiteral("lbCount"));
  labelRow->addWidget(count_);
  labelRow->addStretch(1);
  Body()->addLayout(labelRow);

  list_ = new QTreeWidget(this);
  list_->setObjectName(listName);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setColumnCount(static_cast<int>(columns.size()));
  list_->setHeaderLabels(columns);
  list_->setUniformRowHeights(true);
  Body()->addWidget(list_, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  add_ = NewButton(QStringLiteral("bnAdd"), QStringLiteral("添加"), this);
  delete_ = NewButton(QStringLiteral("bnDelete"), QStringLiteral("删除"), this);
  edit_ = NewButton(QStringLiteral("bnEdit"), QStringLiteral("修改"), this);
  buttons->addWidget(add_);
  buttons->addWidget(delete_);
  buttons->addWidget(edit_);
  Body()->addLayout(buttons);
  // Delete and edit stay disabled until a row is selected.
  delete_->setEnabled(false);
  edit_->setEnabled(false);

  connect(list_, &QTreeWidget::itemSelectionChanged, this, &TListPage::UpdateButtons);
  connect(add_, &QPushButton::clicked, this, [this] {
    // Add runs only when the current domain could be bound and read.
    if (BindCurrentDomain()) OnAdd();
  });
  connect(delete_, &QPushButton::clicked, this, [this] {
    const auto sel = list_->selectedItems();
    // Delete acts only on a single selection; with several rows selected the click does nothing.
    if (sel.size() == 1) OnDelete(sel.front());
  });
  connect(edit_, &QPushButton::clicked, this, [this] {
    if (QTreeWidgetItem* item = SelectedItem()) OnEdit(item);
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    // A double-click opens the same editor as the edit button.
    if (item) OnEdit(item);
  });
}

void TListPage::SetCountFormat(const QString& format, bool red) {
  countFormat_ = format;
  if (red) {
    // Only the red case touches the palette.
    QPalette p = count_->palette();
    p.setColor(QPalette::WindowText, Qt::red);
    count_->setPalette(p);
  }
}

void TListPage::UpdateCount() {
  if (countFormat_.isEmpty()) return;
  // The format's first placeholder receives the number of top-level rows.
  count_->setText(countFormat_.arg(list_->topLevelItemCount()));
}

bool TListPage::BindCurrentDomain() {
  // Without a current domain name the library is not asked.
  if (ctx_.currentDomainName.empty()) return false;
  return Guarded(this, [this] {
    ctx_.currentDomain->GetInfo();
    // The name is replaced with the one the library reports after GetInfo; a library error makes
    // the result false.
    ctx_.currentDomainName = ctx_.currentDomain->get_DomainName();
  });
}

void TListPage::Refill() {
  // The guard covers clear and Fill, so list signals raised in that time are not taken as edits.
  filling_ = true;
  list_->clear();
  if (BindCurrentDomain()) Guarded(this, [this] { Fill(); });
  filling_ = false;
  UpdateCount();
  UpdateButtons();
}

void TListPage::PageShow() {
  // Showing a list page starts unmodified.
  ctx_.modified = false;
  shown_ = true;
  Refill();
}

bool TListPage::PageHide() {
  // A list page never refuses to be left.
  shown_ = false;
  return true;
}

void TListPage::UpdateButtons() {
  const bool any = !list_->selectedItems().isEmpty();
  delete_->setEnabled(any);
  edit_->setEnabled(any);
}

void TListPage::AppendAndSelect(QTreeWidgetItem* item) {
  filling_ = true;
  list_->addTopLevelItem(item);
  filling_ = false;
  // The selection is cleared first so that only the new row ends up selected and current.
  list_->clearSelection();
  list_->setCurrentItem(item);
  item->setSelected(true);
  list_->scrollToItem(item);
  UpdateCount();
}

QTreeWidgetItem* TListPage::SelectedItem() const {
  const auto sel = list_->selectedItems();
  if (sel.isEmpty()) return nullptr;
  QTreeWidgetItem* cur = list_->currentItem();
  // The current row wins when it is selected; otherwise the first selected row is used.
  return cur && cur->isSelected() ? cur : sel.front();
}

TModalDialog::TModalDialog(const QString& objectName, const QString& title, QWidget* parent) : QDialog(parent) {
  setObjectName(objectName);
  setWindowTitle(title);
  setModal(true);
  setFont(PageFont());
  auto* outer = new QVBoxLayout(this);
  body_ = new QVBoxLayout;
  outer->addLayout(body_, 1);
  ok_ = NewButton(QStringLiteral("bnOK"), QStringLiteral("确定"), this);
  cancel_ = NewButton(QStringLiteral("bnCancel"), QStringLiteral("取消"), this);
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, [this] {
    // A false Accept keeps the dialog open.
    if (Accept()) accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void TModalDialog::FinishLayout(QPushButton* extra) {
  auto* row = new QHBoxLayout;
  if (extra) row->addWidget(extra);
  row->addStretch(1);
  row->addWidget(ok_);
  row->addWidget(cancel_);
  // layout() is the outer layout made in the constructor, so the button row goes below the body.
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

QLineEdit* NewEdit(const QString& objectName, QWidget* parent, bool password) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(objectName);
  if (password) e->setEchoMode(QLineEdit::Password);
  return e;
}

QPushButton* NewButton(const QString& objectName, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(objectName);
  // Not auto-default, so Enter triggers the dialog's default button rather than the focused one.
  b->setAutoDefault(false);
  return b;
}

void ShowAddError(QWidget* parent, const QString& text) { ShowError(parent, QStringLiteral("错误:\r\n") + text); }

bool GuardedAdd(QWidget* parent, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const EQuorvexError& e) {
    ShowAddError(parent, Q(e.message()));
  } catch (const std::exception& e) {
    ShowAddError(parent, Q(e.what()));
  }
  return false;
}

std::int64_t QuotaToMB(double bytes) {
  if (bytes < 0) return -1;
  // Huge quotas are capped: 9.0e15 bytes and above give 8583068 MB.
  if (bytes >= 9.0e15) return static_cast<std::int64_t>(9.0e15) / 1048576;
  // Rounded up: 1 byte gives 1 MB, 1048576 gives 1, 1048577 gives 2, and 0 gives 0.
  return (static_cast<std::int64_t>(bytes) + 1048575) / 1048576;
}

// 3 MB gives 3145728 bytes; any negative value gives -1.
double MBToQuota(std::int64_t mb) { return mb < 0 ? -1.0 : static_cast<double>(mb) * 1048576.0; }

}  // namespace qv::console
