/*
 * Builds the console's main window: a navigation tree beside a stack of pages, menus and a
 * toolbar, and a status bar clock. Pages are registered by kind in pages_, and each tree node
 * carries a kind and a domain-part flag in its item data. Changing the current node first lets the
 * shown page refuse to be left, then, for domain nodes, rebinds ctx_.currentDomain before showing
 * the page. The domain part of the tree is rebuilt from the library each time the program shows
 * the window.
 */
#include "console/uMain.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>

#include "console/uAccountPages.h"
#include "console/uConsoleCommon.h"
#include "console/uControlChannel.h"
#include "console/uDNSTest.h"
#include "console/uDomainPages.h"
#include "console/uServiceControl.h"
#include "console/usaBanned.h"
#include "console/usaGeneral.h"
#include "console/usaQueue.h"
#include "console/usaRelay.h"
#include "console/usaServerAdministration.h"
#include "store/uDateTime.h"

namespace qv::console {

namespace {

// Item data roles: the page kind of a node, and whether the node lies under a domain.
constexpr int kKindRole = Qt::UserRole;
constexpr int kDomainPartRole = Qt::UserRole + 1;

// A node without kind data reads as 0.
TPageKind KindOf(const QTreeWidgetItem* item) { return static_cast<TPageKind>(item->data(0, kKindRole).toInt()); }
bool InDomainPart(const QTreeWidgetItem* item) { return item->data(0, kDomainPartRole).toBool(); }

// Creates a child of parent carrying its page kind and domain flag.
QTreeWidgetItem* NewNode(QTreeWidgetItem* parent, const QString& text, TPageKind kind, bool domainPart) {
  auto* item = new QTreeWidgetItem(parent, QStringList{text});
  item->setData(0, kKindRole, static_cast<int>(kind));
  item->setData(0, kDomainPartRole, domainPart);
  return item;
}

// One row of the fixed child lists below.
struct TChild {
  const char* text;
  TPageKind kind;
};

// The children of a domain node, in tree order.
constexpr TChild kDomainChildren[] = {
    {"常规设置", TPageKind::DomainGeneral},     {"欢迎信", TPageKind::DomainWelcome},
    {"Web访问", TPageKind::DomainWebAccess},    {"禁止", TPageKind::DomainBanned},
    {"用户", TPageKind::DomainUsers},           {"别名", TPageKind::DomainAliases},
    {"域公共地址簿", TPageKind::DomainAddressBook}, {"域外部POP3邮箱", TPageKind::DomainOutPOP3s},
    {"域过滤器", TPageKind::DomainFilter},
};

// The children of "服务器管理", in tree order.
constexpr TChild kServerChildren[] = {
    {"常规设置", TPageKind::General}, {"网关", TPageKind::Queue},          {"禁止", TPageKind::Banned},
    {"过滤器", TPageKind::Filter},    {"帐号导入/导出", TPageKind::Import}, {"转发", TPageKind::Relay},
};

// A menu text without its accelerator, as a hint.
QString HintOf(QString text) {
  // Cut at the accelerator group, drop any other ampersand, then a trailing ellipsis: "常规设置(&G)"
  // gives "常规设置", and "关于(&A)..." loses the ellipsis together with "(&A)".
  const int at = text.indexOf(QStringLiteral("(&"));
  if (at >= 0) text.truncate(at);
  text.remove(QLatin1Char('&'));
  if (text.endsWith(QStringLiteral("..."))) text.chop(3);
  return text;
}

}  // namespace

TfMain::TfMain(TMainOptions options, QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("TfMain"));
  setWindowTitle(QStringLiteral("Quorvex 管理控制台"));
  resize(860, 600);

  // ---- the pages, all made now
  dnsTest_ = new TfDNSTest(this);
  // The empty page is shown whenever no page is, for example after the shown page is left.
  pageArea_ = new QStackedWidget(this);
  pageArea_->setObjectName(QStringLiteral("pnPage"));
  emptyPage_ = new QWidget(pageArea_);
  pageArea_->addWidget(emptyPage_);
  // Forwards to SetPage, which replaces any earlier page of that kind.
  auto set = [&](TPageKind k, TPage* p) { SetPage(k, p); };
  set(TPageKind::ServerAdministration,
      new TfsaServerAdministration(ctx_, std::move(options.serviceControl), options.controlChannel));
  set(TPageKind::General, new TfsaGeneral(ctx_, dnsTest_));
  set(TPageKind::Queue, new TfsaQueue(ctx_));
  set(TPageKind::Banned, new TfsaBanned(ctx_));
  set(TPageKind::Relay, new TfsaRelay(ctx_));
  // The domain pages, the filter pages and the account pages.
  InstallAccountPages(*this);
  InstallDomainPages(*this);

  // ---- tree and page area
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("tvNavigation"));
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setObjectName(QStringLiteral("spNavigation"));
  splitter->addWidget(tree_);
  splitter->addWidget(pageArea_);
  splitter->setStretchFactor(1, 1);
  // Starting widths of the tree and the page area; only the page area grows with the window.
  splitter->setSizes({185, 675});
  setCentralWidget(splitter);
  BuildActions();
  BuildTree();
  // Connected after BuildTree, so creating the nodes shows no page.
  connect(tree_, &QTreeWidget::currentItemChanged, this, &TfMain::OnCurrentItemChanged);

  // ---- status bar: message panel and clock
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("sbMessage"));
  message_->setTextFormat(Qt::PlainText);
  clock_ = new QLabel(this);
  clock_->setObjectName(QStringLiteral("sbClock"));
  clock_->setTextFormat(Qt::PlainText);
  clock_->setFixedWidth(140);
  statusBar()->addWidget(message_, 1);
  statusBar()->addPermanentWidget(clock_);
  auto tick = [this] { clock_->setText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))); };
  tick();
  // Polled every 200 ms, so the displayed second lags the real clock by at most that.
  clockTimer_.setInterval(200);
  connect(&clockTimer_, &QTimer::timeout, this, tick);
  clockTimer_.start();
}

TfMain::~TfMain() {
  // Both timers are stopped first, so neither fires while the window is being destroyed.
  clockTimer_.stop();
  if (auto* admin = qobject_cast<TfsaServerAdministration*>(Page(TPageKind::ServerAdministration)))
    admin->MonitorTimer()->stop();
}

void TfMain::SetPage(TPageKind kind, TPage* page) {
  // pages_ is indexed by the kind's integer value.
  TPage*& slot = pages_[static_cast<std::size_t>(kind)];
  if (slot == page) return;
  if (slot) {
    // A shown page being replaced is swapped for the empty page without PageHide, so it gets no
    // chance to save or refuse.
    if (shown_ == slot) {
      pageArea_->setCurrentWidget(emptyPage_);
      shown_ = nullptr;
    }
    pageArea_->removeWidget(slot);
    // Deleted once control returns to the event loop.
    slot->deleteLater();
  }
  slot = page;
  pageArea_->addWidget(page);
}

void TfMain::BuildActions() {
  // Tool tip and status tip are the menu text without accelerator or ellipsis.
  auto make = [this](const char* name, const QString& text, QStyle::StandardPixmap icon) {
    auto* a = new QAction(style()->standardIcon(icon), text, this);
    a->setObjectName(QString::fromLatin1(name));
    a->setToolTip(HintOf(text));
    a->setStatusTip(HintOf(text));
    return a;
  };
  auto* acGeneral = make("acGeneral", QStringLiteral("常规设置(&G)"), QStyle::SP_FileDialogDetailedView);
  auto* acRelay = make("acRelay", QStringLiteral("转发(&F)"), QStyle::SP_ArrowRight);
  auto* acGateway = make("acGateway", QStringLiteral("网关(&R)"), QStyle::SP_DriveNetIcon);
  auto* acBanned = make("acBanned", QStringLiteral("禁止(&B)"), QStyle::SP_BrowserStop);
  auto* acFilter = make("acFilter", QStringLiteral("过滤器(&F)"), QStyle::SP_FileDialogContentsView);
  auto* acImport = make("acImport", QStringLiteral("帐号导入(&I)"), QStyle::SP_DialogOpenButton);
  auto* acExit = make("acExit", QStringLiteral("退出管理控制台(&X)"), QStyle::SP_DialogCloseButton);
  auto* acDomainList = make("acDomainList", QStringLiteral("域名列表(&L)"), QStyle::SP_DirIcon);
  struct TDomainCommand {
    const char* name;
    const char* text;
    TPageKind kind;
    QStyle::StandardPixmap icon;
  };
  // Each entry becomes an action that selects that child of the current domain; together they make
  // up domainActions_.
  const TDomainCommand domainCommands[] = {
      {"acDomainStatus", "域状态(&S)", TPageKind::DomainStatus, QStyle::SP_MessageBoxInformation},
      {"acDomainGeneral", "域常规设置(&G)", TPageKind::DomainGeneral, QStyle::SP_FileDialogDetailedView},
      {"acDomainWelcome", "欢迎信(&W)", TPageKind::DomainWelcome, QStyle::SP_FileIcon},
      {"acDomainBanned", "禁止(&B)", TPageKind::DomainBanned, QStyle::SP_BrowserStop},
      {"acDomainUsers", "用户列表(&U)", TPageKind::DomainUsers, QStyle::SP_DirHomeIcon},
      {"acDomainAliases", "别名列表(&A)", TPageKind::DomainAliases, QStyle::SP_FileLinkIcon},
      {"acDomainAddressBook", "公共地址簿(&P)", TPageKind::DomainAddressBook, QStyle::SP_FileDialogListView},
      {"acDomainOutPOP3s", "域外部POP3邮箱", TPageKind::DomainOutPOP3s, QStyle::SP_DriveNetIcon},
      {"acDomainFilter", "域过滤器", TPageKind::DomainFilter, QStyle::SP_FileDialogContentsView},
  };
  auto* acHelp = make("acHelp", QStringLiteral("Quorvex帮助(&H)"), QStyle::SP_DialogHelpButton);
  acHelp->setEnabled(false);  // the help file is not delivered
  auto* acAbout = make("acAbout", QStringLiteral("关于(&A)..."), QStyle::SP_MessageBoxQuestion);

  connect(acGeneral, &QAction::triggered, this, [this] { SelectServerNode(TPageKind::General); });
  connect(acRelay, &QAction::triggered, this, [this] { SelectServerNode(TPageKind::Relay); });
  connect(acGateway, &QAction::triggered, this, [this] { SelectServerNode(TPageKind::Queue); });
  connect(acBanned, &QAction::triggered, this, [this] { SelectServerNode(TPageKind::Banned); });
  connect(acFilter, &QAction::triggered, this, [this] { SelectServerNode(TPageKind::Filter); });
  connect(acImport, &QAction::triggered, this, [this] { SelectServerNode(TPageKind::Import); });
  connect(acExit, &QAction::triggered, this, &QWidget::close);
  connect(acDomainList, &QAction::triggered, this, [this] { SelectServerNode(TPageKind::DomainList); });
  connect(acAbout, &QAction::triggered, this, &TfMain::ShowAbout);

  QMenu* server = menuBar()->addMenu(QStringLiteral("服务器管理(&S)"));
  server->setObjectName(QStringLiteral("mnServer"));
  server->addActions({acGeneral, acRelay, acGateway, acBanned, acFilter});
  server->addSeparator();
  server->addAction(acImport);
  server->addSeparator();
  server->addAction(acExit);
  QMenu* domain = menuBar()->addMenu(QStringLiteral("域管理(&D)"));
  domain->setObjectName(QStringLiteral("mnDomain"));
  domain->addAction(acDomainList);
  domain->addSeparator();
  for (const auto& c : domainCommands) {
    auto* a = make(c.name, QString::fromUtf8(c.text), c.icon);
    const TPageKind kind = c.kind;
    // kind is captured by value, one per action.
    connect(a, &QAction::triggered, this, [this, kind] { SelectDomainChild(kind); });
    domain->addAction(a);
    domainActions_ << a;
  }
  QMenu* help = menuBar()->addMenu(QStringLiteral("帮助(&H)"));
  help->setObjectName(QStringLiteral("mnHelp"));
  help->addActions({acHelp, acAbout});

  QToolBar* bar = addToolBar(QStringLiteral("Quorvex"));
  bar->setObjectName(QStringLiteral("tbMain"));
  bar->setMovable(false);
  bar->addAction(acExit);
  bar->addSeparator();
  bar->addActions({acGeneral, acGateway, acBanned, acFilter, acImport});
  bar->addSeparator();
  bar->addAction(acDomainList);
  bar->addSeparator();
  bar->addActions(domainActions_);
  bar->addSeparator();
  bar->addActions({acHelp, acAbout});
  // Domain commands start disabled; selecting a domain node enables them and selecting any other
  // node disables them.
  SetDomainCommandsEnabled(false);
}

void TfMain::BuildTree() {
  serverRoot_ = new QTreeWidgetItem(tree_, QStringList{QStringLiteral("服务器管理")});
  // The two root nodes show the server administration and domain list pages.
  serverRoot_->setData(0, kKindRole, static_cast<int>(TPageKind::ServerAdministration));
  serverRoot_->setData(0, kDomainPartRole, false);
  for (const auto& c : kServerChildren) NewNode(serverRoot_, QString::fromUtf8(c.text), c.kind, false);
  serverRoot_->setExpanded(true);
  domainRoot_ = new QTreeWidgetItem(tree_, QStringList{QStringLiteral("域管理")});
  domainRoot_->setData(0, kKindRole, static_cast<int>(TPageKind::DomainList));
  domainRoot_->setData(0, kDomainPartRole, false);
}

void TfMain::RebuildDomainTree() {
  // Remembers which domain and child were current, so the same node can be selected again in the
  // rebuilt tree; a domain node itself counts as DomainStatus.
  QTreeWidgetItem* current = tree_->currentItem();
  const bool wasDomain = current && InDomainPart(current);
  QString domain;
  TPageKind kind = TPageKind::DomainStatus;
  if (wasDomain) {
    const bool isDomainNode = current->parent() == domainRoot_;
    domain = isDomainNode ? current->text(0) : current->parent()->text(0);
    kind = KindOf(current);
  }
  QTreeWidgetItem* again = nullptr;
  {
    // With signals blocked, deleting and reselecting nodes shows no page and asks no page to be
    // left.
    const QSignalBlocker block(tree_);
    // Current moves to the domain root first, so the deleted nodes never include the current item.
    if (wasDomain) tree_->setCurrentItem(domainRoot_);
    qDeleteAll(domainRoot_->takeChildren());
    Guarded(this, [this] {
      // A fresh Domains object lists the domains; a library error is shown and leaves the tree
      // with the domains added so far.
      ctx_.domains = MakeRef<TDomains>();
      for (const std::string& name : ctx_.domains->Names()) {
        QTreeWidgetItem* node = NewNode(domainRoot_, Q(name), TPageKind::DomainStatus, true);
        for (const auto& c : kDomainChildren) NewNode(node, QString::fromUtf8(c.text), c.kind, true);
      }
    });
    domainRoot_->setExpanded(true);
    if (wasDomain) {
      // Matched case-insensitively against the rebuilt names.
      again = DomainNode(domain, kind);
      if (again) tree_->setCurrentItem(again);
    }
  }
  // The domain shown is gone: show the domain list instead.
  if (wasDomain && !again) {
    reverting_ = true;
    // The current item is already domainRoot_ from the blocked step, so setting it again would
    // emit nothing. The detour via serverRoot_ is ignored under reverting_, and the step back to
    // domainRoot_ is then a real change that leaves the old page and shows the domain list.
    tree_->setCurrentItem(serverRoot_);
    reverting_ = false;
    tree_->setCurrentItem(domainRoot_);
  }
  treeBuilt_ = true;
  // Emitted after every rebuild, even when listing the domains failed.
  emit domainTreeRebuilt();
}

QTreeWidgetItem* TfMain::ServerNode(TPageKind kind) const {
  if (kind == TPageKind::ServerAdministration) return serverRoot_;
  if (kind == TPageKind::DomainList) return domainRoot_;
  for (int i = 0; i < serverRoot_->childCount(); ++i)
    if (KindOf(serverRoot_->child(i)) == kind) return serverRoot_->child(i);
  return nullptr;
}

QTreeWidgetItem* TfMain::DomainNode(const QString& domain, TPageKind kind) const {
  for (int i = 0; i < domainRoot_->childCount(); ++i) {
    QTreeWidgetItem* node = domainRoot_->child(i);
    // Domain names compare case-insensitively.
    if (node->text(0).compare(domain, Qt::CaseInsensitive) != 0) continue;
    if (kind == TPageKind::DomainStatus) return node;
    for (int j = 0; j < node->childCount(); ++j)
      if (KindOf(node->child(j)) == kind) return node->child(j);
    // The first matching domain decides; a missing child gives null without looking at other
    // domains.
    return nullptr;
  }
  return nullptr;
}

void TfMain::SelectServerNode(TPageKind kind) {
  if (QTreeWidgetItem* item = ServerNode(kind)) tree_->setCurrentItem(item);
}

void TfMain::SelectDomainChild(TPageKind kind) {
  // Menu domain commands act on the domain bound by the last selected domain node.
  if (QTreeWidgetItem* item = DomainNode(Q(ctx_.currentDomainName), kind)) tree_->setCurrentItem(item);
}

void TfMain::SetDomainCommandsEnabled(bool on) {
  for (QAction* a : domainActions_) a->setEnabled(on);
}

bool TfMain::LeaveShown() {
  if (!shown_) return true;
  // A page that refuses to hide stays shown, and the caller keeps its own state.
  if (!shown_->PageHide()) return false;
  pageArea_->setCurrentWidget(emptyPage_);
  shown_ = nullptr;
  return true;
}

void TfMain::Embed(TPage* page) {
  if (!page) return;
  page->setFont(PageFont());
  pageArea_->setCurrentWidget(page);
  shown_ = page;
  // Every embedded page starts with modified false.
  ctx_.modified = false;
  page->PageShow();
}

void TfMain::OnCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
  // reverting_ ignores the change notifications caused by goBack and by the detour in
  // RebuildDomainTree.
  if (reverting_ || !current) return;
  // Puts the previous node back as current when the shown page refuses to be left.
  auto goBack = [&] {
    reverting_ = true;
    tree_->setCurrentItem(previous);
    reverting_ = false;
  };
  TPage* page = Page(KindOf(current));
  if (!InDomainPart(current)) {
    SetDomainCommandsEnabled(false);
    // Selecting the node of the page already shown does nothing.
    if (page == shown_) return;
    if (!LeaveShown()) return goBack();
    Embed(page);
    return;
  }
  // The page being left saves first, while the current domain is still the
  // one its edits belong to; only then is the domain replaced.
  if (!LeaveShown()) return goBack();
  // The domain part has no same-page shortcut: moving from one domain's 常规设置 to another's leaves
  // and reshows the same page object, now on the other domain.
  QTreeWidgetItem* node = current->parent() == domainRoot_ ? current : current->parent();
  // A new object each time, so a failed BindDomain leaves an unbound domain and the settings pages
  // clear their controls instead of showing the previous domain.
  ctx_.currentDomain = MakeRef<TDomain>();
  ctx_.currentDomainName = S(node->text(0));
  // A binding error is shown, and the page is embedded anyway.
  Guarded(this, [this] { ctx_.currentDomain->BindDomain(ctx_.currentDomainName); });
  SetDomainCommandsEnabled(true);
  Embed(page);
}

void TfMain::ShowAbout() {
  QString text = QStringLiteral("Quorvex 管理控制台");
  // A library error cuts the text short after the title or the version, but the box still shows.
  Guarded(this, [&] {
    text += QStringLiteral("\n版本 : ") + Q(ctx_.server->Version());
    text += QStringLiteral("\n最后编译日期: ") + Q(FormatDateTime(ctx_.server->CompileDateTime().value));
  });
  ShowInfo(this, text);
}

void TfMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Only a show requested by the program rebuilds the domain tree; one from the window system,
  // such as restoring, does not.
  if (!e->spontaneous()) RebuildDomainTree();
}

void TfMain::closeEvent(QCloseEvent* e) {
  // The window stays open while the shown page refuses to be left.
  if (!LeaveShown()) {
    e->ignore();
    return;
  }
  e->accept();
}

}  // namespace qv::console
