// The aliases, address book and external POP3 pages and their dialogs on a
// fixture store, checked on the raw files.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "AccountTestSupport.h"
#include "console/udaAddressBook.h"
#include "console/udaAliases.h"
#include "console/udaOutPOP3s.h"
#include "store/uEncoding.h"

namespace qv::test {
namespace {

using console::TPageKind;

class DomainListTest : public AccountPageTest {
 protected:
  void SetUp() override {
    MakeOpenDomain("alpha.test");
    auto users = MakeRef<TDomain>();
    users->BindDomain("alpha.test");
    for (const char* n : {"ann", "ben", "cat", "dan"}) users->get_Users()->Add(n, "pw", false);
    // Without the aliases a new domain gets.
    TRef<TAliases> aliases = users->Aliases();
    const std::vector<std::string> names = aliases->Names();
    for (const std::string& a : names) aliases->Delete(a);
  }
  console::TListPage* Show(TPageKind kind) {
    if (!main_) OpenMain();
    Select(main_->DomainNode(U("alpha.test"), kind));
    auto* page = qobject_cast<console::TListPage*>(main_->ShownPage());
    EXPECT_NE(page, nullptr);
    return page;
  }
  static QStringList Items(QListWidget* l) {
    QStringList out;
    for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
    return out;
  }
};

TEST_F(DomainListTest, AliasAddValidatesMovesNamesAndWritesTheFile) {
  store.put("Domains/alpha.test/Aliases/sales", "ann\r\n");
  auto* page = Show(TPageKind::DomainAliases);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Column(page->List(), 0), QStringList{U("sales")});
  EXPECT_EQ(Child<QLabel>(page, "lbCount")->text(), U("( 1 )"));
  EXPECT_FALSE(page->DeleteButton()->isEnabled());
  TBoxAnswerer answer(QMessageBox::Ok);
  WithDialog("TfdaAliasAdd", [&] { page->AddButton()->click(); }, [&](QDialog* d) {
    auto* available = Child<QListWidget>(d, "lbAvailable");
    auto* chosen = Child<QListWidget>(d, "lbChosen");
    auto* select = Child<QPushButton>(d, "bnSelect");
    EXPECT_EQ(Items(available), (QStringList{U("ann"), U("ben"), U("cat"), U("dan")}));
    EXPECT_FALSE(select->isEnabled());
    available->item(3)->setSelected(true);
    available->item(1)->setSelected(true);
    EXPECT_TRUE(select->isEnabled());
    select->click();
    // Appended in list order; the first remaining name is selected.
    EXPECT_EQ(Items(chosen), (QStringList{U("ben"), U("dan")}));
    EXPECT_EQ(Items(available), (QStringList{U("ann"), U("cat")}));
    EXPECT_EQ(available->selectedItems().size(), 1);
    EXPECT_EQ(available->selectedItems().front()->text(), U("ann"));

    auto* name = Child<QLineEdit>(d, "edAliasName");
    auto* ok = Child<QPushButton>(d, "bnOK");
    const struct {
      const char* name;
      const char* message;
    } refused[] = {{"  ", "请输入别名的名字!"},
                   {"../x", "别名的名字中有非法字符!"},
                   {"a b/c", "别名的名字中有非法字符!"},
                   {"SALES", "这个名字已在使用, 请另换一个名字!"},
                   {"Ben", "这个名字已在使用, 请另换一个名字!"}};
    for (const auto& r : refused) {
      name->setText(U(r.name));
      ok->click();
      EXPECT_EQ(answer.Text(), U(r.message)) << r.name;
      EXPECT_TRUE(d->isVisible());
    }
    name->setText(U(" Team "));
    ok->click();
  });
  EXPECT_EQ(store.get("Domains/alpha.test/Aliases/team"), "ben\r\ndan\r\n");
  EXPECT_FALSE(store.exists("x"));
  QTreeWidgetItem* row = page->List()->currentItem();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text(0), U("team"));
  EXPECT_EQ(row->text(1), U("ben, dan"));
  EXPECT_EQ(Child<QLabel>(page, "lbCount")->text(), U("( 2 )"));
  EXPECT_TRUE(answer.AllPlain());
}

TEST_F(DomainListTest, AliasEditAndDeleteWorkOnTheOneAlias) {
  store.put("Domains/alpha.test/Aliases/sales", "ann\r\ncat\r\n");
  store.put("Domains/alpha.test/Aliases/help", "dan\r\n");
  auto* page = Show(TPageKind::DomainAliases);
  ASSERT_NE(page, nullptr);
  QTreeWidget* list = page->List();
  SelectOnly(list, Row(list, U("sales")));
  WithDialog("TfdaAliasEdit", [&] { page->EditButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(Child<QLabel>(d, "lbAliasName")->text(), U("sales"));
    auto* chosen = Child<QListWidget>(d, "lbChosen");
    auto* available = Child<QListWidget>(d, "lbAvailable");
    EXPECT_EQ(Items(chosen), (QStringList{U("ann"), U("cat")}));
    EXPECT_EQ(Items(available), (QStringList{U("ben"), U("dan")}));
    chosen->item(0)->setSelected(true);
    Child<QPushButton>(d, "bnUnselect")->click();
    EXPECT_EQ(Items(available), (QStringList{U("ben"), U("dan"), U("ann")}));
    Child<QPushButton>(d, "bnOK")->click();
  });
  EXPECT_EQ(store.get("Domains/alpha.test/Aliases/sales"), "cat\r\n");
  EXPECT_EQ(Row(list, U("sales"))->text(1), U("cat"));

  // Deleting removes the item without refilling: a file added meanwhile by
  // another program does not appear.
  store.put("Domains/alpha.test/Aliases/zzz", "ann\r\n");
  SelectOnly(list, Row(list, U("help")));
  TBoxAnswerer yes(QMessageBox::Yes);
  page->DeleteButton()->click();
  EXPECT_EQ(yes.Text(), U("本操作是不能恢复的。\r\n您真的要删除别名 help 吗?"));
  EXPECT_FALSE(store.exists("Domains/alpha.test/Aliases/help"));
  EXPECT_EQ(Column(list, 0), QStringList{U("sales")});
  EXPECT_EQ(store.get("Domains/alpha.test/Aliases/sales"), "cat\r\n");
}

TEST_F(DomainListTest, AddressBookAddEditDeleteWriteAddressIni) {
  auto* page = Show(TPageKind::DomainAddressBook);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Child<QLabel>(page, "lbCount")->text(), U("(联系人数: 0 )"));
  WithDialog("TfdaAddressBookAdd", [&] { page->AddButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(d->windowTitle(), U("添加新联系人"));
    Child<QLineEdit>(d, "edFirstName")->setText(U(" 小明 "));
    Child<QLineEdit>(d, "edLastName")->setText(U("王"));
    Child<QLineEdit>(d, "edEmail")->setText(U(" xm@example.test "));
    Child<QPushButton>(d, "bnOK")->click();
  });
  QTreeWidget* list = page->List();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  const QString id = console::TfdaAddressBook::ContactIdOf(list->topLevelItem(0));
  EXPECT_EQ(id.size(), 32);
  std::string ini = GbkToUtf8(store.get("Domains/alpha.test/Address.ini"));
  EXPECT_NE(ini.find("[" + id.toStdString() + "]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("FirstName=小明\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Email=xm@example.test\r\n"), std::string::npos) << ini;
  EXPECT_EQ(Child<QLabel>(page, "lbCount")->text(), U("(联系人数: 1 )"));

  SelectOnly(list, list->topLevelItem(0));
  WithDialog("TfdaAddressBookEdit", [&] { page->EditButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(Child<QLineEdit>(d, "edFirstName")->text(), U("小明"));
    Child<QLineEdit>(d, "edEmail")->setText(U("wang@example.test"));
    Child<QPushButton>(d, "bnOK")->click();
  });
  ini = GbkToUtf8(store.get("Domains/alpha.test/Address.ini"));
  EXPECT_NE(ini.find("Email=wang@example.test\r\n"), std::string::npos) << ini;
  EXPECT_EQ(list->topLevelItem(0)->text(2), U("wang@example.test"));

  TBoxAnswerer yes(QMessageBox::Yes);
  page->DeleteButton()->click();
  EXPECT_EQ(yes.Text(), U("本操作是不能恢复的。\r\n您真的要删除联系人 小明 王 吗?"));
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_EQ(GbkToUtf8(store.get("Domains/alpha.test/Address.ini")).find(id.toStdString()), std::string::npos);
}

TEST_F(DomainListTest, ExternalMailboxesKeepPasswordsOutOfSightAndRefuseDuplicates) {
  auto* page = Show(TPageKind::DomainOutPOP3s);
  ASSERT_NE(page, nullptr);
  auto answer = std::make_unique<TBoxAnswerer>(QMessageBox::Ok);
  WithDialog("TfdaOutPOP3Add", [&] { page->AddButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(Child<QLineEdit>(d, "edPassword")->echoMode(), QLineEdit::Password);
    Child<QLineEdit>(d, "edName")->setText(U(" isp1 "));
    Child<QLineEdit>(d, "edServer")->setText(U("pop.isp.test"));
    Child<QLineEdit>(d, "edAccount")->setText(U("user1"));
    Child<QLineEdit>(d, "edPassword")->setText(U("Remote#1"));
    Child<QPushButton>(d, "bnOK")->click();
  });
  QTreeWidget* list = page->List();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->columnCount(), 3);
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(list->topLevelItem(0)->text(c).contains(U("Remote")));
  const std::string file = store.get("Domains/alpha.test/OutPOP3List.ini");
  EXPECT_EQ(file.rfind("isp1=", 0), 0u) << file;
  EXPECT_NE(file.find("Server$3Dpop.isp.test"), std::string::npos) << file;
  EXPECT_EQ(Child<QLabel>(page, "lbCount")->text(), U("( 1 )"));

  WithDialog("TfdaOutPOP3Add", [&] { page->AddButton()->click(); }, [&](QDialog* d) {
    Child<QLineEdit>(d, "edName")->setText(U("isp1"));
    Child<QLineEdit>(d, "edServer")->setText(U("other.test"));
    Child<QPushButton>(d, "bnOK")->click();
    EXPECT_EQ(answer->Text(), U("已经有同名的外部POP3帐号存在, 请另外换一个名字!"));
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(Child<QLineEdit>(d, "edServer")->text(), U("other.test"));
    Child<QPushButton>(d, "bnCancel")->click();
  });
  EXPECT_EQ(store.get("Domains/alpha.test/OutPOP3List.ini"), file);

  SelectOnly(list, list->topLevelItem(0));
  WithDialog("TfdaOutPOP3Edit", [&] { page->EditButton()->click(); }, [&](QDialog* d) {
    EXPECT_EQ(Child<QLabel>(d, "lbName")->text(), U("isp1"));
    EXPECT_EQ(Child<QLineEdit>(d, "edPassword")->echoMode(), QLineEdit::Password);
    Child<QLineEdit>(d, "edServer")->setText(U(" pop2.isp.test "));
    Child<QPushButton>(d, "bnOK")->click();
  });
  EXPECT_NE(store.get("Domains/alpha.test/OutPOP3List.ini").find("Server$3Dpop2.isp.test"), std::string::npos);
  EXPECT_EQ(list->topLevelItem(0)->text(1), U("pop2.isp.test"));

  answer.reset();
  TBoxAnswerer yes(QMessageBox::Yes);
  page->DeleteButton()->click();
  EXPECT_EQ(yes.Text(), U("本操作是不能恢复的。\r\n您真的要删除外部POP3帐号 isp1 吗?"));
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_EQ(store.get("Domains/alpha.test/OutPOP3List.ini").find("isp1="), std::string::npos);
}

}  // namespace
}  // namespace qv::test
