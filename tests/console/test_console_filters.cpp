// The server and domain filter pages and the rule editor with its condition
// and action dialogs on fixture Filter.ini files, checked on the raw bytes;
// rules built through the dialogs are run by the rule runner.
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <filesystem>

#include "AccountTestSupport.h"
#include "console/uActionAdd.h"
#include "console/uConditionAdd.h"
#include "console/uRuleEdit.h"
#include "console/usaFilter.h"
#include "filters/uFilterProcess.h"
#include "messages/ucMessage.h"
#include "store/uEncoding.h"
#include "store/ucLog.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using console::TPageKind;
using console::TRuleScope;

// A control that belongs to `root` itself (the editor's own "确定", not its
// condition dialog's).
template <class T>
T* Own(QObject* root, const char* name) {
  // Looking only at direct children keeps a same-named control inside a child dialog from being
  // returned.
  T* w = root->findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
  EXPECT_NE(w, nullptr) << "no control " << name;
  return w;
}

// Sends a FocusIn event straight to the widget, so its focus handler runs without the window being
// active. The condition and action dialogs select a kind when one of that kind's fields gets
// focus.
void Focus(QWidget* w) {
  QFocusEvent e(QEvent::FocusIn, Qt::TabFocusReason);
  QCoreApplication::sendEvent(w, &e);
}

// Three rules numbered 0 to 2 under a [Generl] section whose Enable switches the whole filter.
// Rule 1 is off and does not continue, rule 2 has no Continue or Comment key, and the text ends
// without a blank line.
const std::string kThree =
    "[Generl]\r\nEnable=1\r\n\r\n"
    "[0]\r\nName=Spam\r\nEnable=1\r\nContinue=1\r\nComment=note\r\n\r\n"
    "[1]\r\nName=Big\r\nEnable=0\r\nContinue=0\r\n\r\n"
    "[2]\r\nName=Third\r\nEnable=1\r\n";

// A message with every header the condition kinds look at, a text part holding "the needle" and a
// run.exe attachment. Its subject is Quote "x", which the insert actions prefix.
const std::string kSource =
    "From: Sender <sender@far.example>\r\nTo: bob@local.test\r\nCc: carl@local.test\r\n"
    "Reply-To: reply@far.example\r\nSubject: Quote \"x\"\r\nX-Mailer: Mailer 1.0\r\nX-Priority: 5\r\n"
    "X-Spam: yes\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nthe needle\r\n--b\r\nContent-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"run.exe\"\r\n\r\nMZ\r\n--b--\r\n";

// Fixture for the server filter page. Its helpers drive the rule editor and its condition and
// action dialogs through their buttons.
class FilterPagesTest : public ConsoleTest {
 protected:
  // The server's Filter.ini exactly as stored.
  std::string File() const { return store.get("Filter.ini"); }
  console::TFilterPage* ShowServer() {
    if (!main_) OpenMain();
    Select(main_->ServerNode(TPageKind::Filter));
    auto* page = qobject_cast<console::TFilterPage*>(main_->ShownPage());
    EXPECT_NE(page, nullptr);
    return page;
  }
  // Selects exactly that one row, so the page's buttons follow it.
  static void Pick(console::TFilterPage* page, int row) {
    SelectOnly(page->List(), page->List()->topLevelItem(row));
  }
  static QPushButton* Button(QWidget* page, const char* name) { return Child<QPushButton>(page, name); }
  // Adds a condition through the condition dialog; `fill` sets it up.
  static void AddCondition(QDialog* editor, const std::function<void(QDialog*)>& fill) {
    WithDialog("TfConditionAdd", [&] { Child<QPushButton>(editor, "bnConditionAdd")->click(); },
               [&](QDialog* c) {
                 fill(c);
                 // Own takes the condition dialog's own OK button and not one in a nested dialog.
                 Own<QPushButton>(c, "bnOK")->click();
               });
  }
  static void AddAction(QDialog* editor, const std::function<void(QDialog*)>& fill) {
    WithDialog("TfActionAdd", [&] { Child<QPushButton>(editor, "bnActionAdd")->click(); },
               [&](QDialog* a) {
                 fill(a);
                 Own<QPushButton>(a, "bnOK")->click();
               });
  }
  // A new rule from the page: `build` fills the editor, which then ends with OK.
  void NewRule(console::TFilterPage* page, const std::function<void(QDialog*)>& build) {
    // The rule editor is opened from the page's bnNew and ended with its own OK, which writes and
    // enables the rule.
    WithDialog("TfRuleEdit", [&] { Button(page, "bnNew")->click(); }, [&](QDialog* d) {
      build(d);
      Own<QPushButton>(d, "bnOK")->click();
    });
  }
  // Takes the part after the last '/' of the internal log's current file and reads
  // log/Filter-<that part> converted from GBK. The result is empty when no such file exists.
  std::string FilterLog() const {
    const std::string f = TinternalLog().CurrentFile();
    const std::string date = f.substr(f.rfind('/') + 1);
    return store.exists("log/Filter-" + date) ? GbkToUtf8(store.get("log/Filter-" + date)) : std::string();
  }
};

TEST_F(FilterPagesTest, ListSwitchesMovesAndDeleteWriteAtOnce) {
  store.put("Filter.ini", kThree);
  auto* page = ShowServer();
  ASSERT_NE(page, nullptr);
  QTreeWidget* list = page->List();
  EXPECT_EQ(Child<QLabel>(page, "lbTitle")->text(), U("服务器过滤器"));
  // The label shows the rule count in parentheses.
  EXPECT_EQ(page->CountLabel()->text(), U("(3)"));
  EXPECT_EQ(Column(list, 0), (QStringList{U("Spam"), U("Big"), U("Third")}));
  EXPECT_EQ(Column(list, 1), (QStringList{U("note"), QString(), QString()}));
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
  // The tooltip has three CRLF-joined lines: the name, whether the rule is on, and whether later
  // rules still run.
  EXPECT_EQ(console::TFilterPage::TipOf(list->topLevelItem(0)),
            U("规则名: Spam\r\n该条规则已激活\r\n该条规则执行后，继续执行下面的规则"));
  EXPECT_EQ(console::TFilterPage::TipOf(list->topLevelItem(1)),
            U("规则名: Big\r\n该条规则已被停用\r\n该条规则执行后，不再执行下面的规则"));
  // With no row selected, every button that acts on a rule is off.
  for (const char* b : {"bnEdit", "bnDelete", "bnUp", "bnDown", "bnContinue"})
    EXPECT_FALSE(Button(page, b)->isEnabled()) << b;
  EXPECT_EQ(Button(page, "bnFilter")->text(), U("禁止过滤器"));
  EXPECT_EQ(Child<QLabel>(page, "lbFilterState")->text(), U("过滤器已被激活"));

  Pick(page, 0);
  // On the first row Up is off and Down is on. The continue button names the switch it would make,
  // so a continuing rule offers the opposite.
  EXPECT_FALSE(Button(page, "bnUp")->isEnabled());
  EXPECT_TRUE(Button(page, "bnDown")->isEnabled());
  EXPECT_EQ(Button(page, "bnContinue")->text(), U("不继续"));
  Pick(page, 1);
  EXPECT_EQ(Button(page, "bnContinue")->text(), U("继续"));

  // The box writes the rule's Enable.
  list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
  QCoreApplication::processEvents();
  EXPECT_NE(File().find("[0]\r\nName=Spam\r\nEnable=0\r\n"), std::string::npos) << File();
  EXPECT_EQ(console::TFilterPage::TipOf(list->topLevelItem(0)).section(QStringLiteral("\r\n"), 1, 1),
            U("该条规则已被停用"));
  // The continue switch turns the rule's Continue over.
  Pick(page, 0);
  Button(page, "bnContinue")->click();
  // Continue flips from 1 to 0 in place, so the Comment key still follows it.
  EXPECT_NE(File().find("Continue=0\r\nComment=note"), std::string::npos) << File();
  EXPECT_EQ(Button(page, "bnContinue")->text(), U("继续"));
  // The filter switch.
  Button(page, "bnFilter")->click();
  // 22 bytes cover "[Generl]", "Enable=0" and the blank line, each ending in CRLF.
  EXPECT_EQ(File().substr(0, 22), "[Generl]\r\nEnable=0\r\n\r\n");
  EXPECT_EQ(Button(page, "bnFilter")->text(), U("允许过滤器"));
  EXPECT_EQ(Child<QLabel>(page, "lbFilterState")->text(), U("过滤器已被禁止"));
  EXPECT_EQ(Child<QLabel>(page, "lbFilterState")->palette().color(QPalette::WindowText), QColor(Qt::red));
  Button(page, "bnFilter")->click();
  EXPECT_EQ(File().substr(0, 20), "[Generl]\r\nEnable=1\r\n");
  EXPECT_EQ(Child<QLabel>(page, "lbFilterState")->text(), U("过滤器已被激活"));

  // Moves: the selection follows; the ends do nothing.
  Pick(page, 0);
  // Down swaps the rules in the file and in the list, and the selection moves with the rule to row
  // 1.
  Button(page, "bnDown")->click();
  EXPECT_EQ(Column(list, 0), (QStringList{U("Big"), U("Spam"), U("Third")}));
  EXPECT_EQ(list->indexOfTopLevelItem(list->selectedItems().value(0)), 1);
  Pick(page, 2);
  EXPECT_FALSE(Button(page, "bnDown")->isEnabled());
  const std::string before = File();
  Pick(page, 0);
  // Up on the first row leaves the file byte-equal.
  Button(page, "bnUp")->click();
  EXPECT_EQ(File(), before);

  // Delete: No keeps, Yes removes and selects the rule now at that place.
  Pick(page, 1);
  {
    TBoxAnswerer no(QMessageBox::No);
    Button(page, "bnDelete")->click();
    EXPECT_EQ(no.Text(), U("规则被删除后是不可恢复的。\r\n您真的要删除此规则吗?"));
  }
  EXPECT_EQ(File(), before);
  {
    TBoxAnswerer yes(QMessageBox::Yes);
    // Yes removes Spam from row 1. Third moves up into that row and is selected.
    Button(page, "bnDelete")->click();
  }
  EXPECT_EQ(Column(list, 0), (QStringList{U("Big"), U("Third")}));
  EXPECT_EQ(page->CountLabel()->text(), U("(2)"));
  EXPECT_EQ(list->indexOfTopLevelItem(list->selectedItems().value(0)), 1);
  EXPECT_EQ(File().find("Spam"), std::string::npos);
}

TEST_F(FilterPagesTest, NewRuleStaysOffWhileEditedAndCancelDeletesIt) {
  store.put("Filter.ini", kThree);
  auto* page = ShowServer();
  ASSERT_NE(page, nullptr);
  WithDialog("TfRuleEdit", [&] { Button(page, "bnNew")->click(); }, [&](QDialog* d) {
    EXPECT_EQ(d->windowTitle(), U("添加新的服务器过滤器规则"));
    // A new rule is named after the current rule count: 3 here, 0 on an empty filter.
    EXPECT_EQ(Child<QLineEdit>(d, "edRuleName")->text(), U("新规则 3"));
    // New rules get OK and Cancel; an existing rule gets only Close.
    EXPECT_TRUE(Own<QPushButton>(d, "bnOK")->isVisible());
    EXPECT_FALSE(Own<QPushButton>(d, "bnClose")->isVisible());
    // In the file at once, switched off, even with an action and no condition.
    AddAction(d, [](QDialog* a) { Child<QRadioButton>(a, "rbAction0")->setChecked(true); });
    const std::string live = File();
    EXPECT_NE(live.find("[3]\r\nName=" + Utf8ToGbk("新规则 3") + "\r\nEnable=0\r\nAction0=True|0||||\r\n"),
              std::string::npos)
        << live;
    AddCondition(d, [](QDialog*) {});
    EXPECT_NE(File().find("Condition0=True|0||||\r\n"), std::string::npos);
    Child<QLineEdit>(d, "edRuleName")->setText(U("never"));
    // Cancel removes the whole new section, so the file is again byte-equal to kThree. The typed
    // name is never written.
    Own<QPushButton>(d, "bnCancel")->click();
  });
  EXPECT_EQ(File(), kThree);
  EXPECT_EQ(page->List()->topLevelItemCount(), 3);
  // The window's close button cancels too.
  WithDialog("TfRuleEdit", [&] { Button(page, "bnNew")->click(); }, [&](QDialog* d) { d->close(); });
  EXPECT_EQ(File(), kThree);

  // OK: the name typed last (not yet written) and the switch on.
  NewRule(page, [&](QDialog* d) {
    AddCondition(d, [](QDialog*) {});
    AddAction(d, [](QDialog*) {});
    Child<QLineEdit>(d, "edRuleName")->setText(U("垃圾"));
    Child<QLineEdit>(d, "edComment")->setText(U("kept"));
  });
  EXPECT_NE(File().find("[3]\r\nName=" + Utf8ToGbk("垃圾") + "\r\nEnable=1\r\nCondition0=True|0||||\r\n"
                        "Action0=True|0||||\r\nComment=kept\r\n"),
            std::string::npos)
      << File();
  EXPECT_EQ(page->List()->topLevelItemCount(), 4);
  // The new rule is selected and shown checked.
  EXPECT_EQ(page->List()->selectedItems().value(0), page->List()->topLevelItem(3));
  EXPECT_EQ(page->List()->topLevelItem(3)->checkState(0), Qt::Checked);
}

TEST_F(FilterPagesTest, EditorWritesPendingFieldsHoweverItCloses) {
  store.put("Filter.ini", kThree);
  auto* page = ShowServer();
  ASSERT_NE(page, nullptr);
  Pick(page, 2);
  // Four ways to close the editor of an existing rule. Each must still write the name and comment
  // typed into the fields.
  const struct {
    const char* name;
    std::function<void(QDialog*)> close;
  } ways[] = {
      {"esc", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
      {"window", [](QDialog* d) { d->close(); }},
      {"enter", [](QDialog* d) { QTest::keyClick(Child<QLineEdit>(d, "edRuleName"), Qt::Key_Return); }},
      {"button", [](QDialog* d) { Own<QPushButton>(d, "bnClose")->click(); }},
  };
  for (const auto& way : ways) {
    WithDialog("TfRuleEdit", [&] { Button(page, "bnEdit")->click(); }, [&](QDialog* d) {
      EXPECT_EQ(d->windowTitle(), U("规则编辑"));
      EXPECT_FALSE(Own<QPushButton>(d, "bnOK")->isVisible());
      EXPECT_TRUE(Own<QPushButton>(d, "bnClose")->isVisible());
      Child<QLineEdit>(d, "edComment")->setText(QString::fromLatin1(way.name) + U(" 备注"));
      Child<QLineEdit>(d, "edRuleName")->setText(QString::fromLatin1(way.name));
      way.close(d);
    });
    const std::string file = File();
    // Rule 2 had no Comment key, so one is added after Enable. The comment's GBK bytes follow the
    // ASCII way name.
    EXPECT_NE(file.find("[2]\r\nName=" + std::string(way.name) + "\r\nEnable=1\r\nComment=" + way.name +
                        Utf8ToGbk(" 备注") + "\r\n"),
              std::string::npos)
        << way.name << "\n"
        << file;
    EXPECT_EQ(page->List()->topLevelItem(2)->text(0), QString::fromLatin1(way.name));
  }
  // The relation is written when chosen, and the group caption follows it.
  WithDialog("TfRuleEdit", [&] { Button(page, "bnEdit")->click(); }, [&](QDialog* d) {
    auto* relation = Child<QComboBox>(d, "cbConditionsAND");
    auto* group = Child<QGroupBox>(d, "gbConditions");
    EXPECT_EQ(relation->currentText(), U("并且"));
    EXPECT_EQ(group->title(), U("条件列表:(满足全部条件,才执行指定动作)"));
    relation->setCurrentIndex(1);
    EXPECT_EQ(group->title(), U("条件列表:(只需任一条件满足,即执行指定动作)"));
    // AND=0 is written as soon as the second relation is chosen, before the editor closes.
    EXPECT_NE(File().find("AND=0\r\n"), std::string::npos);
    d->close();
  });
}

TEST_F(FilterPagesTest, ConditionAndActionListsDeleteMoveAndEdit) {
  // One rule with three conditions and three actions; Condition1 is off.
  store.put("Filter.ini",
            "[Generl]\r\nEnable=1\r\n\r\n[0]\r\nName=R\r\nEnable=1\r\n"
            "Condition0=True|7|Contains|a||\r\nCondition1=False|6|EndsWith|b||\r\nCondition2=True|14||||\r\n"
            "Action0=True|3|Delete|x@y.test||\r\nAction1=True|7|[s]|||\r\nAction2=True|13|Work|||\r\n");
  auto* page = ShowServer();
  ASSERT_NE(page, nullptr);
  Pick(page, 0);
  WithDialog("TfRuleEdit", [&] { Button(page, "bnEdit")->click(); }, [&](QDialog* d) {
    auto* conditions = Child<QTreeWidget>(d, "lvConditions");
    auto* actions = Child<QTreeWidget>(d, "lvActions");
    // Column 0 shows each item's place, counted from 1.
    EXPECT_EQ(Column(conditions, 0), (QStringList{U("1"), U("2"), U("3")}));
    EXPECT_EQ(Column(conditions, 1), (QStringList{U("当 SUBJECT(主题) 头字段 包含 a"), U("当 FROM(来自) 头字段 结束于 b"),
                                                  U("当 邮件有附件")}));
    EXPECT_EQ(conditions->topLevelItem(1)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(Column(actions, 1), (QStringList{U("转发到 x@y.test. 并且删除原邮件"), U("插入字符串 [s] 到邮件标题"),
                                               U("复制到 Work")}));
    // Delete the last condition: the new last one is selected.
    SelectOnly(conditions, conditions->topLevelItem(2));
    {
      TBoxAnswerer yes(QMessageBox::Yes);
      // Deleting Condition2 drops its key, and the new last item is selected.
      Child<QPushButton>(d, "bnConditionDelete")->click();
      EXPECT_EQ(yes.Text(), U("条件被删除后是不可恢复的。\r\n您真的要删除此条件吗?"));
    }
    EXPECT_EQ(File().find("Condition2"), std::string::npos);
    EXPECT_EQ(conditions->topLevelItemCount(), 2);
    EXPECT_EQ(conditions->selectedItems().value(0), conditions->topLevelItem(1));
    // Move it up.
    Child<QPushButton>(d, "bnConditionUp")->click();
    // Up swaps the two stored lines and numbers them from 0 again.
    EXPECT_NE(File().find("Condition0=False|6|EndsWith|b||\r\nCondition1=True|7|Contains|a||\r\n"), std::string::npos)
        << File();
    EXPECT_EQ(conditions->selectedItems().value(0), conditions->topLevelItem(0));
    EXPECT_FALSE(Child<QPushButton>(d, "bnConditionUp")->isEnabled());
    // A click on a box switches the stored item.
    conditions->topLevelItem(0)->setCheckState(0, Qt::Checked);
    // The check box writes True into the moved condition's line.
    EXPECT_NE(File().find("Condition0=True|6|EndsWith|b||"), std::string::npos);

    // Edit the forward action: the dialog opens on the stored values.
    SelectOnly(actions, actions->topLevelItem(0));
    // The action dialog opens on the stored type 3, with Delete as the keep choice and the stored
    // address.
    WithDialog("TfActionAdd", [&] { Child<QPushButton>(d, "bnActionEdit")->click(); }, [&](QDialog* a) {
      EXPECT_EQ(a->windowTitle(), U("修改服务器过滤器规则动作"));
      EXPECT_TRUE(Child<QRadioButton>(a, "rbAction3")->isChecked());
      EXPECT_EQ(Child<QComboBox>(a, "cbForwardKeep")->currentText(), U("删除"));
      EXPECT_EQ(Child<QLineEdit>(a, "edForwardTo")->text(), U("x@y.test"));
      // Index 0 of the keep box is stored as Leave.
      Child<QComboBox>(a, "cbForwardKeep")->setCurrentIndex(0);
      Child<QLineEdit>(a, "edForwardTo")->setText(U("z@y.test"));
      Own<QPushButton>(a, "bnOK")->click();
    });
    EXPECT_NE(File().find("Action0=True|3|Leave|z@y.test||\r\n"), std::string::npos) << File();
    EXPECT_EQ(actions->topLevelItem(0)->text(1), U("转发到 z@y.test. 并且保留原邮件"));
    // A mailbox action is not offered to server rules: it comes back as stored.
    SelectOnly(actions, actions->topLevelItem(2));
    // Copy to mailbox (type 13) cannot be chosen for server rules, and OK writes the stored line
    // back unchanged.
    WithDialog("TfActionAdd", [&] { Child<QPushButton>(d, "bnActionEdit")->click(); }, [&](QDialog* a) {
      EXPECT_FALSE(Child<QRadioButton>(a, "rbAction13")->isEnabled());
      Own<QPushButton>(a, "bnOK")->click();
    });
    EXPECT_NE(File().find("Action2=True|13|Work|||\r\n"), std::string::npos) << File();
    // Action delete and moves.
    {
      TBoxAnswerer no(QMessageBox::No);
      Child<QPushButton>(d, "bnActionDelete")->click();
      EXPECT_EQ(no.Text(), U("动作被删除后是不可恢复的。\r\n您真的要删除此动作吗?"));
    }
    EXPECT_EQ(actions->topLevelItemCount(), 3);
    // No left row 2, the Work action, selected, so Up moves it to row 1.
    Child<QPushButton>(d, "bnActionUp")->click();
    EXPECT_NE(File().find("Action1=True|13|Work|||\r\nAction2=True|7|[s]|||\r\n"), std::string::npos) << File();
    {
      TBoxAnswerer yes(QMessageBox::Yes);
      SelectOnly(actions, actions->topLevelItem(0));
      // Deleting Action0 numbers the remaining actions from 0 again and selects the new first row.
      Child<QPushButton>(d, "bnActionDelete")->click();
    }
    EXPECT_NE(File().find("Action0=True|13|Work|||\r\nAction1=True|7|[s]|||\r\n"), std::string::npos) << File();
    EXPECT_EQ(actions->selectedItems().value(0), actions->topLevelItem(0));
    d->close();
  });
}

TEST_F(FilterPagesTest, EveryConditionKindBuiltInTheDialogRunsAsStored) {
  auto* page = ShowServer();
  ASSERT_NE(page, nullptr);
  // Returns a fill step. Focusing the kind's text field selects that kind, then the comparison
  // index is set. The rows use 0 Contains, 1 DoesNotContains, 2 IsEqualTo, 3 IsNotEqualTo, 4
  // StartsWith, 5 EndsWith.
  auto compare = [](int type, int index, const char* text) {
    return [=](QDialog* c) {
      auto* box = Child<QComboBox>(c, qPrintable(QStringLiteral("cbCompare%1").arg(type)));
      auto* edit = Child<QLineEdit>(c, qPrintable(QStringLiteral("edString%1").arg(type)));
      // Focusing a kind's field selects its choice.
      Focus(edit);
      box->setCurrentIndex(index);
      edit->setText(U(text));
    };
  };
  // Each row builds one condition kind that is expected to hold for kSource, with the SMTP sender
  // and IP set below. In the stored line, a blank in a parameter becomes $20, while quotes stay as
  // they are.
  const struct {
    int type;
    std::function<void(QDialog*)> fill;
    const char* line;
    const char* description;
  } rows[] = {
      {0, [](QDialog*) {}, "True|0||||", "对所有邮件"},
      {1, compare(1, 4, "192.0.2."), "True|1|StartsWith|192.0.2.||", "当 发件人的 IP 地址 开始于 192.0.2."},
      {2, compare(2, 5, "@far.example"), "True|2|EndsWith|@far.example||", "当 发件人的SMTPMailFrom 头字段 结束于 @far.example"},
      {4, compare(4, 2, "Mailer 1.0"), "True|4|IsEqualTo|Mailer$201.0||", "当 X-Mailer 头字段 等于 Mailer 1.0"},
      {5, compare(5, 0, "reply@"), "True|5|Contains|reply@||", "当 REPLY-TO 头字段 包含 reply@"},
      {6, compare(6, 1, "nobody"), "True|6|DoesNotContains|nobody||", "当 FROM(来自) 头字段 不包含 nobody"},
      {7, compare(7, 2, "Quote \"x\""), "True|7|IsEqualTo|Quote$20\"x\"||", "当 SUBJECT(主题) 头字段 等于 Quote \"x\""},
      {8, compare(8, 0, "bob@local.test"), "True|8|Contains|bob@local.test||", "当 TO(收件人) 头字段 包含 bob@local.test"},
      {9, compare(9, 3, "nobody@"), "True|9|IsNotEqualTo|nobody@||", "当 CC(抄送) 头字段 不等于 nobody@"},
      {11, compare(11, 0, "needle"), "True|11|Contains|needle||", "当 邮件正文 包含 needle"},
      {12, [](QDialog* c) { Child<QRadioButton>(c, "rbCondition12")->setChecked(true); }, "True|12||||",
       "当 标记为较高优先级"},
      {13,
       [](QDialog* c) {
         auto* size = Child<QSpinBox>(c, "seMessageSize");
         // The size box starts at 10240, which is also its maximum.
         EXPECT_EQ(size->value(), 10240);
         EXPECT_EQ(size->maximum(), 10240);
         Focus(size);
         size->setValue(0);
       },
       "True|13|0|||", "当 邮件大小超过 0"},
      {14, [](QDialog* c) { Child<QRadioButton>(c, "rbCondition14")->setChecked(true); }, "True|14||||",
       "当 邮件有附件"},
      {15, compare(15, 5, ".exe"), "True|15|EndsWith|.exe||", "当 邮件的附件名字 结束于 .exe"},
      {16,
       [](QDialog* c) {
         auto* types = Child<QComboBox>(c, "cbContentType");
         // Six content types are offered, and index 0 is application/octet-stream.
         EXPECT_EQ(types->count(), 6);
         Focus(types);
         types->setCurrentIndex(0);
       },
       "True|16|application/octet-stream|||",
       "当 邮件附件的 <strong>CONTENT-TYPE</strong> 等于 application/octet-stream"},
      {17,
       [&](QDialog* c) {
         Focus(Child<QLineEdit>(c, "edHeaderName"));
         Child<QLineEdit>(c, "edHeaderName")->setText(U("X-Spam"));
         Child<QLineEdit>(c, "edString17")->setText(U("yes"));
       },
       "True|17|Contains|X-Spam|yes|", "当 邮件的头字段 X-Spam 包含 yes"},
  };
  for (const auto& row : rows) {
    // The file is removed before each round, so the new rule is always [0] with Condition0 and
    // Action0.
    fs::remove(store.path("Filter.ini"));
    NewRule(page, [&](QDialog* d) {
      AddCondition(d, [&](QDialog* c) {
        EXPECT_TRUE(Child<QRadioButton>(c, "rbCondition0")->isChecked());  // every opening starts here
        row.fill(c);
        EXPECT_TRUE(Child<QRadioButton>(c, qPrintable(QStringLiteral("rbCondition%1").arg(row.type)))->isChecked())
            << row.type;
      });
      AddAction(d, [](QDialog* a) {
        Focus(Child<QLineEdit>(a, "edInsertString"));
        Child<QLineEdit>(a, "edInsertString")->setText(U("[hit] "));
      });
      EXPECT_EQ(Child<QTreeWidget>(d, "lvConditions")->topLevelItem(0)->text(1), U(row.description)) << row.type;
      // The inserted text ends with a blank, hence the two spaces in the description.
      EXPECT_EQ(Child<QTreeWidget>(d, "lvActions")->topLevelItem(0)->text(1), U("插入字符串 [hit]  到邮件标题"));
    });
    const std::string file = File();
    // The trailing blank of "[hit] " is stored as $20.
    EXPECT_NE(file.find("\r\nCondition0=" + std::string(row.line) + "\r\nAction0=True|7|[hit]$20|||\r\n"),
              std::string::npos)
        << row.type << "\n"
        << file;
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source(kSource);
    m->put_SMTP_From("sender@far.example");
    m->put_SMTP_SenderIP("192.0.2.7");
    // RunFilter applies the file's rules at server level. Every row's condition must match for the
    // subject to get the prefix.
    RunFilter(TFilterLevel::Server, store.path("Filter.ini"), *m);
    EXPECT_EQ(m->get_Subject(), "[hit] Quote \"x\"") << row.type;
  }
  // Nothing was written to the filter log over all rows.
  EXPECT_EQ(FilterLog(), "");
}

TEST_F(FilterPagesTest, EveryServerActionKindBuiltInTheDialogRunsAsStored) {
  MakeDomains({"local.test"});
  auto* page = ShowServer();
  ASSERT_NE(page, nullptr);
  // Target folders for the move and copy actions are created under the store.
  const std::string moved = store.path("moved"), copied = store.path("copied");
  fs::create_directories(moved);
  fs::create_directories(copied);
  const struct {
    int type;
    std::function<void(QDialog*)> fill;
    std::string line;
    QString description;
    std::function<void(TMessage&)> check;
  } rows[] = {
      {0, [](QDialog*) {}, "True|0||||", U("删除此邮件"), [](TMessage& m) { EXPECT_TRUE(m.get_Deleted()); }},
      {1,
       [&](QDialog* a) {
         Focus(Child<QLineEdit>(a, "edMoveFolder"));
         Child<QLineEdit>(a, "edMoveFolder")->setText(QString::fromStdString(moved));
       },
       "True|1|" + moved + "|||", U("移动到文件夹 ") + QString::fromStdString(moved),
       [&](TMessage& m) {
         EXPECT_TRUE(m.get_Deleted());
         EXPECT_FALSE(fs::is_empty(moved));
       }},
      {2,
       [&](QDialog* a) {
         Focus(Child<QLineEdit>(a, "edCopyFolder"));
         Child<QLineEdit>(a, "edCopyFolder")->setText(QString::fromStdString(copied));
       },
       "True|2|" + copied + "|||", U("复制到文件夹 ") + QString::fromStdString(copied),
       [&](TMessage& m) {
         EXPECT_FALSE(m.get_Deleted());
         EXPECT_FALSE(fs::is_empty(copied));
       }},
      {3,
       [](QDialog* a) {
         Focus(Child<QLineEdit>(a, "edForwardTo"));
         EXPECT_EQ(Child<QComboBox>(a, "cbForwardKeep")->currentText(), U("保留"));
         Child<QLineEdit>(a, "edForwardTo")->setText(U("admin@local.test"));
       },
       "True|3|Leave|admin@local.test||", U("转发到 admin@local.test. 并且保留原邮件"),
       [&](TMessage& m) {
         EXPECT_FALSE(m.get_Deleted());
         EXPECT_FALSE(fs::is_empty(store.path("Domains/local.test/Users/admin/Mail/Inbox")));
       }},
      {4,
       [](QDialog* a) {
         Focus(Child<QPlainTextEdit>(a, "mReply"));
         // The reply's line break is stored as $0D$0A.
         Child<QPlainTextEdit>(a, "mReply")->setPlainText(U("Thanks\nbye"));
       },
       "True|4|Thanks$0D$0Abye|||", U("回复此邮件, 回信内容:, 回信内容: Thanks\r\nbye"),
       [&](TMessage&) { EXPECT_TRUE(fs::exists(store.path("Queue")) && !fs::is_empty(store.path("Queue"))); }},
      {5,
       [](QDialog* a) {
         auto* script = Child<QPlainTextEdit>(a, "mScript");
         // The script box starts with an empty Action function. In the stored line '=' becomes
         // $3D.
         EXPECT_EQ(script->toPlainText(), U("Function Action()\n\n\nEnd Function\n"));
         Focus(script);
         script->setPlainText(U("Function Action()\nMsg.Subject = \"scripted\"\nEnd Function\n"));
       },
       "True|5|Function$20Action()$0D$0AMsg.Subject$20$3D$20\"scripted\"$0D$0AEnd$20Function$0D$0A|||",
       U("执行脚本 Function Action()\r\nMsg.Subject = \"scripted\"\r\nEnd Function\r\n"),
       [](TMessage& m) { EXPECT_EQ(m.get_Subject(), "scripted"); }},
      {6, [](QDialog* a) { Child<QRadioButton>(a, "rbAction6")->setChecked(true); }, "True|6||||",
       U("删除邮件的所有附件"), [](TMessage& m) { EXPECT_EQ(m.get_Source().find("run.exe"), std::string::npos); }},
      {7,
       [](QDialog* a) {
         Focus(Child<QLineEdit>(a, "edInsertString"));
         Child<QLineEdit>(a, "edInsertString")->setText(U("[x]"));
       },
       "True|7|[x]|||", U("插入字符串 [x] 到邮件标题"),
       [](TMessage& m) { EXPECT_EQ(m.get_Subject(), "[x]Quote \"x\""); }},
  };
  for (const auto& row : rows) {
    fs::remove(store.path("Filter.ini"));
    NewRule(page, [&](QDialog* d) {
      AddCondition(d, [](QDialog*) {});
      AddAction(d, [&](QDialog* a) {
        EXPECT_EQ(a->windowTitle(), U("为服务器过滤器规则添加新动作"));
        EXPECT_TRUE(Child<QRadioButton>(a, "rbAction0")->isChecked());
        row.fill(a);
        EXPECT_TRUE(Child<QRadioButton>(a, qPrintable(QStringLiteral("rbAction%1").arg(row.type)))->isChecked());
      });
      EXPECT_EQ(Child<QTreeWidget>(d, "lvActions")->topLevelItem(0)->text(1), row.description) << row.type;
    });
    const std::string file = File();
    EXPECT_NE(file.find("\r\nAction0=" + row.line + "\r\n"), std::string::npos)
        << row.type << "\n"
        << file;
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source(kSource);
    m->put_SMTP_From("sender@far.example");
    m->put_SMTP_SenderIP("192.0.2.7");
    RunFilter(TFilterLevel::Server, store.path("Filter.ini"), *m);
    row.check(*m);
  }
  EXPECT_EQ(FilterLog(), "");
}

TEST_F(FilterPagesTest, DialogsOfferTheKindsOfTheirScope) {
  OpenMain();
  // The editor exists as a child of the main window before any filter page is shown. Its one
  // action dialog is reset for each scope.
  auto* editor = main_->findChild<console::TfRuleEdit*>();
  ASSERT_NE(editor, nullptr);
  console::TfActionAdd* actions = editor->ActionDialog();
  // Server rules get kinds 0 to 7 but no mailbox kinds (12, 13). Domain rules lose 1, 2 and 5.
  // User rules regain 12 and 13.
  const struct {
    TRuleScope scope;
    std::vector<int> on, off;
  } scopes[] = {
      {TRuleScope::Server, {0, 1, 2, 3, 4, 5, 6, 7}, {12, 13}},
      {TRuleScope::Domain, {0, 3, 4, 6, 7}, {1, 2, 5, 12, 13}},
      {TRuleScope::User, {0, 3, 4, 6, 7, 12, 13}, {1, 2, 5}},
  };
  for (const auto& s : scopes) {
    actions->ResetNew(s.scope);
    for (int t : s.on) EXPECT_TRUE(actions->Choice(t)->isEnabled()) << t;
    for (int t : s.off) EXPECT_FALSE(actions->Choice(t)->isEnabled()) << t;
  }
  // A mailbox the list does not hold: no entry, and OK keeps the name.
  console::TRuleItemInput stored;
  stored.type = 13;
  stored.params[0] = "Work";
  // The mailbox Work is not in the list, so the box shows no entry while Result keeps the name.
  // Choosing index 2 gives trash.
  actions->LoadExisting(TRuleScope::User, stored);
  EXPECT_TRUE(actions->Choice(13)->isChecked());
  EXPECT_EQ(Child<QComboBox>(actions, "cbCopyBox")->currentIndex(), -1);
  EXPECT_EQ(actions->Result().params[0], "Work");
  Child<QComboBox>(actions, "cbCopyBox")->setCurrentIndex(2);
  EXPECT_EQ(actions->Result().params[0], "trash");
  stored.params[0] = "sent";
  stored.type = 12;
  actions->LoadExisting(TRuleScope::User, stored);
  // A stored mailbox name such as sent is shown by its display name.
  EXPECT_EQ(Child<QComboBox>(actions, "cbMoveBox")->currentText(), U("已发邮件"));
  // A kind the dialog has no choice for comes back unchanged.
  stored.type = 9;
  stored.params = {"X-A", "1", "", ""};
  actions->LoadExisting(TRuleScope::Server, stored);
  // Type and parameters come back from Result as they were stored.
  EXPECT_EQ(actions->Result().type, 9);
  EXPECT_EQ(actions->Result().params[0], "X-A");
  // The condition dialog's title by scope.
  console::TfConditionAdd* conditions = editor->ConditionDialog();
  // Reset sets the dialog's title according to the scope.
  conditions->Reset(TRuleScope::Domain);
  EXPECT_EQ(conditions->windowTitle(), U("为域过滤器规则添加新条件"));
  conditions->Reset(TRuleScope::Server);
  EXPECT_EQ(conditions->windowTitle(), U("为用户过滤器规则添加新条件"));
}

TEST_F(FilterPagesTest, DomainFilterPageEditsTheDomainsOwnRules) {
  MakeDomains({"alpha.test", "beta.test"});
  OpenMain();
  Select(main_->DomainNode(U("alpha.test"), TPageKind::DomainFilter));
  auto* page = qobject_cast<console::TFilterPage*>(main_->ShownPage());
  ASSERT_NE(page, nullptr);
  // The domain filter page is a TFilterPage with the objectName TfdaFilter.
  EXPECT_EQ(page->objectName(), U("TfdaFilter"));
  EXPECT_EQ(page->CountLabel()->text(), U("(0)"));
  NewRule(page, [&](QDialog* d) {
    EXPECT_EQ(d->windowTitle(), U("添加新的域过滤器规则"));
    AddCondition(d, [](QDialog* c) { EXPECT_EQ(c->windowTitle(), U("为域过滤器规则添加新条件")); });
    AddAction(d, [](QDialog* a) {
      EXPECT_EQ(a->windowTitle(), U("为域过滤器规则添加新动作"));
      EXPECT_FALSE(Child<QRadioButton>(a, "rbAction1")->isEnabled());
      EXPECT_FALSE(Child<QRadioButton>(a, "rbAction5")->isEnabled());
      Child<QRadioButton>(a, "rbAction6")->setChecked(true);
    });
  });
  // The rule goes only into the selected domain's Filter.ini; neither the server file nor beta's
  // file is created.
  EXPECT_EQ(store.get("Domains/alpha.test/Filter.ini"),
            "[Generl]\r\nEnable=1\r\n\r\n[0]\r\nName=" + Utf8ToGbk("新规则 0") +
                "\r\nEnable=1\r\nCondition0=True|0||||\r\nAction0=True|6||||\r\n");
  EXPECT_FALSE(store.exists("Filter.ini"));
  EXPECT_FALSE(store.exists("Domains/beta.test/Filter.ini"));
  EXPECT_EQ(page->CountLabel()->text(), U("(1)"));
  // The other domain shows its own (empty) filter.
  Select(main_->DomainNode(U("beta.test"), TPageKind::DomainFilter));
  EXPECT_EQ(page->List()->topLevelItemCount(), 0);
}

TEST(RuleDescriptions, EveryConditionAndActionKind) {
  using console::ActionDescription;
  using console::ConditionDescription;
  const struct {
    int type;
    std::array<std::string, 4> p;
    const char* text;
  } conditions[] = {
      {0, {}, "对所有邮件"},
      {1, {"Contains", "10."}, "当 发件人的 IP 地址 包含 10."},
      {3, {"EndsWith", "@a"}, "当 发件人的SMTPRcptTo 头字段 结束于 @a"},
      {10, {"StartsWith", "x"}, "当 TO(收件人) 或者 CC(抄送) 头字段 开始于 x"},
      {13, {"100"}, "当 邮件大小超过 100"},
      {17, {"isnotequalto", "H", "v"}, "当 邮件的头字段 H 不等于 v"},
      {18, {}, "当 当本地用户邮箱超过限额"},
      {7, {"Unknown", "s"}, "当 SUBJECT(主题) 头字段 Unknown s"},
  };
  // Comparison names are matched regardless of case, as "isnotequalto" shows, and an unknown
  // comparison is shown as it is.
  for (const auto& c : conditions)
    EXPECT_EQ(ConditionDescription(c.type, c.p[0], c.p[1], c.p[2], c.p[3]), U(c.text)) << c.type;
  const struct {
    int type;
    std::array<std::string, 4> p;
    const char* text;
  } actions[] = {
      {3, {"Delete", "a@b"}, "转发到 a@b. 并且删除原邮件"},
      {8, {"tail"}, "添加字符串 tail 到邮件正文"},
      {9, {"X-A", "1"}, "添加头字段到邮件中, 头字段名 X-A 值 1"},
      {10, {"X-B"}, "从邮件中删除头字段 X-B"},
      {11, {"to", "from", "subj", "body"}, "发送通知 到:[to] 来自:[from] 标题:[subj] 内容:[body] "},
      {12, {"inbox"}, "移动到 收件箱"},
      {12, {"draft"}, "移动到 草稿箱"},
      {13, {"Work"}, "复制到 Work"},
      {13, {"sent"}, "复制到 已发邮件"},
      {14, {}, "加发件人的IP地址到黑名单中"},
  };
  // The known mailbox names inbox, draft and sent get display names, and other names are shown as
  // they are. A notification (type 11) brackets each of its four parameters.
  for (const auto& a : actions)
    EXPECT_EQ(ActionDescription(a.type, a.p[0], a.p[1], a.p[2], a.p[3]), U(a.text)) << a.type;
}

}  // namespace
}  // namespace qv::test
