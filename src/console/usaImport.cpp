/*
 * Builds the bulk account import page, which adds many accounts at once to one chosen domain from
 * a local accounts file, a parsed text file or a 4.x account directory. Each source has its own
 * tab, its own candidate vector (nt_, text_, old_) and its own tree list. The loaders fill a
 * vector, and FillList mirrors it into the tree, tagging each row with its vector index. Import
 * maps the current tab to its list and vector, resolves the selected rows back to candidates
 * through that index, checks passwords, and then creates the accounts one by one. Name clashes and
 * refused names are reported once the loop ends.
 */
#include "console/usaImport.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <limits>
#include <set>

#include "automation/Errors.h"
#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uListPage.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv::console {

namespace {

// Each tree row stores its position in the matching candidate vector under this role, so Import
// finds the candidate from the row and not from the row's position in the tree.
constexpr int kIndexRole = Qt::UserRole;
const QString kQuotaNote = QStringLiteral("M (-1表示不限制)");
const QString kMasked = QStringLiteral("********");

// Quota spin box ranging from -1 to INT_MAX and starting at -1, which kQuotaNote labels as
// unlimited.
QSpinBox* QuotaField(const QString& name, QWidget* parent) {
  QSpinBox* s = NewSpin(name, -1, std::numeric_limits<int>::max(), parent);
  s->setValue(-1);
  return s;
}

QLabel* Tip(const QString& text, QWidget* parent) {
  QLabel* l = NewLabel(text, parent);
  l->setWordWrap(true);
  return l;
}

}  // namespace

TfImportProgress::TfImportProgress(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TfImportProgress"));
  setWindowTitle(QStringLiteral("正在导入帐号"));
  auto* l = new QVBoxLayout(this);
  l->addWidget(NewLabel(QStringLiteral("正在处理"), this));
  lbAccount = NewLabel({}, this);
  lbAccount->setObjectName(QStringLiteral("lbAccount"));
  lbAction = NewLabel({}, this);
  lbAction->setObjectName(QStringLiteral("lbAction"));
  l->addWidget(lbAccount);
  l->addWidget(lbAction);
  resize(360, 110);
}

// Processes pending events, but not user input, so the labels repaint while Import's synchronous
// loop runs and clicks can't start another action in the middle of it.
void TfImportProgress::Show(const QString& account, const QString& action) {
  lbAccount->setText(account);
  lbAction->setText(action);
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

TfsaImport::TfsaImport(TConsoleContext& ctx, QWidget* parent) : TPage(ctx, QStringLiteral("导入帐号"), parent) {
  setObjectName(QStringLiteral("TfsaImport"));
  auto* top = new QHBoxLayout;
  auto* targetBox = new QVBoxLayout;
  targetBox->addWidget(NewLabel(QStringLiteral("目标域"), this));
  lbDomains = new QListWidget(this);
  lbDomains->setObjectName(QStringLiteral("lbDomains"));
  lbDomains->setSelectionMode(QAbstractItemView::SingleSelection);
  lbDomains->setMaximumWidth(200);
  targetBox->addWidget(lbDomains, 1);
  top->addLayout(targetBox);

  pcImport = new QTabWidget(this);
  pcImport->setObjectName(QStringLiteral("pcImport"));
  top->addWidget(pcImport, 1);

  // ---- local users
  {
    auto* tab = new QWidget(pcImport);
    auto* l = new QVBoxLayout(tab);
    lvNTUsers = NewList(QStringLiteral("lvNTUsers"), {QStringLiteral("用户名"), QStringLiteral("全名")}, tab);
    l->addWidget(lvNTUsers, 1);
    auto* g = new QGridLayout;
    edNTInitPassword = NewEdit(QStringLiteral("edNTInitPassword"), tab, true);
    edNTUserQuota = QuotaField(QStringLiteral("edNTUserQuota"), tab);
    g->addWidget(NewLabel(QStringLiteral("初始密码"), tab), 0, 0);
    g->addWidget(edNTInitPassword, 0, 1);
    g->addWidget(NewLabel(QStringLiteral("空间限额"), tab), 1, 0);
    g->addWidget(edNTUserQuota, 1, 1);
    g->addWidget(NewLabel(kQuotaNote, tab), 1, 2);
    l->addLayout(g);
    l->addWidget(Tip(QStringLiteral("导入的帐号,其密码被设定为上述指定的初始密码, 与Windows的密码不相干"), tab));
    pcImport->addTab(tab, QStringLiteral("Windows NT/2000帐号"));
  }
  // ---- text file
  {
    auto* tab = new QWidget(pcImport);
    auto* l = new QVBoxLayout(tab);
    lvTextUsers = NewList(QStringLiteral("lvTextUsers"), {QStringLiteral("用户名"), QStringLiteral("全名")}, tab);
    l->addWidget(lvTextUsers, 1);
    auto* g = new QGridLayout;
    edTextInitPassword = NewEdit(QStringLiteral("edTextInitPassword"), tab, true);
    edTextQuota = QuotaField(QStringLiteral("edTextQuota"), tab);
    bnLoadText = NewButton(QStringLiteral("bnLoadText"), QStringLiteral("装入文件"), tab);
    g->addWidget(NewLabel(QStringLiteral("初始密码"), tab), 0, 0);
    g->addWidget(edTextInitPassword, 0, 1);
    g->addWidget(bnLoadText, 0, 2);
    g->addWidget(NewLabel(QStringLiteral("空间限额"), tab), 1, 0);
    g->addWidget(edTextQuota, 1, 1);
    g->addWidget(NewLabel(kQuotaNote, tab), 1, 2);
    l->addLayout(g);
    l->addWidget(Tip(QStringLiteral("文件格式: 每行一个用户\r\n行内的格式为:(除用户名外, "
                                    "其它均可省略)\r\n<用户名>,<全名>,<密码>,<空间限额>"),
                     tab));
    pcImport->addTab(tab, QStringLiteral("文本文件"));
  }
  // ---- 4.x accounts
  {
    auto* tab = new QWidget(pcImport);
    auto* l = new QVBoxLayout(tab);
    lv4xUsers = NewList(QStringLiteral("lv4xUsers"),
                        {QStringLiteral("用户名"), QStringLiteral("全名"), QStringLiteral("初始密码"),
                         QStringLiteral("空间限额(M)")},
                        tab);
    l->addWidget(lv4xUsers, 1);
    auto* g = new QGridLayout;
    ed4xQuota = QuotaField(QStringLiteral("ed4xQuota"), tab);
    bnSelect4x = NewButton(QStringLiteral("bnSelect4x"), QStringLiteral("选择4.x所在目录"), tab);
    g->addWidget(NewLabel(QStringLiteral("空间限额"), tab), 0, 0);
    g->addWidget(ed4xQuota, 0, 1);
    g->addWidget(NewLabel(kQuotaNote, tab), 0, 2);
    g->addWidget(bnSelect4x, 0, 3);
    l->addLayout(g);
    l->addWidget(Tip(QStringLiteral("对Quorvex 4.x帐号, 可以导入用户名、密码、收件箱和已发邮件箱内邮件"), tab));
    pcImport->addTab(tab, QStringLiteral("4.x用户"));
  }
  Body()->addLayout(top, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  bnImport = NewButton(QStringLiteral("bnImport"), QStringLiteral("开始导入"), this);
  row->addWidget(bnImport);
  Body()->addLayout(row);

  connect(bnImport, &QPushButton::clicked, this, &TfsaImport::Import);
  // Switching back to the first tab rereads the local accounts, so the list follows changes made
  // since the page was shown.
  connect(pcImport, &QTabWidget::currentChanged, this, [this](int index) {
    if (index == 0) FillLocalAccounts();
  });
  connect(bnLoadText, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, {}, {}, QStringLiteral("Text files (*.txt);;All files (*)"));
    if (!file.isEmpty()) LoadTextFile(file);
  });
  connect(bnSelect4x, &QPushButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Select a directory which 4.x in"));
    if (!dir.isEmpty()) Load4xDirectory(dir);
  });
}

QTreeWidget* TfsaImport::NewList(const QString& name, const QStringList& columns, QWidget* parent) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setHeaderLabels(columns);
  return list;
}

// Rebuilds the list from scratch; column 0 of each row carries the vector index i, which Import
// later range-checks against the same vector.
void TfsaImport::FillList(QTreeWidget* list, const std::vector<TImportCandidate>& items, bool with4xColumns) {
  list->clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* item = new QTreeWidgetItem(list);
    item->setData(0, kIndexRole, static_cast<int>(i));
    item->setText(0, Q(items[i].userName));
    item->setText(1, Q(items[i].fullName));
    if (with4xColumns) {
      // The stored digest is a secret too: never shown.
      item->setText(2, items[i].password.empty() ? QString() : kMasked);
      // The quota column is shown only for 4.x candidates; the other tabs show just name and full
      // name.
      item->setText(3, Q(items[i].quota));
    }
  }
}

void TfsaImport::SetLocalAccountFiles(std::string passwdPath, std::string loginDefsPath) {
  passwdPath_ = std::move(passwdPath);
  loginDefsPath_ = std::move(loginDefsPath);
}

// Replaces nt_ and its list on every call; the two paths default to the system files and can be
// redirected with SetLocalAccountFiles.
void TfsaImport::FillLocalAccounts() {
  nt_ = ReadLocalAccounts(passwdPath_, ReadUidRange(loginDefsPath_));
  FillList(lvNTUsers, nt_, false);
}

// Resets the modified flag and reloads the domain names through a fresh TDomains on every show, so
// a domain added elsewhere appears the next time the page is opened.
void TfsaImport::PageShow() {
  ctx_.modified = false;
  lbDomains->clear();
  Guarded(this, [this] {
    domains_ = MakeRef<TDomains>();
    for (const std::string& n : domains_->Names()) lbDomains->addItem(Q(n));
  });
  FillLocalAccounts();
  pcImport->setCurrentIndex(0);
}

// Drops the domain reference taken in PageShow and never blocks leaving the page.
bool TfsaImport::PageHide() {
  domains_.reset();
  return true;
}

// text_ is cleared before reading, and the rows that did parse are still listed when parse errors
// are reported afterwards.
void TfsaImport::LoadTextFile(const QString& path) {
  text_.clear();
  const store::ReadResult r = store::ReadFileEx(S(path));
  const TTextLoad load = ParseAccountText(AnyToUtf8(r.data));
  text_ = load.items;
  FillList(lvTextUsers, text_, false);
  if (!load.errors.empty())
    ShowError(this, QStringLiteral("在装入文本文件时, 发现以下错误:\r\n") + Q(load.errors));
}

void TfsaImport::Load4xDirectory(const QString& dir) {
  base4x_ = Find4xBase(S(dir));
  old_ = Read4xAccounts(base4x_);
  FillList(lv4xUsers, old_, true);
}

// Runs in three phases: validate the target and selection, validate passwords, then create the
// accounts. Any validation failure returns before anything is written.
void TfsaImport::Import() {
  QListWidgetItem* target = lbDomains->currentItem();
  // A current item can exist without being selected, so both are required before the domain is
  // used.
  if (!target || !target->isSelected()) {
    ShowError(this, QStringLiteral("请先选择一个目标域, 导入的帐号将加到这个域中!"));
    return;
  }
  const int tab = pcImport->currentIndex();
  // Tab 0 is local users, 1 is the text file, and any other index is treated as the 4.x tab.
  QTreeWidget* list = tab == 0 ? lvNTUsers : tab == 1 ? lvTextUsers : lv4xUsers;
  const std::vector<TImportCandidate>& all = tab == 0 ? nt_ : tab == 1 ? text_ : old_;
  std::vector<const TImportCandidate*> chosen;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    const int index = item->data(0, kIndexRole).toInt();
    // Rows whose stored index falls outside the vector are skipped rather than dereferenced.
    if (item->isSelected() && index >= 0 && index < static_cast<int>(all.size())) chosen.push_back(&all[index]);
  }
  if (chosen.empty()) {
    ShowError(this, QStringLiteral("请先选择您要导入的帐号, 可以按住Ctrl键或Shift键, 同时选择多个用户!"));
    return;
  }
  // Every account gets a password: a candidate without one takes the tab's
  // initial password, and without that nothing is written at all.
  QLineEdit* initField = tab == 0 ? edNTInitPassword : edTextInitPassword;
  // The 4.x tab has no initial password field, so its candidates must carry their own.
  const std::string initPassword = tab == 2 ? std::string() : Trim(S(initField->text()));
  for (const TImportCandidate* c : chosen) {
    // Worked cases: tab 1 with a candidate password "" and an initial field of "  " trims to ""
    // and fails, while an initial field of "abc" passes and the candidate gets "abc" at creation.
    // On tab 2 a candidate password of "  " trims to empty and fails.
    const bool empty = tab == 2 ? Trim(c->password).empty() : (c->password.empty() && initPassword.empty());
    if (empty) {
      ShowError(this, QStringLiteral("密码不能为空!"));
      if (tab != 2) initField->setFocus();
      return;
    }
  }
  const std::string domain = S(target->text());
  // All candidates on the tab share this field quota; on tabs 0 and 1 it is passed to
  // CandidateQuota together with the candidate's own quota.
  const std::int64_t fieldQuota = (tab == 0 ? edNTUserQuota : tab == 1 ? edTextQuota : ed4xQuota)->value();

  QApplication::setOverrideCursor(Qt::WaitCursor);
  bnImport->setEnabled(false);
  TfImportProgress* progress = nullptr;
  // Only the 4.x import shows a progress window; it is the only path with a per-file copy step.
  if (tab == 2) {
    progress = new TfImportProgress(this);
    progress->show();
  }
  std::string existing, refused;
  // An EQuorvexError stops the loop at the failing account. Accounts created before it remain, and
  // the Exists and Refused lists gathered so far are still reported.
  try {
    for (const TImportCandidate* c : chosen) {
      std::string dir;
      TImportOutcome outcome;
      if (tab == 2) {
        progress->Show(Q(c->userName), QStringLiteral("建立帐号信息"));
        // The 4.x password goes in trimmed but without PasswordDigest, unlike the other tabs at
        // the else branch.
        outcome = CreateImportedAccount(domain, c->userName, Trim(c->password), c->fullName, fieldQuota, &dir);
        // Mail is copied only for a newly created account, never into one that already existed or
        // was refused.
        if (outcome == TImportOutcome::Created) {
          // The 4.x folder "Inbox" goes to Mail/Inbox and "outbox" to Mail/Sent under the
          // directory returned through dir; the callback updates the progress window for each
          // file.
          CopyOldMailFolder(c->source, "Inbox", dir + "/Mail/Inbox", [&](const std::string& f) {
            progress->Show(Q(c->userName), QStringLiteral("复制收件箱中的邮件:") + Q(f));
          });
          CopyOldMailFolder(c->source, "outbox", dir + "/Mail/Sent", [&](const std::string& f) {
            progress->Show(Q(c->userName), QStringLiteral("复制已发邮件箱中的邮件:") + Q(f));
          });
        }
      } else {
        const std::string password = c->password.empty() ? initPassword : c->password;
        outcome = CreateImportedAccount(domain, c->userName, PasswordDigest(password), c->fullName,
                                        CandidateQuota(c->quota, fieldQuota), &dir);
      }
      if (outcome == TImportOutcome::Exists) existing += c->userName + "\r\n";
      if (outcome == TImportOutcome::Refused) refused += c->userName + "\r\n";
    }
  } catch (const EQuorvexError& e) {
    // The wait cursor is lifted while the error box is shown and then set again, so the single
    // restore below still balances the set made before the loop.
    QApplication::restoreOverrideCursor();
    ShowError(this, Q(e.message()));
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  QApplication::restoreOverrideCursor();
  bnImport->setEnabled(true);
  // progress is null unless the 4.x tab ran, and deleting null does nothing.
  delete progress;
  if (!existing.empty()) ShowError(this, QStringLiteral("以下帐号已存在, 无法再添加:\r\n") + Q(existing));
  if (!refused.empty()) ShowError(this, QStringLiteral("以下帐号名无效, 无法添加:\r\n") + Q(refused));
}

}  // namespace qv::console
