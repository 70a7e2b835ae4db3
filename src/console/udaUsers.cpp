/*
 * Manages a domain's user list one page at a time. Fill sets the Users collection's sort mode from
 * sortLetter_, clamps page_ to the pages that exist, and builds one row per user in that slice,
 * calling GetInfo on each. The prev and next buttons and header clicks change page_ or sortLetter_
 * and then refill. Each row keeps its user name in a data role, and the check box in column 0
 * writes the account's Enabled flag straight back. Deletes go through the shared collection, while
 * edits and check changes bind a fresh TUser by address.
 */
#include "console/udaUsers.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uUserAdd.h"
#include "console/uUserEdit.h"
#include "store/uDateTime.h"

namespace qv::console {

namespace {

constexpr int kNameRole = Qt::UserRole;

// The Users collection's sort letter of each column (none for the measured ones).
constexpr char kSortLetters[] = {'N', 'F', 'C', 'L', 'I', 'Q', 0, 'M', 0};

// A zero date value shows the given word instead of a formatted date: "未知" for the created date
// and "从未" for the last access.
QString DateText(double dt, const QString& zero) {
  return dt == 0 ? zero : Q(FormatDateTime(dt));
}

}  // namespace

// Reads the name from the data role set by SetItem, not from the display text.
QString RowUserName(const QTreeWidgetItem* item) { return item->data(0, kNameRole).toString(); }

TfdaUsers::TfdaUsers(TConsoleContext& ctx, QWidget* parent)
    : TListPage(ctx, QStringLiteral("用户"), QStringLiteral("用户列表"), QStringLiteral("lvUsers"),
                {QStringLiteral("用户名"), QStringLiteral("全名"), QStringLiteral("创建日期"),
                 QStringLiteral("最后访问日期"), QStringLiteral("最后访问IP"), QStringLiteral("空间限额(MB)"),
                 QStringLiteral("已用空间(MB)"), QStringLiteral("最大邮件数"), QStringLiteral("当前邮件数")},
                parent) {
  setObjectName(QStringLiteral("TfdaUsers"));
  QHeaderView* header = List()->header();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Starts on column 0 ascending, matching the default sort letter "N".
  header->setSortIndicator(0, Qt::AscendingOrder);
  connect(header, &QHeaderView::sectionClicked, this, &TfdaUsers::OnHeaderClicked);
  connect(List(), &QTreeWidget::itemChanged, this, &TfdaUsers::OnItemChanged);

  auto* paging = new QHBoxLayout;
  prev_ = NewButton(QStringLiteral("bnPrevPage"), QStringLiteral("上一页"), this);
  next_ = NewButton(QStringLiteral("bnNextPage"), QStringLiteral("下一页"), this);
  pageLabel_ = NewLabel({}, this);
  pageLabel_->setObjectName(QStringLiteral("lbPage"));
  paging->addWidget(prev_);
  paging->addWidget(pageLabel_);
  paging->addWidget(next_);
  paging->addStretch(1);
  Body()->insertLayout(Body()->count() - 1, paging);
  connect(prev_, &QPushButton::clicked, this, [this] {
    // Previous stops at page 0. Next has no upper bound here; Fill clamps page_ to the last page.
    if (page_ > 0) --page_;
    Refill();
  });
  connect(next_, &QPushButton::clicked, this, [this] {
    ++page_;
    Refill();
  });

  addDialog_ = new TfUserAdd(ctx, this);
  editDialog_ = new TfUserEdit(this);
}

std::string TfdaUsers::AccountAddress(const QString& userName) const {
  return S(userName) + "@" + ctx_.currentDomainName;
}

void TfdaUsers::SetItem(QTreeWidgetItem* item, TUser& u) {
  const QString name = Q(u.get_UserName());
  item->setData(0, kNameRole, name);
  // Every row gets a check box in column 0 that carries the enabled state.
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(0, u.get_Enabled() ? Qt::Checked : Qt::Unchecked);
  item->setText(0, name);
  item->setText(1, Q(u.get_FullName()));
  item->setText(2, DateText(u.get_CreatedDate().value, QStringLiteral("未知")));
  item->setText(3, DateText(u.get_LastAccessDate().value, QStringLiteral("从未")));
  item->setText(4, Q(u.get_LastAccessIP()));
  const double quota = u.get_MailboxQuota();
  // Negative quotas show "无限". Used space is raised to 0 before conversion, so a negative reading
  // shows as 0.
  item->setText(5, quota < 0 ? QStringLiteral("无限") : QString::number(QuotaToMB(quota)));
  item->setText(6, QString::number(QuotaToMB(std::max(0.0, u.get_UsedSpace()))));
  const std::int32_t num = u.get_MailNumQuota();
  item->setText(7, num < 0 ? QStringLiteral("无限") : QString::number(num));
  item->setText(8, QString::number(u.get_MessageCount()));
}

void TfdaUsers::Fill() {
  users_ = ctx_.currentDomain->get_Users();
  // The sort mode is set before get_Count and get_Item, so the indexes below follow the chosen
  // order.
  users_->put_SortMode(S(sortLetter_));
  total_ = users_->get_Count();
  // Ceiling division with at least one page. A total of 250 with a page size of 100 gives 3 pages,
  // and page 2 covers indexes 200 to 249. A total of 0 gives 1 page and no rows.
  const int pages = std::max(1, (total_ + pageSize_ - 1) / pageSize_);
  page_ = std::clamp(page_, 0, pages - 1);
  const int first = page_ * pageSize_;
  const int last = std::min(total_, first + pageSize_);
  for (int i = first; i < last; ++i) {
    TRef<TUser> u = users_->get_Item(i);
    if (!u) continue;
    u->GetInfo();
    auto* item = new QTreeWidgetItem;
    SetItem(item, *u);
    List()->addTopLevelItem(item);
  }
  UpdatePaging();
}

void TfdaUsers::UpdatePaging() {
  const int pages = std::max(1, (total_ + pageSize_ - 1) / pageSize_);
  pageLabel_->setText(QStringLiteral("%1/%2").arg(page_ + 1).arg(pages));
  prev_->setEnabled(page_ > 0);
  next_->setEnabled(page_ + 1 < pages);
}

void TfdaUsers::AddUserItem(TUser& user) {
  auto* item = new QTreeWidgetItem;
  SetItem(item, user);
  AppendAndSelect(item);
}

void TfdaUsers::RefreshSelected(TUser& user) {
  QTreeWidgetItem* item = SelectedItem();
  if (!item) return;
  // Blocks itemChanged while the row is rewritten, so setting the check state here does not reach
  // OnItemChanged and save the user again.
  const QSignalBlocker block(List());
  SetItem(item, user);
}

void TfdaUsers::OnHeaderClicked(int column) {
  // Columns outside the table, and columns 6 and 8, get letter 0.
  const char letter = column >= 0 && column < static_cast<int>(sizeof kSortLetters) ? kSortLetters[column] : 0;
  QHeaderView* header = List()->header();
  if (!letter) {
    // Measured columns have no sort key: keep the order and its indicator.
    const QChar cur = sortLetter_.at(0);
    for (int c = 0; c < static_cast<int>(sizeof kSortLetters); ++c)
      if (kSortLetters[c] && QChar(QLatin1Char(kSortLetters[c])) == cur.toUpper())
        header->setSortIndicator(c, cur.isUpper() ? Qt::AscendingOrder : Qt::DescendingOrder);
    return;
  }
  const QString up = QString(QLatin1Char(letter));
  // Clicking the same column toggles the case, so "N" becomes "n" (descending) and "n" becomes
  // "N". Another column starts with its upper-case letter (ascending).
  sortLetter_ = sortLetter_ == up ? up.toLower() : up;
  header->setSortIndicator(column, sortLetter_ == up ? Qt::AscendingOrder : Qt::DescendingOrder);
  // A new order starts again from the first page.
  page_ = 0;
  Refill();
}

void TfdaUsers::OnItemChanged(QTreeWidgetItem* item, int column) {
  // Ignores changes made while rows are being filled, and any column other than the check box
  // column.
  if (Filling() || column != 0 || !item) return;
  const bool checked = item->checkState(0) == Qt::Checked;
  Guarded(this, [&] {
    auto user = MakeRef<TUser>();
    user->BindUser(AccountAddress(RowUserName(item)));
    user->GetInfo();
    // Writes only when the stored state differs, so a change that already matches the account
    // needs no SetInfo.
    if (user->get_Enabled() != checked) {
      user->put_Enabled(checked);
      user->SetInfo();
    }
  });
}

void TfdaUsers::OnAdd() {
  addDialog_->Prepare();
  addDialog_->exec();
}

void TfdaUsers::OnDelete(QTreeWidgetItem* item) {
  const QString name = RowUserName(item);
  if (!AskYesNo(this, QStringLiteral("用户被删除后是不可恢复的。\r\n您真的要删除用户 %1 吗?").arg(name))) return;
  if (!users_) return;
  bool removed = false;
  // The row goes only when Delete returns true. An error caught by Guarded leaves removed false
  // and the row in place.
  Guarded(this, [&] { removed = users_->Delete(S(name)); });
  if (removed) {
    delete item;
    UpdateCount();
    UpdateButtons();
  }
}

void TfdaUsers::OnEdit(QTreeWidgetItem* item) {
  TRef<TUser> user;
  if (!Guarded(this, [&] {
        user = MakeRef<TUser>();
        user->BindUser(AccountAddress(RowUserName(item)));
      }))
    return;
  // The dialog opens only when Prepare accepts the bound user.
  if (editDialog_->Prepare(user)) editDialog_->exec();
}

}  // namespace qv::console
