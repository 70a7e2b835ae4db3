// The main window: tree, page switching, the domain commands, the current
// domain, and the process set-up (locale, umask).
#include <sys/stat.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <clocale>

#include "ConsoleTestSupport.h"
#include "console/uConsoleContext.h"
#include "store/uDateTime.h"

namespace qv::test {
namespace {

using console::TPageKind;

QStringList ChildTexts(QTreeWidgetItem* item) {
  QStringList texts;
  // Column-0 texts of the direct children, in tree order.
  for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
  return texts;
}

// A domain settings page as the later domain pages are built: it edits the
// current domain's HELO.
class THeloPage : public console::TSettingsPage {
 public:
  // Built as the base expects: the widget goes into Body(), AddSaveRow adds the save button, and
  // Watch ties edits of the field to the modified state.
  explicit THeloPage(console::TConsoleContext& ctx) : TSettingsPage(ctx, QStringLiteral("常规设置")) {
    setObjectName(QStringLiteral("THeloPage"));
    edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("edHELO"));
    Body()->addWidget(edit);
    AddSaveRow();
    Watch(edit);
  }
  QLineEdit* edit;

 protected:
  void Load() override {
    // Reads currentDomain again first, so the field shows the domain selected now.
    ctx_.currentDomain->GetInfo();
    edit->setText(console::Q(ctx_.currentDomain->get_HELO()));
  }
  void Store() override {
    // GetInfo, put_HELO, SetInfo, in that order: the domain is read again, only HELO is changed,
    // and then the domain is written.
    ctx_.currentDomain->GetInfo();
    ctx_.currentDomain->put_HELO(console::S(edit->text()));
    ctx_.currentDomain->SetInfo();
  }
};

class ShellTest : public ConsoleTest {
 protected:
  QAction* Action(const char* name) { return Child<QAction>(main_.get(), name); }
};

TEST_F(ShellTest, TreeMenusAndTitle) {
  // Made in beta, alpha order; the tree lists them sorted.
  MakeDomains({"beta.test", "alpha.test"});
  OpenMain();
  EXPECT_EQ(main_->windowTitle(), U("Quorvex 管理控制台"));
  QTreeWidget* tree = main_->Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), U("服务器管理"));
  EXPECT_EQ(ChildTexts(tree->topLevelItem(0)).join(QLatin1Char('|')), U("常规设置|网关|禁止|过滤器|帐号导入/导出|转发"));
  QTreeWidgetItem* domains = tree->topLevelItem(1);
  EXPECT_EQ(domains->text(0), U("域管理"));
  EXPECT_TRUE(domains->isExpanded());
  EXPECT_EQ(ChildTexts(domains).join(QLatin1Char('|')), U("alpha.test|beta.test"));
  EXPECT_EQ(ChildTexts(domains->child(0)).join(QLatin1Char('|')),
            U("常规设置|欢迎信|Web访问|禁止|用户|别名|域公共地址簿|域外部POP3邮箱|域过滤器"));
  QStringList menus;
  for (QAction* a : main_->menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus.join(QLatin1Char('|')), U("服务器管理(&S)|域管理(&D)|帮助(&H)"));
  EXPECT_FALSE(Action("acHelp")->isEnabled());
  // The clock panel.
  auto* clock = Child<QLabel>(main_.get(), "sbClock");
  // The clock panel is 140 px wide and shows 19 characters.
  EXPECT_EQ(clock->width(), 140);
  EXPECT_EQ(clock->text().size(), 19);
}

TEST_F(ShellTest, DomainCommandsFollowTheSelection) {
  MakeDomains({"alpha.test", "beta.test"});
  OpenMain();
  const char* commands[] = {"acDomainStatus", "acDomainGeneral", "acDomainWelcome", "acDomainBanned",
                            "acDomainUsers",  "acDomainAliases", "acDomainAddressBook", "acDomainOutPOP3s",
                            "acDomainFilter"};
  // No domain is selected at start, so every domain command is disabled.
  for (const char* c : commands) EXPECT_FALSE(Action(c)->isEnabled()) << c;

  // Selecting any node under a domain sets both the current domain's name and its object.
  Select(main_->DomainNode(U("beta.test"), TPageKind::DomainWelcome));
  EXPECT_EQ(main_->Context().currentDomainName, "beta.test");
  EXPECT_EQ(main_->Context().currentDomain->get_DomainName(), "beta.test");
  for (const char* c : commands) EXPECT_TRUE(Action(c)->isEnabled()) << c;

  // Each command opens its page under the current domain.
  const struct {
    const char* action;
    TPageKind kind;
    const char* page;
  } cases[] = {
      {"acDomainUsers", TPageKind::DomainUsers, "TfdaUsers"},
      {"acDomainStatus", TPageKind::DomainStatus, "TfdaDomainName"},
      {"acDomainAddressBook", TPageKind::DomainAddressBook, "TfdaAddressBook"},
      {"acDomainFilter", TPageKind::DomainFilter, "TfdaFilter"},
  };
  for (const auto& c : cases) {
    Action(c.action)->trigger();
    // Lets the page switch finish before the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(main_->Tree()->currentItem(), main_->DomainNode(U("beta.test"), c.kind)) << c.action;
    ASSERT_NE(main_->ShownPage(), nullptr);
    EXPECT_EQ(main_->ShownPage()->objectName(), U(c.page));
  }
  // Server commands and nodes switch them off.
  Action("acGeneral")->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->ShownPage()->objectName(), U("TfsaGeneral"));
  for (const char* c : commands) EXPECT_FALSE(Action(c)->isEnabled()) << c;
  // The domain node itself also enables the commands.
  Select(main_->DomainNode(U("alpha.test")));
  EXPECT_TRUE(Action("acDomainUsers")->isEnabled());
  Select(main_->ServerNode(TPageKind::ServerAdministration));
  EXPECT_FALSE(Action("acDomainUsers")->isEnabled());
  Action("acGateway")->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->ShownPage()->objectName(), U("TfsaQueue"));
  Action("acRelay")->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->ShownPage()->objectName(), U("TfsaRelay"));
  Action("acDomainList")->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->ShownPage()->objectName(), U("TfdaDomainAdministration"));
}

TEST_F(ShellTest, EditsOfADomainPageAreSavedIntoThatDomain) {
  MakeDomains({"alpha.test", "beta.test"});
  const std::string betaBefore = store.get("Domains/beta.test/Domain.ini");
  OpenMain();
  auto* page = new THeloPage(main_->Context());
  // Puts THeloPage in place of the page held for DomainGeneral, so selecting that node shows it.
  main_->SetPage(TPageKind::DomainGeneral, page);

  Select(main_->DomainNode(U("alpha.test"), TPageKind::DomainGeneral));
  ASSERT_EQ(main_->ShownPage(), page);
  EXPECT_FALSE(main_->Context().modified);  // filled by code
  page->edit->setText(U("mail.alpha.test"));
  {
    TBoxAnswerer yes(QMessageBox::Yes);
    // With an edit pending, moving to beta and answering Yes saves into alpha, the domain the edit
    // was made in, and leaves beta's file as it was.
    Select(main_->DomainNode(U("beta.test"), TPageKind::DomainGeneral));
    EXPECT_EQ(yes.Count(), 1);
  }
  EXPECT_NE(store.get("Domains/alpha.test/Domain.ini").find("HELO=mail.alpha.test\r\n"), std::string::npos)
      << store.get("Domains/alpha.test/Domain.ini");
  EXPECT_EQ(store.get("Domains/beta.test/Domain.ini"), betaBefore);
  // The same page now shows the other domain, refreshed.
  EXPECT_EQ(main_->ShownPage(), page);
  EXPECT_EQ(main_->Context().currentDomainName, "beta.test");
  // "Localhost" is beta's unchanged HELO as loaded. Save stays disabled because loading does not
  // count as an edit.
  EXPECT_EQ(page->edit->text(), U("Localhost"));
  EXPECT_FALSE(page->SaveButton()->isEnabled());
}

TEST_F(ShellTest, RebuildingTheTreeShowsNewDomains) {
  MakeDomains({"alpha.test"});
  OpenMain();
  int rebuilt = 0;
  QObject::connect(main_.get(), &console::TfMain::domainTreeRebuilt, [&] { ++rebuilt; });
  Select(main_->DomainNode(U("alpha.test"), TPageKind::DomainUsers));
  // A domain added through the context appears in the tree only after RebuildDomainTree, which
  // emits domainTreeRebuilt once.
  main_->Context().domains->Add("gamma.test");
  main_->RebuildDomainTree();
  EXPECT_EQ(rebuilt, 1);
  QTreeWidgetItem* node = main_->DomainNode(U("gamma.test"));
  ASSERT_NE(node, nullptr);
  // Nine page nodes, the same as every domain node.
  EXPECT_EQ(node->childCount(), 9);
  // The selection stays where it was.
  EXPECT_EQ(main_->Tree()->currentItem(), main_->DomainNode(U("alpha.test"), TPageKind::DomainUsers));
  // A domain removed elsewhere: its page gives way to the domain list.
  MakeRef<TDomains>()->Delete("alpha.test");
  main_->RebuildDomainTree();
  EXPECT_EQ(main_->DomainNode(U("alpha.test")), nullptr);
  EXPECT_EQ(main_->ShownPage(), main_->Page(TPageKind::DomainList));
}

TEST(ConsoleProcessTest, NumbersAndFilesKeepTheirFormUnderADesktopLocale) {
  // main() made the application (which took the desktop locale) and then
  // prepared the process; a German desktop must not change number text.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "the bootstrap generates de_DE.UTF-8";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 45678.5);
  // Confirms the German locale really applies: the decimal separator is a comma.
  ASSERT_STREQ(buf, "45678,5");  // the locale is really German here
  // The library's date-time text ignores the locale.
  EXPECT_EQ(DateTimeToText(45678.5), "45678.5");
  TDateTime back = 0;
  ASSERT_TRUE(TextToDateTime("45678.5", back));
  EXPECT_EQ(back, 45678.5);
  EXPECT_FALSE(TextToDateTime("45678,5", back));
  // The console's own preparation puts numbers back to C.
  console::PrepareApplication();
  std::snprintf(buf, sizeof buf, "%.1f", 45678.5);
  EXPECT_STREQ(buf, "45678.5");
  // umask can only be read by setting it, so it is set to 0 and restored at once. 007 gives others
  // no permissions on new files.
  const mode_t old = ::umask(0);
  ::umask(old);
  EXPECT_EQ(old, 007u);
}

}  // namespace
}  // namespace qv::test
