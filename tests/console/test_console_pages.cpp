// The server settings pages: shown from the tree, edited through their
// controls, saved; checked on the raw store files.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include "ConsoleTestSupport.h"
#include "console/usaGeneral.h"

namespace qv::test {
namespace {

using console::TPageKind;

class SettingsPageTest : public ConsoleTest {
 protected:
  // Selects the tree node for kind and returns the page the window then shows, cast to a settings
  // page. The cast gives null when the shown widget is not a settings page, and the expectation
  // also fails when the shown page is not the one the window holds for kind. Callers therefore
  // assert on null before using the result.
  console::TSettingsPage* Show(TPageKind kind) {
    Select(main_->ServerNode(kind));
    auto* page = qobject_cast<console::TSettingsPage*>(main_->ShownPage());
    EXPECT_EQ(page, main_->Page(kind));
    return page;
  }
  std::string Ini() const { return store.get("Quorvex.ini"); }
  // Matches the given text only where it is followed by CRLF, so "DomainOutPOP3Interval=18" does
  // not match a stored "DomainOutPOP3Interval=180". The text before the key is not checked, so
  // this tests the end of a line, not the whole line.
  bool IniHas(const std::string& line) const { return Ini().find(line + "\r\n") != std::string::npos; }
};

TEST_F(SettingsPageTest, GeneralPageShowsUnitsAndStoresWhatTheFieldsMean) {
  MakeDomains({"alpha.test", "beta.test"});
  store.put("Quorvex.ini",
            "DefaultDomain=beta.test\r\nSmtpServerBindAddress=192.0.2.77\r\nPOP3ServerBindAddress=0.0.0.0\r\n"
            "DomainOutPOP3Interval=1200\r\n");
  OpenMain();
  auto* page = Show(TPageKind::General);
  ASSERT_NE(page, nullptr);

  // Filled by code: nothing counts as an edit.
  EXPECT_FALSE(main_->Context().modified);
  EXPECT_FALSE(page->SaveButton()->isEnabled());

  auto* size = Child<QSpinBox>(page, "edMessageMaxSize");
  // The spin box works in megabytes: 104857600 / 1048576 = 100.
  EXPECT_EQ(size->value(), 100);  // the default 104857600 bytes
  // The store holds seconds: 1200 / 60 = 20 minutes.
  EXPECT_EQ(Child<QSpinBox>(page, "edDomainOutPOP3Interval")->value(), 20);
  auto* domains = Child<QComboBox>(page, "cbDefaultDomainName");
  ASSERT_EQ(domains->count(), 2);
  EXPECT_EQ(domains->currentText(), U("beta.test"));
  // An address that is not the host's shows as all addresses.
  auto* smtpIP = Child<QComboBox>(page, "cbSMTPIP");
  EXPECT_EQ(smtpIP->currentIndex(), 0);
  EXPECT_EQ(smtpIP->currentText(), U("服务器所有 IP 地址"));
  // The virus tab is hidden, its controls still there.
  auto* tabs = Child<QTabWidget>(page, "pcGeneral");
  EXPECT_FALSE(tabs->isTabVisible(2));
  EXPECT_EQ(tabs->tabText(2), U("病毒扫描"));

  // Unlike the load, a user edit sets the shared modified flag and enables Save.
  size->setValue(5);
  EXPECT_TRUE(main_->Context().modified);
  EXPECT_TRUE(page->SaveButton()->isEnabled());
  // Three minutes, which the save writes as 3 × 60 = 180 seconds.
  Child<QSpinBox>(page, "edDomainOutPOP3Interval")->setValue(3);
  Child<QCheckBox>(page, "ckAllowDomainOutPOP3")->setChecked(true);
  Child<QCheckBox>(page, "ckAllowUserOutPOP3")->setChecked(true);
  // Checked and then unchecked: the save writes the final state, False, not whether the box was
  // ever touched.
  Child<QCheckBox>(page, "ckAllowUserOutPOP3")->setChecked(false);
  // Each line is trimmed and written with CRLF to its own file, and the trailing empty line is
  // dropped, as the expected file content shows.
  Child<QPlainTextEdit>(page, "mTrustIPAddresses")->setPlainText(U("  10.0.0.*\n192.168.1.1  \n"));
  Child<QLineEdit>(page, "edPostofficeName")->setText(U("总部邮局"));
  page->SaveButton()->click();

  EXPECT_FALSE(main_->Context().modified);
  EXPECT_FALSE(page->SaveButton()->isEnabled());
  // 5 × 1048576 = 5242880.
  EXPECT_TRUE(IniHas("MessageMaxSize=5242880")) << Ini();
  EXPECT_TRUE(IniHas("SmtpServerBindAddress=0.0.0.0")) << Ini();
  EXPECT_TRUE(IniHas("DefaultDomain=beta.test")) << Ini();
  EXPECT_TRUE(IniHas("DomainOutPOP3Interval=180")) << Ini();
  EXPECT_TRUE(IniHas("AllowDomainOutPOP3=True")) << Ini();
  EXPECT_TRUE(IniHas("AllowUserOutPOP3=False")) << Ini();
  // GBK on disk.
  EXPECT_TRUE(IniHas("PostofficeName=\xD7\xDC\xB2\xBF\xD3\xCA\xBE\xD6")) << Ini();
  EXPECT_EQ(store.get("SmtpTrustIPAddresses.ini"), "10.0.0.*\r\n192.168.1.1\r\n");
}

TEST_F(SettingsPageTest, LargeFieldsStayInTheirMembersAndNoFieldKeepsTheDefaultRange) {
  MakeDomains({"localhost"});  // the default domain, whose admin is always a server administrator
  OpenMain();
  // On both pages, no spin box may keep Qt's default range of 0 to 99, which would clip any stored
  // value above 99.
  for (TPageKind kind : {TPageKind::General, TPageKind::Queue}) {
    auto* page = Show(kind);
    ASSERT_NE(page, nullptr);
    for (QSpinBox* s : page->findChildren<QSpinBox*>())
      EXPECT_FALSE(s->minimum() == 0 && s->maximum() == 99) << s->objectName().toStdString();
  }
  auto* page = Show(TPageKind::General);
  // The largest megabyte and minute values the fields take fit the 32-bit members.
  struct {
    const char* field;
    const char* line;
  } cases[] = {
      {"edMessageMaxSize", "MessageMaxSize=2146435072"},
      {"edSingleAttachmentMaxSize", "SingleAttachmentMaxSize=2146435072"},
      {"edTotalAttachmentsMaxSize", "TotalAttachmentsMaxSize=2146435072"},
  };
  for (const auto& c : cases) {
    auto* s = Child<QSpinBox>(page, c.field);
    // 2047 is the largest megabyte count whose byte value fits a signed 32-bit member: 2047 ×
    // 1048576 = 2146435072, under 2147483647. 2048 would give 2147483648.
    s->setValue(100000);  // beyond the range: held at the maximum
    EXPECT_EQ(s->value(), 2047);
  }
  Child<QCheckBox>(page, "ckAllowUserOutPOP3")->setChecked(true);
  auto* interval = Child<QSpinBox>(page, "edUserOutPOP3Interval");
  // The field's own maximum in minutes, times 60, goes beyond what the store keeps. The line
  // checked below shows the stored value held at 86400, not wrapped.
  interval->setValue(interval->maximum());
  // Save() is called directly here, and its result shows success, unlike the button clicks
  // elsewhere.
  ASSERT_TRUE(page->Save());
  for (const auto& c : cases) EXPECT_TRUE(IniHas(c.line)) << c.line << "\n" << Ini();
  // The library clamps the interval to its own range; it never wrapped negative.
  EXPECT_TRUE(IniHas("UserOutPOP3Interval=86400")) << Ini();
}

TEST_F(SettingsPageTest, LeavingAnEditedPageAsksAndNoDiscards) {
  MakeDomains({"localhost"});
  OpenMain();
  auto* page = Show(TPageKind::General);
  Child<QSpinBox>(page, "edMessageMaxSize")->setValue(7);
  {
    TBoxAnswerer no(QMessageBox::No);
    // With an edit pending, selecting another node asks once. No leaves the store untouched and
    // still switches the page.
    Select(main_->ServerNode(TPageKind::Queue));
    EXPECT_EQ(no.Count(), 1);
    EXPECT_EQ(no.Text(), U("设置已被修改, 您要保存吗?"));
    EXPECT_TRUE(no.AllPlain());
  }
  EXPECT_EQ(main_->ShownPage(), main_->Page(TPageKind::Queue));
  // No MessageMaxSize line exists anywhere, so the discarded 7 MB edit was never written.
  EXPECT_EQ(Ini().find("MessageMaxSize"), std::string::npos) << Ini();
  // Shown again: the stored value, not the discarded edit.
  page = Show(TPageKind::General);
  EXPECT_EQ(Child<QSpinBox>(page, "edMessageMaxSize")->value(), 100);

  Child<QSpinBox>(page, "edMessageMaxSize")->setValue(9);
  {
    TBoxAnswerer yes(QMessageBox::Yes);
    // Yes saves before the page switches: 9 × 1048576 = 9437184.
    Select(main_->ServerNode(TPageKind::Banned));
    EXPECT_EQ(yes.Count(), 1);
  }
  EXPECT_TRUE(IniHas("MessageMaxSize=9437184")) << Ini();
  // Leaving without an edit asks nothing.
  TBoxAnswerer none(QMessageBox::No);
  Select(main_->ServerNode(TPageKind::Relay));
  Select(main_->ServerNode(TPageKind::ServerAdministration));
  EXPECT_EQ(none.Count(), 0);
}

TEST_F(SettingsPageTest, AFailingMemberStopsTheSaveAndKeepsTheEdits) {
  MakeDomains({"alpha.test"});
  OpenMain();
  auto* page = Show(TPageKind::General);
  const std::string before = Ini();
  Child<QSpinBox>(page, "edMessageMaxSize")->setValue(3);
  Child<QPlainTextEdit>(page, "mServerAdmin")->setPlainText(U("admin@alpha.test\nnobody@alpha.test"));
  {
    TBoxAnswerer ok(QMessageBox::Ok);
    page->SaveButton()->click();
    EXPECT_EQ(ok.Count(), 1);
    EXPECT_EQ(ok.Text(), U("用户 [nobody@alpha.test] 不存在!"));
    EXPECT_TRUE(ok.AllPlain());
  }
  EXPECT_TRUE(main_->Context().modified);
  EXPECT_TRUE(page->SaveButton()->isEnabled());
  // The valid size edit made in the same save is not written either: the INI is unchanged byte for
  // byte, and the admin list file is never created.
  EXPECT_EQ(Ini(), before);
  EXPECT_FALSE(store.exists("ServerAdmin.ini"));

  // Leaving: Yes tries the save again, which fails, and the page stays.
  TBoxAnswerer yes(QMessageBox::Yes);  // the question: Yes; the error box has no Yes and is closed
  // The tree's current item is changed directly. When the retried save fails, the window must move
  // the selection back to General.
  main_->Tree()->setCurrentItem(main_->ServerNode(TPageKind::Queue));
  // Two boxes: the leave question, answered Yes, then the same error box from the retried save.
  EXPECT_EQ(yes.Count(), 2);
  EXPECT_EQ(yes.Text(), U("用户 [nobody@alpha.test] 不存在!"));
  EXPECT_EQ(main_->ShownPage(), page);
  EXPECT_EQ(main_->Tree()->currentItem(), main_->ServerNode(TPageKind::General));
}

TEST_F(SettingsPageTest, GatewayPageConvertsMinutesAndMasksThePassword) {
  store.put("Quorvex.ini", "Gateway_Interval_1=90\r\nGateway_DeliverFailedTimeout=7200\r\n");
  OpenMain();
  auto* page = Show(TPageKind::Queue);
  // 90 seconds shows as 1 minute because the remainder is dropped, so the save below writes 60,
  // not 90.
  EXPECT_EQ(Child<QSpinBox>(page, "edDeliverInterval1")->value(), 1);
  // 7200 / 60 = 120 minutes, which is written back as exactly 7200.
  EXPECT_EQ(Child<QSpinBox>(page, "edDeliverFailedTimeout")->value(), 120);
  auto* pass = Child<QLineEdit>(page, "edMasterSMTPServerAuthPass");
  EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
  // The master group follows its check box, also when filled.
  auto* master = Child<QCheckBox>(page, "ckForwardToMasterSMTP");
  EXPECT_FALSE(master->isChecked());
  // Right after the load, the unchecked master box leaves the group's fields disabled, not only
  // after a toggle.
  EXPECT_FALSE(Child<QLineEdit>(page, "edMasterServerIPAddress")->isEnabled());
  master->setChecked(true);
  Child<QCheckBox>(page, "ckMasterSMTPServerNeedAuth")->setChecked(true);
  EXPECT_TRUE(pass->isEnabled());
  Child<QLineEdit>(page, "edMasterServerIPAddress")->setText(U("192.0.2.5"));
  Child<QLineEdit>(page, "edMasterSMTPServerAuthUser")->setText(U("relay"));
  pass->setText(U("s3cret"));
  page->SaveButton()->click();
  EXPECT_TRUE(IniHas("Gateway_Interval_1=60")) << Ini();  // 90 s showed as 1 minute
  EXPECT_TRUE(IniHas("Gateway_DeliverFailedTimeout=7200")) << Ini();
  EXPECT_TRUE(IniHas("Gateway_ForwardToMasterSMTP=True")) << Ini();
  EXPECT_TRUE(IniHas("Gateway_MasterSMTPServerIPAddress=192.0.2.5")) << Ini();
  // The password is only masked on screen: the INI receives it as plain text.
  EXPECT_TRUE(IniHas("Gateway_MasterSMTPServerAuthPass=s3cret")) << Ini();
  // The spin fields hold 1 to 1440.
  auto* first = Child<QSpinBox>(page, "edDeliverInterval1");
  EXPECT_EQ(first->minimum(), 1);
  EXPECT_EQ(first->maximum(), 1440);
}

TEST_F(SettingsPageTest, RelayAndBanPagesWriteTheirLists) {
  store.put("Quorvex.ini", "SMTPServerNoRelayForeignMail=False\r\nPostofficeName=Keep\r\n");
  OpenMain();
  auto* relay = Show(TPageKind::Relay);
  auto* no = Child<QCheckBox>(relay, "ckNoRelayForeignMail");
  auto* memo = Child<QPlainTextEdit>(relay, "memoRelayedDomains");
  EXPECT_FALSE(no->isChecked());
  EXPECT_TRUE(memo->isEnabled());
  memo->setPlainText(U("friend.test\npartner.test"));
  // Changed elsewhere while the page is open: the save must not write it back.
  store.put("Quorvex.ini", "SMTPServerNoRelayForeignMail=False\r\nPostofficeName=Changed\r\n");
  relay->SaveButton()->click();
  EXPECT_EQ(store.get("RelayedDomains.ini"), "friend.test\r\npartner.test\r\n");
  // The relay save writes only its own keys, so the PostofficeName written after the page loaded
  // survives.
  EXPECT_TRUE(IniHas("PostofficeName=Changed")) << Ini();
  no->setChecked(true);
  // Checking the no-relay box disables the relayed-domains group.
  EXPECT_FALSE(Child<QWidget>(relay, "gbRelayedDomains")->isEnabled());
  relay->SaveButton()->click();
  EXPECT_TRUE(IniHas("SMTPServerNoRelayForeignMail=True")) << Ini();

  auto* ban = Show(TPageKind::Banned);
  Child<QPlainTextEdit>(ban, "mBannedIPs")->setPlainText(U("10.1.*\n10.2.3.4"));
  Child<QPlainTextEdit>(ban, "mBannedDomains")->setPlainText(U("spam.test"));
  Child<QPlainTextEdit>(ban, "mBannedMailboxes")->setPlainText(U("bad@x.test"));
  ban->SaveButton()->click();
  EXPECT_EQ(store.get("BannedIPAddresses.ini"), "10.1.*\r\n10.2.3.4\r\n");
  EXPECT_EQ(store.get("BannedDomains.ini"), "spam.test\r\n");
  EXPECT_EQ(store.get("BannedMailBoxes.ini"), "bad@x.test\r\n");
  // Shown again: the stored lists.
  Show(TPageKind::General);
  ban = Show(TPageKind::Banned);
  EXPECT_EQ(Child<QPlainTextEdit>(ban, "mBannedIPs")->toPlainText(), U("10.1.*\n10.2.3.4"));
}

}  // namespace
}  // namespace qv::test
