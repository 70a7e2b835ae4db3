// The console's main window "Quorvex 管理控制台": menu, toolbar, navigation
// tree, page area and status bar. It owns the shared library objects (the
// context) and one page per kind, all created at start.
//
// Selecting a node shows its page. The page being left runs its hide (the
// save question) first, and only then is the current domain replaced: a
// domain page's edits are always saved into the domain they were made for.
#pragma once

#include <QMainWindow>
#include <QTimer>

#include <array>
#include <memory>

#include "console/uConsoleContext.h"
#include "console/uServiceControl.h"

class QAction;
class QLabel;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::console {

class TPage;
class TfDNSTest;
class TControlChannel;

enum class TPageKind {
  ServerAdministration,
  General,
  Queue,
  Banned,
  Filter,
  Import,
  Relay,
  DomainList,
  DomainStatus,
  DomainGeneral,
  DomainWelcome,
  DomainWebAccess,
  DomainBanned,
  DomainUsers,
  DomainAliases,
  DomainAddressBook,
  DomainOutPOP3s,
  DomainFilter,
};
inline constexpr int kPageKinds = static_cast<int>(TPageKind::DomainFilter) + 1;

// Options for tests: the service backend and control channel of the service
// page (null: the host's own).
struct TMainOptions {
  std::unique_ptr<TServiceControl> serviceControl;
  TControlChannel* controlChannel = nullptr;
};

class TfMain : public QMainWindow {
  Q_OBJECT
 public:
  explicit TfMain(TMainOptions options = {}, QWidget* parent = nullptr);
  ~TfMain() override;

  TConsoleContext& Context() { return ctx_; }
  QTreeWidget* Tree() const { return tree_; }
  TPage* Page(TPageKind kind) const { return pages_[static_cast<std::size_t>(kind)]; }
  // Replaces the page of a kind (the later console parts register theirs);
  // the window takes ownership.
  void SetPage(TPageKind kind, TPage* page);
  TPage* ShownPage() const { return shown_; }

  // The node of a server page or of "域管理"; the node of a domain or of one
  // of its children (DomainStatus: the domain node itself).
  QTreeWidgetItem* ServerNode(TPageKind kind) const;
  QTreeWidgetItem* DomainNode(const QString& domain, TPageKind kind = TPageKind::DomainStatus) const;

 public slots:
  // Rebuilds the domain part of the tree from the store.
  void RebuildDomainTree();

 signals:
  // After the domain part of the tree was rebuilt (the domain list page
  // refills its table).
  void domainTreeRebuilt();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildActions();
  void BuildTree();
  void OnCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  bool LeaveShown();
  void Embed(TPage* page);
  void SetDomainCommandsEnabled(bool on);
  void SelectServerNode(TPageKind kind);
  void SelectDomainChild(TPageKind kind);
  void ShowAbout();

  TConsoleContext ctx_;
  std::array<TPage*, kPageKinds> pages_{};
  TfDNSTest* dnsTest_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QTreeWidgetItem* serverRoot_ = nullptr;
  QTreeWidgetItem* domainRoot_ = nullptr;
  QStackedWidget* pageArea_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  TPage* shown_ = nullptr;
  QList<QAction*> domainActions_;
  QLabel* message_ = nullptr;
  QLabel* clock_ = nullptr;
  QTimer clockTimer_;
  bool reverting_ = false;
  bool treeBuilt_ = false;
};

}  // namespace qv::console
