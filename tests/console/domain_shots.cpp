// qvconsole_domain_shots <directory>: the domain list, the new-domain dialog,
// the domain status and settings pages (every tab), the server and domain
// filter pages, the rule editor in both modes and its condition and action
// dialogs, on a temporary store; one PNG per view. Fails (exit 1) when a
// caption character has no glyph. Meant to run under Xvfb (xvfb-run).
#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include "console/uActionAdd.h"
#include "console/uConditionAdd.h"
#include "console/uConsoleCommon.h"
#include "console/uMain.h"
#include "console/uRuleEdit.h"
#include "console/usaFilter.h"
#include "directory/ucDomain.h"
#include "directory/ucDomains.h"
#include "filters/ucFilter.h"
#include "filters/ucRule.h"
#include "ShotSupport.h"
#include "support/TempStore.h"

using namespace qv;
using namespace qv::console;


int main(int argc, char** argv) {
  QApplication app(argc, argv);
  PrepareApplication();
  shots::TShots shots(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("domain-shots"));
  test::TempStore store;
  {
    auto domains = MakeRef<TDomains>();
    for (const char* n : {"example.test", "北方.test", "sales.example"}) domains->Add(n);
    auto d = MakeRef<TDomain>();
    d->BindDomain("example.test");
    d->put_SpaceQuota(100.0 * 1048576);
    d->put_MaxUserNum(50);
    d->put_PostofficeName("北方邮局");
    d->put_WelcomeSubject("欢迎使用本邮局");
    d->put_WelcomeBody("您好!\r\n欢迎。\r\n");
    d->put_AllowWebSignupAccount(true);
    d->put_WebNewUserSpaceQuota(1572864);
    d->put_ReservedNames("root\r\nabuse\r\n");
    d->put_BannedDomains("spam.example\r\n");
    d->SetInfo();
    auto off = MakeRef<TDomain>();
    off->BindDomain("sales.example");
    off->put_Enabled(false);
    off->SetInfo();
    auto addRules = [](const TRef<TFilter>& f) {
      TRef<TRule> r = f->Add();
      r->put_Name("垃圾邮件");
      r->put_Enabled(true);
      r->put_Comment("标题含有广告的邮件");
      r->AddCondition(true, 7, "Contains", "广告", "", "");
      r->AddCondition(false, 17, "IsEqualTo", "X-Spam", "yes", "");
      r->AddAction(true, 7, "[垃圾] ", "", "", "");
      r->AddAction(true, 3, "Leave", "admin@example.test", "", "");
      TRef<TRule> s = f->Add();
      s->put_Name("大邮件");
      s->put_Continue(false);
      s->AddCondition(true, 13, "5000", "", "", "");
      s->AddAction(true, 0, "", "", "", "");
    };
    addRules(MakeRef<TServer>()->get_Filter());
    addRules(d->get_Filter());
  }

  TfMain w;
  w.resize(1100, 720);
  w.show();
  QApplication::processEvents();
  auto save = [&](QWidget* widget, const QString& name) { shots.Save(widget, name); };
  auto dialog = [&](const char* objectName, const std::function<void()>& open, const QString& name) {
    shots.Dialog(objectName, open, name, false);
  };

  // The domain list and its dialog.
  w.Tree()->setCurrentItem(w.ServerNode(TPageKind::DomainList));
  save(&w, QStringLiteral("domain-list"));
  dialog("TfDomainAdd", [&] { w.ShownPage()->findChild<QPushButton*>(QStringLiteral("bnNew"))->click(); },
         QStringLiteral("domain-add"));
  // The pages of one domain.
  const struct {
    TPageKind kind;
    const char* name;
  } pages[] = {
      {TPageKind::DomainStatus, "domain-status"},   {TPageKind::DomainGeneral, "domain-general"},
      {TPageKind::DomainWelcome, "domain-welcome"}, {TPageKind::DomainWebAccess, "domain-webaccess"},
      {TPageKind::DomainBanned, "domain-banned"},   {TPageKind::DomainFilter, "domain-filter"},
  };
  for (const auto& p : pages) {
    w.Tree()->setCurrentItem(w.DomainNode(QStringLiteral("example.test"), p.kind));
    save(&w, QString::fromLatin1(p.name));
    if (auto* tabs = w.ShownPage()->findChild<QTabWidget*>())
      for (int i = 1; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        save(&w, QString::fromLatin1(p.name) + QStringLiteral("-tab%1").arg(i));
      }
  }
  // The server filter page with a rule selected, and the rule editor.
  w.Tree()->setCurrentItem(w.ServerNode(TPageKind::Filter));
  auto* filter = qobject_cast<TFilterPage*>(w.ShownPage());
  filter->List()->setCurrentItem(filter->List()->topLevelItem(0));
  save(&w, QStringLiteral("server-filter"));
  dialog("TfRuleEdit", [&] { filter->findChild<QPushButton*>(QStringLiteral("bnEdit"))->click(); },
         QStringLiteral("rule-edit"));
  dialog("TfRuleEdit", [&] { filter->findChild<QPushButton*>(QStringLiteral("bnNew"))->click(); },
         QStringLiteral("rule-new"));
  TfRuleEdit* editor = filter->Editor();
  TfConditionAdd* condition = editor->ConditionDialog();
  condition->Reset(TRuleScope::Server);
  condition->show();
  save(condition, QStringLiteral("condition-add"));
  condition->hide();
  TfActionAdd* action = editor->ActionDialog();
  action->ResetNew(TRuleScope::Server);
  action->setWindowTitle(QStringLiteral("为服务器过滤器规则添加新动作"));
  action->show();
  save(action, QStringLiteral("action-add-server"));
  action->hide();
  TRuleItemInput forward;
  forward.type = 3;
  forward.params = {"Delete", "admin@example.test", "", ""};
  action->LoadExisting(TRuleScope::Domain, forward);
  action->setWindowTitle(QStringLiteral("修改域过滤器规则动作"));
  action->show();
  save(action, QStringLiteral("action-edit-domain"));
  action->hide();

  return shots.Finish();
}
