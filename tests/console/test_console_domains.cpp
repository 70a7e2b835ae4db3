// The domain list page, the new-domain dialog, the domain status page and the
// domain settings pages on a fixture store, checked on the raw Domain.ini and
// list files.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include "AccountTestSupport.h"
#include "console/uDomainAdd.h"
#include "console/udaDomainAdministration.h"
#include "console/udaGeneral.h"
#include "directory/ucAliases.h"
#include "store/uEncoding.h"

namespace qv::test {
namespace {

using console::TPageKind;

// Fixture over AccountPageTest. Its helpers read a domain's Domain.ini straight from the store and
// open a list or settings page in the main window. When the main window is not open yet, they open
// it first.
class DomainPagesTest : public AccountPageTest {
 protected:
  // Returns the raw bytes the store holds, so checks see exactly what was written: CRLF line ends
  // and GBK text included.
  std::string Ini(const std::string& domain) const { return store.get("Domains/" + domain + "/Domain.ini"); }
  // The value of one key of a domain's Domain.ini ("<missing>" when absent).
  std::string Key(const std::string& domain, const std::string& key) const {
    const std::string text = Ini(domain);
    // The needle has CRLF in front and "=" behind, so "Enabled" cannot match inside a longer key
    // such as "XEnabled". Prefixing the text with CRLF lets the first line match the same needle.
    const std::string needle = "\r\n" + key + "=";
    std::size_t at = ("\r\n" + text).find(needle);
    if (at == std::string::npos) return "<missing>";
    // The match was found in the prefixed string, which is two bytes longer than text, so
    // subtracting 2 maps back. Example: text "A=1\r\n", key "A": the needle "\r\nA=" is found at
    // 0, at becomes 0+4-2=2, and the value read is "1". A value on a last line with no CRLF gives
    // npos from find, and substr then takes the rest of the text.
    at += needle.size() - 2;
    return text.substr(at, text.find("\r\n", at) - at);
  }
  // Binds a fresh TDomain to the domain, lets `edit` change it and writes it back with SetInfo.
  // Pages opened afterwards therefore read the edited values from the store.
  void SetDomain(const char* name, const std::function<void(TDomain&)>& edit) {
    auto d = MakeRef<TDomain>();
    d->BindDomain(name);
    edit(*d);
    d->SetInfo();
  }
  // EXPECT_NE only records a failure and still returns the null pointer, so callers ASSERT on the
  // result before using it.
  console::TfdaDomainAdministration* ListPage() {
    if (!main_) OpenMain();
    Select(main_->ServerNode(TPageKind::DomainList));
    auto* page = qobject_cast<console::TfdaDomainAdministration*>(main_->ShownPage());
    EXPECT_NE(page, nullptr);
    return page;
  }
  // Selects the node of the given kind under the domain and returns the shown page as a
  // TSettingsPage, or null with a recorded failure.
  console::TSettingsPage* Show(const char* domain, TPageKind kind) {
    if (!main_) OpenMain();
    Select(main_->DomainNode(U(domain), kind));
    auto* page = qobject_cast<console::TSettingsPage*>(main_->ShownPage());
    EXPECT_NE(page, nullptr);
    return page;
  }
};

TEST_F(DomainPagesTest, EveryNodeHasItsRealPage) {
  MakeDomains({"alpha.test"});
  OpenMain();
  const char* names[] = {"TfsaServerAdministration", "TfsaGeneral",   "TfsaQueue",      "TfsaBanned",
                         "TfsaFilter",               "TfsaImport",    "TfsaRelay",      "TfdaDomainAdministration",
                         "TfdaDomainName",           "TfdaGeneral",   "TfdaWelcome",    "TfdaWebAccess",
                         "TfdaBanned",               "TfdaUsers",     "TfdaAliases",    "TfdaAddressBook",
                         "TfdaOutPOP3s",             "TfdaFilter"};
  // Ties the table length to the number of page kinds, so a new page kind without a new name here
  // stops the build.
  static_assert(std::size(names) == console::kPageKinds);
  for (int k = 0; k < console::kPageKinds; ++k) {
    // Page kinds are walked as integers, so the table must follow TPageKind's order.
    console::TPage* page = main_->Page(static_cast<TPageKind>(k));
    ASSERT_NE(page, nullptr) << k;
    EXPECT_EQ(page->objectName(), U(names[k]));
  }
}

TEST_F(DomainPagesTest, DomainListColumnsAndTheEnabledBoxWriteAtOnce) {
  MakeDomains({"alpha.test", "beta.test", "gamma.test"});
  SetDomain("alpha.test", [](TDomain& d) {
    // Both 0 and -1 users are expected to show the same unlimited text in column 1.
    d.put_MaxUserNum(0);
    d.put_SpaceQuota(-1);
  });
  SetDomain("beta.test", [](TDomain& d) {
    d.put_MaxUserNum(25);
    d.put_SpaceQuota(1);  // one byte: one megabyte rounded up
  });
  SetDomain("gamma.test", [](TDomain& d) {
    d.put_MaxUserNum(-1);
    // 100 × 1048576 bytes, shown as 100 in the megabyte column.
    d.put_SpaceQuota(100.0 * 1048576);
  });
  {
    // Rewrites beta's AllocatedSpace in the raw file to 1572864 bytes, which is 1.5 × 1048576.
    // Column 4 then shows 2, so used space is rounded up to whole megabytes.
    std::string ini = Ini("beta.test");
    const std::size_t at = ini.find("AllocatedSpace=");
    ASSERT_NE(at, std::string::npos);
    // The replaced span runs from the key to the end of its line, so the key name has to be part
    // of the new text.
    ini.replace(at, ini.find("\r\n", at) - at, "AllocatedSpace=1572864");
    store.put("Domains/beta.test/Domain.ini", ini);
  }
  auto* page = ListPage();
  ASSERT_NE(page, nullptr);
  QTreeWidget* list = page->List();
  EXPECT_EQ(Column(list, 0), (QStringList{U("alpha.test"), U("beta.test"), U("gamma.test")}));
  EXPECT_EQ(Column(list, 1), (QStringList{U("无限"), U("25"), U("无限")}));
  EXPECT_EQ(Column(list, 2), (QStringList{U("1"), U("1"), U("1")}));  // the admin account
  // Quotas in whole megabytes: 1 byte shows 1 (rounded up), 100 × 1048576 shows 100, and -1 shows
  // the unlimited text.
  EXPECT_EQ(Column(list, 3), (QStringList{U("无限"), U("1"), U("100")}));
  EXPECT_EQ(Column(list, 4).at(1), U("2"));
  // Only the form yyyy-MM-dd hh:mm:ss of column 5 is checked, not its value.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                  .match(list->topLevelItem(0)->text(5))
                  .hasMatch());
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
  auto* del = Child<QPushButton>(page, "bnDelete");
  auto* edit = Child<QPushButton>(page, "bnEdit");
  // With no row selected both buttons are off; selecting exactly one row turns them on.
  EXPECT_FALSE(del->isEnabled());
  EXPECT_FALSE(edit->isEnabled());
  SelectOnly(list, list->topLevelItem(0));
  EXPECT_TRUE(del->isEnabled());
  EXPECT_TRUE(edit->isEnabled());

  // Unchecking disables the domain at once and makes it the current domain.
  const std::string alphaBefore = Ini("alpha.test");
  // The check box alone writes Enabled into beta's Domain.ini, with no save step. Alpha's file
  // stays byte-equal, so only the toggled domain is written.
  list->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(Key("beta.test", "Enabled"), "False");
  EXPECT_EQ(main_->Context().currentDomainName, "beta.test");
  EXPECT_EQ(Ini("alpha.test"), alphaBefore);
  list->topLevelItem(1)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(Key("beta.test", "Enabled"), "True");

  // "修改" opens the domain's status page.
  SelectOnly(list, list->topLevelItem(2));
  // processEvents runs whatever the click queued before the shown page is checked.
  edit->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->ShownPage(), main_->Page(TPageKind::DomainStatus));
  // The tree's current item moves to the domain's own node, which is the node that shows the
  // status page.
  EXPECT_EQ(main_->Tree()->currentItem(), main_->DomainNode(U("gamma.test")));
}

TEST_F(DomainPagesTest, NewDomainDialogChecksInOrderAndCreatesTheDomain) {
  MakeDomains({"alpha.test"});
  auto* page = ListPage();
  ASSERT_NE(page, nullptr);
  // The bnNew click opens the TfDomainAdd dialog, and the second lambda works on it while it is
  // open.
  WithDialog("TfDomainAdd", [&] { Child<QPushButton>(page, "bnNew")->click(); }, [&](QDialog* d) {
    auto* name = Child<QLineEdit>(d, "edDomainName");
    auto* users = Child<QSpinBox>(d, "edMaxUserNum");
    auto* quota = Child<QSpinBox>(d, "edSpaceQuota");
    auto* unknown = Child<QPlainTextEdit>(d, "memounknownMailTo");
    auto* ok = Child<QPushButton>(d, "bnOK");
    // The initial values.
    EXPECT_EQ(users->value(), -1);
    EXPECT_EQ(quota->value(), -1);
    EXPECT_EQ(unknown->toPlainText(), U("admin"));
    EXPECT_TRUE(Child<QCheckBox>(d, "ckAllowSMTPSendMail")->isChecked());
    EXPECT_TRUE(Child<QCheckBox>(d, "ckAllowPOP3Access")->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(d, "ckLoginPOP3BeforeSMTP")->isChecked());
    EXPECT_TRUE(Child<QCheckBox>(d, "ckAcceptunknownMail")->isChecked());
    // Each row differs from valid input in one field. Read in order, the rows show the order of
    // the checks: blank name, invalid name, zero users, zero quota, then the questions for
    // unlimited users and unlimited quota.
    const struct {
      const char* name;
      int users, quota;
      const char* message;
    } refused[] = {
        {"   ", 5, 5, "请输入域名!"},
        {"..", 5, 5, "您输入的域名无效!"},
        {"a/b", 5, 5, "您输入的域名无效!"},
        {"new.test", 0, 5, "这个域允许的最大用户数不能为 0 !"},
        {"new.test", 5, 0, "这个域的空间限额不能为 0 MB!"},
        {"new.test", -1, 5, "这个域允许的最大用户数无限?"},
        {"new.test", 5, -1, "这个域的空间限额为无限?"},
    };
    for (const auto& r : refused) {
      name->setText(U(r.name));
      users->setValue(r.users);
      quota->setValue(r.quota);
      // For the error boxes No only dismisses them. For the two unlimited questions No refuses. A
      // count of 1 shows each click stops at the first check that fails.
      TBoxAnswerer no(QMessageBox::No);
      ok->click();
      EXPECT_EQ(no.Count(), 1) << r.name;
      EXPECT_EQ(no.Text(), U(r.message)) << r.name;
      EXPECT_TRUE(d->isVisible());
    }
    // No refused attempt created a domain directory.
    EXPECT_FALSE(store.exists("Domains/new.test"));
    // The blanks around the name are trimmed: the domain is stored as new.test.
    name->setText(U("  new.test "));
    users->setValue(-1);
    // 100 MB is stored as 100 × 1048576 = 104857600 bytes.
    quota->setValue(100);
    Child<QCheckBox>(d, "ckLoginPOP3BeforeSMTP")->setChecked(true);
    unknown->setPlainText(U("admin\npostmaster"));
    // Only the users question comes up, because the quota is not unlimited; Yes accepts it.
    TBoxAnswerer yes(QMessageBox::Yes);
    ok->click();
    EXPECT_EQ(yes.Text(), U("这个域允许的最大用户数无限?"));
  });
  EXPECT_EQ(Key("new.test", "SpaceQuota"), "104857600");
  EXPECT_EQ(Key("new.test", "MaxUserNum"), "-1");
  EXPECT_EQ(Key("new.test", "LoginPOP3BeforeSMTP"), "True");
  // Each typed line becomes a CRLF-ended line of UnknownMailTo.ini.
  EXPECT_EQ(store.get("Domains/new.test/UnknownMailTo.ini"), "admin\r\npostmaster\r\n");
  // Creating the domain also creates its admin user.
  EXPECT_TRUE(store.exists("Domains/new.test/Users/admin"));
  // The tree and the table were refilled.
  QTreeWidgetItem* node = main_->DomainNode(U("new.test"));
  ASSERT_NE(node, nullptr);
  // Nine child nodes, one per settings page below the domain's own node.
  EXPECT_EQ(node->childCount(), 9);
  EXPECT_EQ(Column(page->List(), 0), (QStringList{U("alpha.test"), U("new.test")}));
  EXPECT_EQ(Column(page->List(), 3).at(1), U("100"));

  // A blank inside passes the safe-name test; a name that exists fails in
  // the library, whose text is shown, and the dialog ends all the same.
  for (const char* n : {"my domain", "ALPHA.test"}) {
    TBoxAnswerer ok(QMessageBox::Ok);
    WithDialog("TfDomainAdd", [&] { Child<QPushButton>(page, "bnNew")->click(); }, [&](QDialog* d) {
      Child<QLineEdit>(d, "edDomainName")->setText(U(n));
      Child<QSpinBox>(d, "edMaxUserNum")->setValue(3);
      Child<QSpinBox>(d, "edSpaceQuota")->setValue(4);
      Child<QPushButton>(d, "bnOK")->click();
      EXPECT_FALSE(d->isVisible());
    });
    if (std::string(n) == "my domain") {
      EXPECT_EQ(ok.Count(), 0);
      // A quota of 4 MB is stored as 4 × 1048576 = 4194304 bytes.
      EXPECT_EQ(Key("my domain", "SpaceQuota"), "4194304");
    } else {
      EXPECT_EQ(ok.Text(), U("域 [ALPHA.test] 已存在!"));
    }
  }
}

TEST_F(DomainPagesTest, DeletingAsksKeepsTheLastDomainAndSelectsTheNextOne) {
  MakeDomains({"only.test"});
  auto* page = ListPage();
  ASSERT_NE(page, nullptr);
  auto* del = Child<QPushButton>(page, "bnDelete");
  SelectOnly(page->List(), page->List()->topLevelItem(0));
  {
    // With a single domain, delete shows this box and removes nothing.
    TBoxAnswerer ok(QMessageBox::Ok);
    del->click();
    EXPECT_EQ(ok.Text(), U("最后一个域不能删除!"));
  }
  EXPECT_TRUE(store.exists("Domains/only.test/Domain.ini"));
  // Domains are added through the context's list, and RebuildDomainTree refills the tree and the
  // table. Sorted, the rows are b.test, c.test, only.test, so row 1 is c.test.
  main_->Context().domains->Add("b.test");
  main_->Context().domains->Add("c.test");
  main_->RebuildDomainTree();
  SelectOnly(page->List(), page->List()->topLevelItem(1));
  {
    TBoxAnswerer no(QMessageBox::No);
    del->click();
    // The question names the selected domain, and No leaves its directory in place.
    EXPECT_EQ(no.Text(), U("域被删除后是不可恢复的。\r\n您真的要删除域 c.test 吗?"));
  }
  EXPECT_TRUE(store.exists("Domains/c.test"));
  {
    TBoxAnswerer yes(QMessageBox::Yes);
    del->click();
  }
  EXPECT_FALSE(store.exists("Domains/c.test"));
  EXPECT_EQ(main_->DomainNode(U("c.test")), nullptr);
  // After the delete, the row now at the deleted row's place, only.test, is the one selected.
  EXPECT_EQ(Column(page->List(), 0), (QStringList{U("b.test"), U("only.test")}));
  ASSERT_EQ(page->List()->selectedItems().size(), 1);
  EXPECT_EQ(page->List()->selectedItems().front()->text(0), U("only.test"));
}

TEST_F(DomainPagesTest, StatusPageSummarisesTheDomain) {
  MakeDomains({"alpha.test", "beta.test"});
  SetDomain("alpha.test", [](TDomain& d) {
    d.put_Enabled(false);
    d.put_SpaceQuota(-1);
    // 0 users shows the unlimited text here as well.
    d.put_MaxUserNum(0);
    d.put_AllowWebSignupAccount(true);
    d.put_WebNewUserSpaceQuota(1572864);  // 1.5 MB
    d.put_WebNewUserMailNumQuota(300);
  });
  SetDomain("beta.test", [](TDomain& d) {
    // 3 MB plus one byte shows as 4 MB, so any part of a megabyte rounds up; 1.5 MB likewise shows
    // as 2 MB.
    d.put_SpaceQuota(3.0 * 1048576 + 1);
    d.put_MaxUserNum(7);
    d.put_AllowWebSignupAccount(false);
    d.put_WebNewUserSpaceQuota(-1);
    // A mail count of 0 and a web space quota of -1 both show the unlimited text.
    d.put_WebNewUserMailNumQuota(0);
  });
  OpenMain();
  Select(main_->DomainNode(U("alpha.test")));
  QWidget* page = main_->ShownPage();
  ASSERT_EQ(page, main_->Page(TPageKind::DomainStatus));
  auto text = [&](const char* name) { return Child<QLabel>(page, name)->text(); };
  EXPECT_EQ(Child<QLabel>(page, "lbTitle")->text(), U("域:alpha.test"));
  EXPECT_EQ(text("lbStatus"), U("禁止"));
  EXPECT_EQ(text("lbSpaceQuota"), U("无限"));
  EXPECT_EQ(text("lbMaxUserNum"), U("无限"));
  EXPECT_EQ(text("lbUserCount"), U("1"));
  EXPECT_EQ(text("lbAliasCount"), U("2"));  // webmaster and postmaster
  EXPECT_EQ(text("lbWebSignup"), U("允许"));
  EXPECT_EQ(text("lbWebSpaceQuota"), U("2 MB"));
  EXPECT_EQ(text("lbWebMailNumQuota"), U("300"));
  // A disabled domain's status is drawn in red.
  EXPECT_EQ(Child<QLabel>(page, "lbStatus")->palette().color(QPalette::WindowText), QColor(Qt::red));
  // The same page object is refilled when another domain is selected, so `page` still points at
  // it.
  Select(main_->DomainNode(U("beta.test")));
  EXPECT_EQ(Child<QLabel>(page, "lbTitle")->text(), U("域:beta.test"));
  EXPECT_EQ(text("lbStatus"), U("允许"));
  EXPECT_EQ(text("lbSpaceQuota"), U("4 MB"));
  EXPECT_EQ(text("lbMaxUserNum"), U("7"));
  EXPECT_EQ(text("lbWebSignup"), U("禁止"));
  EXPECT_EQ(text("lbWebSpaceQuota"), U("无限"));
  EXPECT_EQ(text("lbWebMailNumQuota"), U("无限"));
}

TEST_F(DomainPagesTest, GeneralPageSavesEveryFieldAndKeepsQuotasExact) {
  MakeDomains({"alpha.test"});
  {
    auto d = MakeRef<TDomain>();
    d->BindDomain("alpha.test");
    // ann is added so that she can be named a domain administrator further down.
    d->get_Users()->Add("ann", "pw", false);
    d->put_SpaceQuota(1);  // one byte
    d->SetInfo();
  }
  auto* page = Show("alpha.test", TPageKind::DomainGeneral);
  ASSERT_NE(page, nullptr);
  auto* quota = Child<QSpinBox>(page, "edSpaceQuota");
  // The one-byte quota shows as 1 MB. Saving another field must leave the stored byte value
  // untouched.
  EXPECT_EQ(quota->value(), 1);
  EXPECT_EQ(quota->minimum(), -1);
  // The save button stays off until a field changes and goes off again after a save.
  EXPECT_FALSE(page->SaveButton()->isEnabled());
  // Saving another field keeps the byte quota as it is.
  Child<QLineEdit>(page, "edPostofficeName")->setText(U("北方邮局"));
  EXPECT_TRUE(page->SaveButton()->isEnabled());
  page->SaveButton()->click();
  EXPECT_EQ(Key("alpha.test", "SpaceQuota"), "1");
  // Non-ASCII text is stored in Domain.ini as GBK.
  EXPECT_EQ(Key("alpha.test", "PostofficeName"), Utf8ToGbk("北方邮局"));
  EXPECT_FALSE(page->SaveButton()->isEnabled());

  // Every field once.
  auto check = [&](const char* name, bool on) { Child<QCheckBox>(page, name)->setChecked(on); };
  check("ckAllowSMTPSendMail", false);
  check("ckAllowPOP3Access", false);
  check("ckLoginPOP3BeforeSMTP", true);
  check("ckAcceptunknownMail", true);
  check("ckAllowForward", false);
  check("ckAllowAutoDispositionNotification", true);
  Child<QPlainTextEdit>(page, "munknownMailTo")->setPlainText(U("ann\nadmin"));
  Child<QSpinBox>(page, "edMaxUserNum")->setValue(40);
  // 3000000 × 1048576 = 3145728000000 bytes, more than 2^32 = 4294967296, so the stored quota must
  // not be cut to 32 bits.
  quota->setValue(3000000);  // beyond 32 bits of bytes
  check("ckAllowDomainSignature", true);
  Child<QPlainTextEdit>(page, "mSignature")->setPlainText(U("--\n北方"));
  Child<QLineEdit>(page, "edPostofficeAdministratorName")->setText(U("王"));
  Child<QLineEdit>(page, "edPostofficeAdministratorEmail")->setText(U("wang@alpha.test"));
  Child<QPlainTextEdit>(page, "mDomainAdmin")->setPlainText(U("ann"));
  page->SaveButton()->click();
  EXPECT_EQ(Key("alpha.test", "AllowSMTPSendMail"), "False");
  EXPECT_EQ(Key("alpha.test", "AllowPOP3Access"), "False");
  EXPECT_EQ(Key("alpha.test", "LoginPOP3BeforeSMTP"), "True");
  EXPECT_EQ(Key("alpha.test", "AcceptunknownMail"), "True");
  // The store's key for ckAllowForward is FAllowForward.
  EXPECT_EQ(Key("alpha.test", "FAllowForward"), "False");
  EXPECT_EQ(Key("alpha.test", "AllowAutoDispositionNotification"), "True");
  EXPECT_EQ(Key("alpha.test", "MaxUserNum"), "40");
  EXPECT_EQ(Key("alpha.test", "SpaceQuota"), "3145728000000");
  EXPECT_EQ(Key("alpha.test", "AllowSignature"), "True");
  // The key is spelled PostOffice here but Postoffice for PostofficeName, and Key matches case
  // exactly.
  EXPECT_EQ(Key("alpha.test", "PostOfficeAdministratorName"), Utf8ToGbk("王"));
  EXPECT_EQ(Key("alpha.test", "PostOfficeAdministratorEmail"), "wang@alpha.test");
  // The typed "ann, admin" is written sorted.
  EXPECT_EQ(store.get("Domains/alpha.test/UnknownMailTo.ini"), "admin\r\nann\r\n");  // kept sorted
  EXPECT_NE(store.get("Domains/alpha.test/Signature.ini").find(Utf8ToGbk("--\r\n北方")), std::string::npos);
  // admin is in the file although only ann was typed.
  EXPECT_EQ(store.get("Domains/alpha.test/DomainAdmin.ini"), "admin\r\nann\r\n");
  EXPECT_EQ(quota->value(), 3000000);

  // -1 is unlimited, both ways; the signature field follows its box.
  quota->setValue(-1);
  page->SaveButton()->click();
  EXPECT_EQ(Key("alpha.test", "SpaceQuota"), "-1");
  // Leaving the page and coming back reloads it from the store, so the box shows the stored -1.
  Select(main_->DomainNode(U("alpha.test"), TPageKind::DomainWelcome));
  Select(main_->DomainNode(U("alpha.test"), TPageKind::DomainGeneral));
  EXPECT_EQ(quota->value(), -1);
  check("ckAllowDomainSignature", false);
  // Unchecking a box disables the text field that belongs to it.
  EXPECT_FALSE(Child<QPlainTextEdit>(page, "mSignature")->isEnabled());
  check("ckAcceptunknownMail", false);
  EXPECT_FALSE(Child<QPlainTextEdit>(page, "munknownMailTo")->isEnabled());

  // A domain administrator who does not exist: the library's text, nothing
  // stored, "保存" stays enabled.
  const std::string before = Ini("alpha.test");
  // The library refuses an unknown user. Its text is shown, Domain.ini stays byte-equal, and the
  // page stays modified. Leaving the page then asks whether to save, and No drops the edit.
  Child<QPlainTextEdit>(page, "mDomainAdmin")->setPlainText(U("ghost"));
  {
    TBoxAnswerer ok(QMessageBox::Ok);
    page->SaveButton()->click();
    EXPECT_EQ(ok.Text(), U("用户 [ghost] 不存在!"));
  }
  EXPECT_EQ(Ini("alpha.test"), before);
  EXPECT_TRUE(page->SaveButton()->isEnabled());
  EXPECT_TRUE(main_->Context().modified);
  TBoxAnswerer no(QMessageBox::No);
  Select(main_->ServerNode(TPageKind::DomainList));
  EXPECT_EQ(no.Text(), U("设置已被修改, 您要保存吗?"));
}

TEST_F(DomainPagesTest, WelcomeWebAccessAndBanPagesSaveTheirMembers) {
  MakeDomains({"alpha.test"});
  SetDomain("alpha.test", [](TDomain& d) {
    d.put_WebNewUserSpaceQuota(1572864);
    d.put_AllowWebSignupAccount(false);
    d.put_AllowWelcome(false);
  });
  // Welcome.
  auto* page = Show("alpha.test", TPageKind::DomainWelcome);
  ASSERT_NE(page, nullptr);
  // The subject field is disabled while welcome mail is off and follows the check box.
  EXPECT_FALSE(Child<QLineEdit>(page, "edWelcomeSubject")->isEnabled());
  Child<QCheckBox>(page, "ckAllowWelcome")->setChecked(true);
  EXPECT_TRUE(Child<QLineEdit>(page, "edWelcomeSubject")->isEnabled());
  Child<QLineEdit>(page, "edWelcomeSubject")->setText(U("欢迎"));
  Child<QPlainTextEdit>(page, "mWelcomeBody")->setPlainText(U("你好\n再见"));
  page->SaveButton()->click();
  EXPECT_EQ(Key("alpha.test", "AllowWelcome"), "True");
  EXPECT_EQ(Key("alpha.test", "WelcomeSubject"), Utf8ToGbk("欢迎"));
  // The body goes to its own file as GBK with CRLF line ends.
  EXPECT_NE(store.get("Domains/alpha.test/WelcomeBody.ini").find(Utf8ToGbk("你好\r\n再见")), std::string::npos);

  // Web access: 1.5 MB shows 1 and stays 1.5 MB when another field is saved.
  page = Show("alpha.test", TPageKind::DomainWebAccess);
  ASSERT_NE(page, nullptr);
  auto* webQuota = Child<QSpinBox>(page, "edWebNewUserSpaceQuota");
  // The 1.5 MB quota shows as 1 here. Saving other fields below leaves the stored 1572864
  // unchanged.
  EXPECT_EQ(webQuota->value(), 1);
  EXPECT_EQ(webQuota->maximum(), 2047);  // times 1048576 fits the 32-bit member
  EXPECT_EQ(webQuota->minimum(), -1);
  // The web quota box is disabled while web sign-up is off.
  EXPECT_FALSE(webQuota->isEnabled());
  Child<QCheckBox>(page, "ckAllowWebSignupAccount")->setChecked(true);
  EXPECT_TRUE(webQuota->isEnabled());
  Child<QSpinBox>(page, "edWebNewUserMailNumQuota")->setValue(500);
  Child<QPlainTextEdit>(page, "mReservedNames")->setPlainText(U("root\nabuse"));
  page->SaveButton()->click();
  EXPECT_EQ(Key("alpha.test", "AllowWebSignupAccount"), "True");
  EXPECT_EQ(Key("alpha.test", "WebNewUserSpaceQuota"), "1572864");
  EXPECT_EQ(Key("alpha.test", "WebNewUserMailNumQuota"), "500");
  // Reserved names are written sorted, one per CRLF line.
  EXPECT_EQ(store.get("Domains/alpha.test/ReservedNames.ini"), "abuse\r\nroot\r\n");
  webQuota->setValue(2047);
  page->SaveButton()->click();
  // 2047 × 1048576 = 2146435072, just below 2^31 - 1 = 2147483647.
  EXPECT_EQ(Key("alpha.test", "WebNewUserSpaceQuota"), "2146435072");

  // Bans.
  page = Show("alpha.test", TPageKind::DomainBanned);
  ASSERT_NE(page, nullptr);
  Child<QPlainTextEdit>(page, "mBannedIPs")->setPlainText(U("10.0.0.\n192.0.2.*"));
  Child<QPlainTextEdit>(page, "mBannedDomains")->setPlainText(U("spam.example"));
  Child<QPlainTextEdit>(page, "mBannedMailboxes")->setPlainText(U("bad@x.example"));
  page->SaveButton()->click();
  // Each ban list goes to its own file, one entry per CRLF line.
  EXPECT_EQ(store.get("Domains/alpha.test/BannedIPAddresses.ini"), "10.0.0.\r\n192.0.2.*\r\n");
  EXPECT_EQ(store.get("Domains/alpha.test/BannedDomains.ini"), "spam.example\r\n");
  EXPECT_EQ(store.get("Domains/alpha.test/BannedMailboxes.ini"), "bad@x.example\r\n");
}

TEST_F(DomainPagesTest, SwitchingDomainsWithUnsavedEditsWritesOnlyTheirOwnDomain) {
  MakeDomains({"alpha.test", "beta.test"});
  const std::string betaBefore = Ini("beta.test");
  const std::string betaBans = store.get("Domains/beta.test/BannedDomains.ini");
  // Yes: saved into alpha.
  auto* page = Show("alpha.test", TPageKind::DomainBanned);
  ASSERT_NE(page, nullptr);
  Child<QPlainTextEdit>(page, "mBannedDomains")->setPlainText(U("yes.example"));
  {
    TBoxAnswerer yes(QMessageBox::Yes);
    // Leaving the page with unsaved edits asks once. Yes writes alpha's list before the page is
    // refilled for beta, so beta's file stays as it was.
    Select(main_->DomainNode(U("beta.test"), TPageKind::DomainBanned));
    EXPECT_EQ(yes.Count(), 1);
  }
  EXPECT_EQ(store.get("Domains/alpha.test/BannedDomains.ini"), "yes.example\r\n");
  EXPECT_EQ(store.get("Domains/beta.test/BannedDomains.ini"), betaBans);
  // The same page object now holds beta's banned domains, which the fixture leaves empty.
  EXPECT_EQ(Child<QPlainTextEdit>(page, "mBannedDomains")->toPlainText(), QString());
  // No: nothing anywhere, and the page shows beta's values.
  page = Show("beta.test", TPageKind::DomainGeneral);
  const std::string alphaBefore = Ini("alpha.test");
  Child<QSpinBox>(page, "edMaxUserNum")->setValue(99);
  Child<QLineEdit>(page, "edPostofficeName")->setText(U("beta post"));
  {
    TBoxAnswerer no(QMessageBox::No);
    // No writes nothing to either domain and drops the edit.
    Select(main_->DomainNode(U("alpha.test"), TPageKind::DomainGeneral));
    EXPECT_EQ(no.Count(), 1);
  }
  EXPECT_EQ(Ini("beta.test"), betaBefore);
  EXPECT_EQ(Ini("alpha.test"), alphaBefore);
  EXPECT_EQ(Child<QLineEdit>(page, "edPostofficeName")->text(), QString());
  // Yes from the general page of beta into alpha's welcome page.
  Select(main_->DomainNode(U("beta.test"), TPageKind::DomainGeneral));
  Child<QLineEdit>(page, "edPostofficeName")->setText(U("beta post"));
  {
    TBoxAnswerer yes(QMessageBox::Yes);
    // Yes saves the general page into beta even though the target is a different page of alpha;
    // alpha stays byte-equal.
    Select(main_->DomainNode(U("alpha.test"), TPageKind::DomainWelcome));
  }
  EXPECT_EQ(Key("beta.test", "PostofficeName"), "beta post");
  EXPECT_EQ(Ini("alpha.test"), alphaBefore);
}

}  // namespace
}  // namespace qv::test
