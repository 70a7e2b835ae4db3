// qvconsole_account_shots <directory>: the domain account pages, their
// dialogs and the import page on a temporary store with a few accounts,
// aliases, contacts and external mailboxes; one PNG per view. Fails (exit 1)
// when a caption character has no glyph, or when a list or a password field
// shows a password. Meant to run under Xvfb (xvfb-run).
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdio>
#include <fstream>

#include "console/uConsoleCommon.h"
#include "console/uListPage.h"
#include "console/uMain.h"
#include "console/usaImport.h"
#include "directory/ucAddressBook.h"
#include "directory/ucAliases.h"
#include "directory/ucContact.h"
#include "directory/ucDomain.h"
#include "directory/ucDomains.h"
#include "directory/ucOutPOP3s.h"
#include "directory/ucUsers.h"
#include "ShotSupport.h"
#include "support/TempStore.h"

namespace {

using namespace qv;
using namespace qv::console;

// A list showing a password, or a password field that is not masked.
void CheckPasswords(shots::TShots& shots, QWidget* root) {
  for (QWidget* c : root->findChildren<QWidget*>()) {
    if (!c->isVisible()) continue;
    if (auto* tree = qobject_cast<QTreeWidget*>(c))
      for (QTreeWidgetItemIterator it(tree); *it; ++it)
        for (int i = 0; i < tree->columnCount(); ++i)
          if ((*it)->text(i).contains(QStringLiteral("Secret"))) shots.Fail(QStringLiteral("a list shows a password"));
    if (auto* e = qobject_cast<QLineEdit*>(c))
      if (e->objectName().contains(QStringLiteral("Password")) && e->echoMode() != QLineEdit::Password)
        shots.Fail(e->objectName() + QStringLiteral(" is not masked"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  PrepareApplication();
  shots::TShots shots(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("account-shots"));
  shots.extraCheck = [&shots](QWidget* w) { CheckPasswords(shots, w); };
  test::TempStore store;
  {
    MakeRef<TDomains>()->Add("example.test");
    auto d = MakeRef<TDomain>();
    d->BindDomain("example.test");
    d->put_MaxUserNum(0);
    d->put_SpaceQuota(-1);
    d->SetInfo();
    TRef<TUsers> users = d->get_Users();
    const char* names[][2] = {{"zhangsan", "张三"}, {"lisi", "李四"}, {"wangwu", "王五"}};
    for (const auto& n : names) {
      TRef<TUser> u = users->Add(n[0], "Secret1", false);
      u->put_FullName(n[1]);
      u->put_MailboxQuota(n[0][0] == 'z' ? -1.0 : 50 * 1048576.0);
      u->SetInfo();
    }
    d->Aliases()->Add("sales", "zhangsan\r\nlisi\r\n");
    TRef<TContact> c = d->get_AddressBook()->Add();
    c->put_FirstName("小明");
    c->put_LastName("王");
    c->put_Email("xm@example.test");
    d->GetOutPOP3List()->Add("isp", "pop.isp.test", "remote", "Secret2");
  }
  const std::string passwd = store.path("passwd");
  std::ofstream(passwd) << "alice:x:1000:1000:Alice Smith,,,:/home/alice:/bin/sh\nbob:x:1001:1001:Bob:/home/b:/bin/sh\n";
  const std::string text = store.path("accounts.txt");
  std::ofstream(text) << "carol,Carol Li,Secret3,20\ndave,Dave\n";
  QDir().mkpath(QString::fromStdString(store.path("old/User/olduser")));
  std::ofstream(store.path("old/User/olduser/UserInfo.ini")) << "FullName=Old\r\nPassword=0123456789abcdef0123456789abcdef\r\n";

  TfMain w;
  w.resize(1100, 720);
  w.show();
  QApplication::processEvents();
  auto save = [&](QWidget* widget, const QString& name) { shots.Save(widget, name); };

  const struct {
    TPageKind kind;
    const char* name;
    const char* add;
    const char* edit;
  } pages[] = {
      {TPageKind::DomainUsers, "users", "TfUserAdd", "TfUserEdit"},
      {TPageKind::DomainAliases, "aliases", "TfdaAliasAdd", "TfdaAliasEdit"},
      {TPageKind::DomainAddressBook, "addressbook", "TfdaAddressBookAdd", "TfdaAddressBookEdit"},
      {TPageKind::DomainOutPOP3s, "outpop3s", "TfdaOutPOP3Add", "TfdaOutPOP3Edit"},
  };
  for (const auto& p : pages) {
    w.Tree()->setCurrentItem(w.DomainNode(QStringLiteral("example.test"), p.kind));
    auto* page = qobject_cast<TListPage*>(w.ShownPage());
    if (!page) {
      std::fprintf(stderr, "page %s missing\n", p.name);
      return 1;
    }
    QTreeWidget* list = page->List();
    if (list->topLevelItemCount() > 0) {
      list->setCurrentItem(list->topLevelItem(0));
      list->topLevelItem(0)->setSelected(true);
    }
    save(&w, QString::fromLatin1(p.name));
    shots.Dialog(p.add, [&] { page->AddButton()->click(); }, QString::fromLatin1(p.name) + QStringLiteral("-add"), true);
    shots.Dialog(p.edit, [&] { page->EditButton()->click(); }, QString::fromLatin1(p.name) + QStringLiteral("-edit"),
                 true);
  }

  w.Tree()->setCurrentItem(w.ServerNode(TPageKind::Import));
  auto* import = qobject_cast<TfsaImport*>(w.ShownPage());
  import->SetLocalAccountFiles(passwd, "/nonexistent");
  import->FillLocalAccounts();
  save(&w, QStringLiteral("import-local"));
  auto* tabs = import->findChild<QTabWidget*>();
  tabs->setCurrentIndex(1);
  import->LoadTextFile(QString::fromStdString(text));
  save(&w, QStringLiteral("import-text"));
  tabs->setCurrentIndex(2);
  import->Load4xDirectory(QString::fromStdString(store.path("old")));
  save(&w, QStringLiteral("import-4x"));
  TfImportProgress progress(&w);
  progress.show();
  progress.Show(QStringLiteral("olduser"), QStringLiteral("复制收件箱中的邮件:") + QStringLiteral("m1.eml"));
  save(&progress, QStringLiteral("import-progress"));
  progress.hide();

  return shots.Finish();
}
