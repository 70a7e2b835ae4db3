// The users page and its dialogs on a fixture store: list columns, add, edit,
// enable, delete, sorting and paging; checked on the raw account files.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include "AccountTestSupport.h"
#include "console/uUserAdd.h"
#include "console/uUserEdit.h"
#include "console/udaUsers.h"
#include "directory/ucUser.h"
#include "directory/ucUsers.h"
#include "store/uPassword.h"

namespace qv::test {
namespace {

using console::TPageKind;

class UsersPageTest : public AccountPageTest {
 protected:
  console::TfdaUsers* ShowUsers(const char* domain = "alpha.test") {
    if (!main_) OpenMain();
    Select(main_->DomainNode(U(domain), TPageKind::DomainUsers));
    auto* page = qobject_cast<console::TfdaUsers*>(main_->ShownPage());
    EXPECT_NE(page, nullptr);
    return page;
  }
  TRef<TUser> AddUser(const char* name, const char* password = "pw") {
    auto d = MakeRef<TDomain>();
    d->BindDomain("alpha.test");
    return d->get_Users()->Add(name, password, false);
  }
};

TEST_F(UsersPageTest, ListShowsStateQuotasAndDatesAsTheyAreStored) {
  MakeOpenDomain("alpha.test");
  {
    auto u = AddUser("alice");
    u->put_FullName("爱丽丝");
    u->put_MailboxQuota(-1);
    u->put_MailNumQuota(-1);
    u->SetInfo();
    auto b = AddUser("bob");
    b->put_Enabled(false);
    b->put_MailboxQuota(1048577);  // rounds up to 2 MB
    b->put_MailNumQuota(50);
    b->SetInfo();
  }
  // An account written by an older program: no CreatedDate, one message.
  store.put("Domains/alpha.test/Users/carol/User.ini", "Password=X\r\nFullName=Carol\r\n");
  store.put("Domains/alpha.test/Users/carol/Mail/Inbox/m1.eml", std::string(1500000, 'x'));

  auto* page = ShowUsers();
  ASSERT_NE(page, nullptr);
  QTreeWidget* list = page->List();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  QTreeWidgetItem* alice = Row(list, U("alice"));
  QTreeWidgetItem* bob = Row(list, U("bob"));
  QTreeWidgetItem* carol = Row(list, U("carol"));
  ASSERT_TRUE(alice && bob && carol);
  EXPECT_EQ(alice->checkState(0), Qt::Checked);
  EXPECT_EQ(bob->checkState(0), Qt::Unchecked);
  EXPECT_EQ(alice->text(1), U("爱丽丝"));
  EXPECT_EQ(alice->text(3), U("从未"));
  EXPECT_EQ(alice->text(5), U("无限"));
  EXPECT_EQ(alice->text(7), U("无限"));
  EXPECT_EQ(bob->text(5), U("2"));
  EXPECT_EQ(bob->text(7), U("50"));
  // The library stamps a missing creation date when it reads the account.
  EXPECT_EQ(carol->text(2).size(), 19);
  EXPECT_EQ(carol->text(6), U("2"));  // 1.5 MB used, rounded up
  EXPECT_EQ(carol->text(8), U("1"));
  EXPECT_FALSE(page->DeleteButton()->isEnabled());
  EXPECT_FALSE(page->EditButton()->isEnabled());
  // Filling set nothing: the store is unchanged by showing.
  EXPECT_TRUE(Has(UserIni("alpha.test", "bob"), "Enabled=False"));

  // The check box writes Enabled at once.
  list->blockSignals(false);
  bob->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(Has(UserIni("alpha.test", "bob"), "Enabled=True")) << UserIni("alpha.test", "bob");
  alice->setCheckState(0, Qt::Unchecked);
  EXPECT_TRUE(Has(UserIni("alpha.test", "alice"), "Enabled=False"));
}

TEST_F(UsersPageTest, AddDialogRefusesEmptyAndMismatchedPasswordsThenCreatesTheAccount) {
  MakeOpenDomain("alpha.test");
  {
    auto d = MakeRef<TDomain>();
    d->BindDomain("alpha.test");
    d->put_NewUserAllowSMTP(false);
    d->put_NewUserSpaceQuota(10 * 1048576.0);
    d->put_NewUserMessageNumQuota(300);
    d->SetInfo();
  }
  auto* page = ShowUsers();
  ASSERT_NE(page, nullptr);
  TBoxAnswerer answer(QMessageBox::Ok);
  WithDialog("TfUserAdd", [&] { page->AddButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(d->windowTitle(), U("添加新用户"));
    EXPECT_TRUE(Child<QCheckBox>(d, "ckUseRTE")->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(d, "ckAllowSMTP")->isChecked());
    EXPECT_TRUE(Child<QCheckBox>(d, "ckAllowPOP3")->isChecked());
    EXPECT_EQ(Child<QSpinBox>(d, "edMailboxQuota")->value(), 10);
    EXPECT_EQ(Child<QSpinBox>(d, "edMessageNumQuota")->value(), 300);
    EXPECT_EQ(Child<QLineEdit>(d, "edPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Child<QLineEdit>(d, "edConfirmpassword")->echoMode(), QLineEdit::Password);
    Child<QLineEdit>(d, "edUserName")->setText(U(" Dora "));
    Child<QLineEdit>(d, "edPassword")->setText(U("   "));
    Child<QPushButton>(d, "bnOK")->click();
    EXPECT_EQ(answer.Text(), U("密码不能为空!"));
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(Child<QLineEdit>(d, "edUserName")->text(), U(" Dora "));
    EXPECT_FALSE(store.exists("Domains/alpha.test/Users/dora"));

    Child<QLineEdit>(d, "edPassword")->setText(U("s3cret"));
    Child<QLineEdit>(d, "edConfirmpassword")->setText(U("s3creT"));
    Child<QPushButton>(d, "bnOK")->click();
    EXPECT_EQ(answer.Text(), U("密码和确认密码不匹配!"));
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(store.exists("Domains/alpha.test/Users/dora"));

    Child<QLineEdit>(d, "edConfirmpassword")->setText(U("s3cret"));
    Child<QLineEdit>(d, "edFullName")->setText(U("朵拉"));
    Child<QLineEdit>(d, "edComment")->setText(U("note"));
    Child<QSpinBox>(d, "edMailboxQuota")->setValue(-1);
    Child<QPushButton>(d, "bnOK")->click();
    EXPECT_FALSE(d->isVisible());
  });
  EXPECT_EQ(answer.Count(), 2);
  const std::string ini = UserIni("alpha.test", "dora");
  EXPECT_TRUE(Has(ini, "Password=" + PasswordDigest("s3cret"))) << ini;
  EXPECT_TRUE(Has(ini, "FullName=\xB6\xE4\xC0\xAD")) << ini;  // GBK
  EXPECT_TRUE(Has(ini, "SpaceQuota=-1")) << ini;
  EXPECT_TRUE(Has(ini, "MailNumQuota=300")) << ini;
  EXPECT_TRUE(Has(ini, "AllowSMTP=False")) << ini;
  QTreeWidgetItem* row = page->List()->currentItem();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text(0), U("dora"));
  EXPECT_TRUE(row->isSelected());
  EXPECT_EQ(row->text(5), U("无限"));

  // A name the library refuses: the error box, the dialog stays.
  WithDialog("TfUserAdd", [&] { page->AddButton()->click(); }, [&](QDialog* d) {
    Child<QLineEdit>(d, "edUserName")->setText(U("DORA"));
    Child<QLineEdit>(d, "edPassword")->setText(U("x"));
    Child<QLineEdit>(d, "edConfirmpassword")->setText(U("x"));
    Child<QPushButton>(d, "bnOK")->click();
    EXPECT_EQ(answer.Text(), U("错误:\r\n此用户名已在使用中!"));
    EXPECT_TRUE(d->isVisible());
    Child<QPushButton>(d, "bnCancel")->click();
  });
  EXPECT_TRUE(answer.AllPlain());
  EXPECT_EQ(page->List()->topLevelItemCount(), 1);
}

TEST_F(UsersPageTest, SaveAsDefaultsStoresTheDomainsNewAccountSettings) {
  MakeOpenDomain("alpha.test");
  auto* page = ShowUsers();
  ASSERT_NE(page, nullptr);
  WithDialog("TfUserAdd", [&] { page->AddButton()->click(); }, [&](QDialog* d) {
    Child<QCheckBox>(d, "ckAllowWeb")->setChecked(false);
    Child<QSpinBox>(d, "edMailboxQuota")->setValue(25);
    Child<QSpinBox>(d, "edMessageNumQuota")->setValue(-1);
    Child<QPushButton>(d, "bnSaveDefault")->click();
    Child<QPushButton>(d, "bnCancel")->click();
  });
  const std::string ini = store.get("Domains/alpha.test/Domain.ini");
  EXPECT_TRUE(Has(ini, "NewUserAllowWeb=False")) << ini;
  EXPECT_TRUE(Has(ini, "NewUserSpaceQuota=26214400")) << ini;
  EXPECT_TRUE(Has(ini, "NewUserMailNumQuota=-1")) << ini;
  EXPECT_FALSE(store.exists("Domains/alpha.test/Users/admin2"));
}

TEST_F(UsersPageTest, EditDialogStoresSettingsAndChangesThePasswordOnlyWhenGivenTwice) {
  MakeOpenDomain("alpha.test");
  {
    auto u = AddUser("alice", "old");
    u->put_MailboxQuota(-1);
    u->SetInfo();
  }
  auto* page = ShowUsers();
  ASSERT_NE(page, nullptr);
  QTreeWidget* list = page->List();
  SelectOnly(list, Row(list, U("alice")));
  EXPECT_TRUE(page->EditButton()->isEnabled());
  const std::string oldDigest = "Password=" + PasswordDigest("old");

  TBoxAnswerer answer(QMessageBox::Ok);
  WithDialog("TfUserEdit", [&] { page->EditButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(d->windowTitle(), U("修改用户属性"));
    EXPECT_EQ(Child<QLabel>(d, "lbUserName")->text(), U("alice"));
    EXPECT_EQ(Child<QSpinBox>(d, "edMailboxQuota")->value(), -1);
    EXPECT_EQ(Child<QLineEdit>(d, "edPassword")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Child<QLineEdit>(d, "edPassword")->text().isEmpty());
    Child<QSpinBox>(d, "edMailboxQuota")->setValue(0);
    Child<QCheckBox>(d, "ckAllowAutoForward")->setChecked(true);
    Child<QCheckBox>(d, "ckRetainLocalCopy")->setChecked(false);
    Child<QPlainTextEdit>(d, "mForwardTo")->setPlainText(U("a@x.test\nb@y.test"));
    Child<QCheckBox>(d, "ckAllowAutoReply")->setChecked(true);
    Child<QPlainTextEdit>(d, "mReplyMessage")->setPlainText(U("不在 %date%"));
    Child<QLineEdit>(d, "edComment")->setText(U("c1"));
    Child<QPushButton>(d, "bnOK")->click();
  });
  std::string ini = UserIni("alpha.test", "alice");
  EXPECT_TRUE(Has(ini, "SpaceQuota=0")) << ini;
  EXPECT_TRUE(Has(ini, "AllowAutoForward=True")) << ini;
  EXPECT_TRUE(Has(ini, "RetainLocalCopy=False")) << ini;
  EXPECT_TRUE(Has(ini, "AllowAutoReply=True")) << ini;
  EXPECT_TRUE(Has(ini, oldDigest)) << ini;  // both fields empty: the password stays
  EXPECT_EQ(store.get("Domains/alpha.test/Users/alice/ForwardTo.ini"), "a@x.test\r\nb@y.test");
  EXPECT_EQ(store.get("Domains/alpha.test/Users/alice/ReplyMessage.ini"), "\xB2\xBB\xD4\xDA %date%");
  EXPECT_EQ(Row(list, U("alice"))->text(5), U("0"));
  EXPECT_EQ(answer.Count(), 0);

  // A mismatch: the settings are stored, the password is not.
  WithDialog("TfUserEdit", [&] { page->EditButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(Child<QSpinBox>(d, "edMailboxQuota")->value(), 0);
    Child<QLineEdit>(d, "edFullName")->setText(U("Alice A"));
    Child<QLineEdit>(d, "edPassword")->setText(U("new1"));
    Child<QLineEdit>(d, "edConfirmpassword")->setText(U("new2"));
    Child<QPushButton>(d, "bnOK")->click();
  });
  EXPECT_EQ(answer.Text(), U("密码和确认密码不匹配!"));
  ini = UserIni("alpha.test", "alice");
  EXPECT_TRUE(Has(ini, "FullName=Alice A")) << ini;
  EXPECT_TRUE(Has(ini, oldDigest)) << ini;

  WithDialog("TfUserEdit", [&] { page->EditButton()->click(); }, [&](QDialog* d) {
    Child<QLineEdit>(d, "edPassword")->setText(U("new1"));
    Child<QLineEdit>(d, "edConfirmpassword")->setText(U("new1"));
    Child<QPushButton>(d, "bnOK")->click();
  });
  ini = UserIni("alpha.test", "alice");
  EXPECT_TRUE(Has(ini, "Password=" + PasswordDigest("new1"))) << ini;
  EXPECT_EQ(ini.find("new1"), std::string::npos);
}

TEST_F(UsersPageTest, DeleteAsksAndRemovesExactlyTheAccount) {
  MakeOpenDomain("alpha.test");
  AddUser("alice");
  AddUser("bob");
  auto* page = ShowUsers();
  ASSERT_NE(page, nullptr);
  QTreeWidget* list = page->List();
  SelectOnly(list, Row(list, U("bob")));
  {
    TBoxAnswerer no(QMessageBox::No);
    page->DeleteButton()->click();
    EXPECT_EQ(no.Text(), U("用户被删除后是不可恢复的。\r\n您真的要删除用户 bob 吗?"));
  }
  EXPECT_TRUE(store.exists("Domains/alpha.test/Users/bob/User.ini"));
  {
    TBoxAnswerer yes(QMessageBox::Yes);
    page->DeleteButton()->click();
    EXPECT_EQ(yes.Count(), 1);
  }
  EXPECT_FALSE(store.exists("Domains/alpha.test/Users/bob"));
  EXPECT_TRUE(store.exists("Domains/alpha.test/Users/alice/User.ini"));
  EXPECT_EQ(Column(list, 0), QStringList{U("alice")});
}

TEST_F(UsersPageTest, HeaderSortsByTheCollectionsKeysAndPagesWalkTheList) {
  MakeOpenDomain("alpha.test");
  const struct {
    const char* name;
    double quota;
  } accounts[] = {{"dave", 3 * 1048576.0}, {"alice", 1 * 1048576.0}, {"erin", 5 * 1048576.0},
                  {"bob", 4 * 1048576.0},  {"carol", 2 * 1048576.0}};
  for (const auto& a : accounts) {
    auto u = AddUser(a.name);
    u->put_MailboxQuota(a.quota);
    u->SetInfo();
  }
  OpenMain();
  auto* users = qobject_cast<console::TfdaUsers*>(main_->Page(TPageKind::DomainUsers));
  ASSERT_NE(users, nullptr);
  users->SetPageSize(2);
  auto* page = ShowUsers();
  ASSERT_EQ(page, users);
  QTreeWidget* list = page->List();
  auto* next = Child<QPushButton>(page, "bnNextPage");
  auto* prev = Child<QPushButton>(page, "bnPrevPage");
  auto* label = Child<QLabel>(page, "lbPage");
  EXPECT_EQ(Column(list, 0), (QStringList{U("alice"), U("bob")}));
  EXPECT_EQ(label->text(), U("1/3"));
  EXPECT_FALSE(prev->isEnabled());
  next->click();
  EXPECT_EQ(Column(list, 0), (QStringList{U("carol"), U("dave")}));
  next->click();
  EXPECT_EQ(Column(list, 0), (QStringList{U("erin")}));
  EXPECT_FALSE(next->isEnabled());
  prev->click();
  EXPECT_EQ(label->text(), U("2/3"));

  // The quota column: ascending, then descending; back to the first page.
  list->header()->sectionClicked(5);
  EXPECT_EQ(page->SortLetter(), U("Q"));
  EXPECT_EQ(Column(list, 0), (QStringList{U("alice"), U("carol")}));
  list->header()->sectionClicked(5);
  EXPECT_EQ(page->SortLetter(), U("q"));
  EXPECT_EQ(Column(list, 0), (QStringList{U("erin"), U("bob")}));
  // A measured column has no key: the order stays.
  list->header()->sectionClicked(6);
  EXPECT_EQ(page->SortLetter(), U("q"));
}

}  // namespace
}  // namespace qv::test
