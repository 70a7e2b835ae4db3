// The rule store (Filter.ini through Filter and Rule) and the script texts
// that rules become.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "automation/Automation.h"
#include "core/ucServer.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "filters/uRuleScript.h"
#include "filters/ucFilter.h"
#include "filters/ucRule.h"
#include "store/uEncoding.h"
#include "store/uStore.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::CatchError;

// Each test works on the store from test::StoreTest, so Filter.ini starts absent unless a test
// writes it with store.put first.
class FilterStore : public test::StoreTest {
 protected:
  // Builds a new TFilter on the file each call, so a test that rewrites the file through store.put
  // must call Open again before the filter sees the new text.
  TRef<TFilter> Open() { return MakeRef<TFilter>(store.path("Filter.ini")); }
  // Returns the file's raw bytes, so expectations check exact section order, CRLF line ends and
  // blank separator lines.
  std::string File() const { return store.get("Filter.ini"); }
};

TEST_F(FilterStore, NewFileHoldsOnlyTheEnabledGeneralSection) {
  TRef<TFilter> f = Open();
  // Opening alone writes the file. The section name is spelled as the file format has it, and no
  // blank line trails the last key.
  EXPECT_EQ(File(), "[Generl]\r\nEnable=1\r\n");
  EXPECT_EQ(f->get_Count(), 0);
  // With no rules, Item 0 is an empty reference, which the late-bound read below reports as
  // Nothing.
  EXPECT_FALSE(f->get_Item(0));
  EXPECT_TRUE(f->get_Enabled());
  // Late bound: Item answers Nothing, and the flag is a -1 boolean.
  EXPECT_TRUE(GetProp(*f, "Item", 0).IsNothing());
  // A late-bound true is -1, not 1.
  EXPECT_EQ(GetProp(*f, "Enabled").AsInt(), -1);

  // A file with rules but no general section gets it, the rules kept.
  store.put("Filter.ini", "[0]\r\nName=old\r\n");
  f = Open();
  // The general section is appended after the existing rule, separated by one blank line, and the
  // rule section stays first.
  EXPECT_EQ(File(), "[0]\r\nName=old\r\n\r\n[Generl]\r\nEnable=1\r\n");
  EXPECT_EQ(f->get_Count(), 1);
  // A file that says "off" stays off.
  store.put("Filter.ini", "[Generl]\r\nEnable=0\r\n");
  // Enable=0 is kept, and the text is unchanged byte for byte, so opening does not rewrite a file
  // that already has the section.
  EXPECT_FALSE(Open()->get_Enabled());
  EXPECT_EQ(File(), "[Generl]\r\nEnable=0\r\n");
}

TEST_F(FilterStore, AddDeleteRenumberAndMoves) {
  TRef<TFilter> f = Open();
  // Add numbers rules from 0 upward and names each one Rule followed by its number, as the
  // expected file text shows.
  TRef<TRule> a = f->Add();
  TRef<TRule> b = f->Add();
  EXPECT_EQ(a->get_RuleNo(), 0);
  EXPECT_EQ(b->get_RuleNo(), 1);
  EXPECT_EQ(File(), "[Generl]\r\nEnable=1\r\n\r\n[0]\r\nName=Rule0\r\n\r\n[1]\r\nName=Rule1\r\n");
  b->put_Comment("second");
  // Deleting rule 0 moves section 1 down to 0 with every key it had, the Comment included, and
  // leaves no section 1.
  f->Delete(0);
  EXPECT_EQ(File(), "[Generl]\r\nEnable=1\r\n\r\n[0]\r\nName=Rule1\r\nComment=second\r\n");
  EXPECT_EQ(f->get_Count(), 1);
  // Numbers outside the list change nothing.
  for (int n : {-1, 1, 7}) f->Delete(n);
  EXPECT_EQ(f->get_Count(), 1);

  // Three rules: moves swap whole sections and write the file once; the
  // swap's temporary name never reaches the file (a section really called
  // "tmp" survives).
  f->get_Item(0)->put_Name("A");
  f->Add()->put_Name("B");
  f->Add()->put_Name("C");
  // Appends a section literally named tmp, so a swap that used that name as scratch space would
  // overwrite or drop it.
  std::string withTmp = File() + "\r\n[tmp]\r\nName=keep\r\n";
  store.put("Filter.ini", withTmp);
  f = Open();
  // Three rules plus tmp give a count of 4.
  ASSERT_EQ(f->get_Count(), 4);  // "tmp" counts as a section
  // Swaps sections 2 and 1, so the order A, B, C becomes A, C, B.
  f->MoveUp(2);
  EXPECT_EQ(f->get_Item(1)->get_Name(), "C");
  EXPECT_EQ(f->get_Item(2)->get_Name(), "B");
  // Swaps sections 0 and 1, so A, C, B becomes C, A, B.
  f->MoveDn(0);
  EXPECT_EQ(f->get_Item(0)->get_Name(), "C");
  EXPECT_EQ(f->get_Item(1)->get_Name(), "A");
  // The file is converted from GBK before parsing, as its text is read elsewhere; for these ASCII
  // names the conversion changes nothing.
  TIniFile32 disk = TIniFile32::FromText(GbkToUtf8(File()));
  EXPECT_EQ(disk.ReadString("tmp", "Name", ""), "keep");
  EXPECT_EQ(disk.ReadString("0", "Name", ""), "C");
  EXPECT_EQ(disk.ReadString("1", "Name", ""), "A");
  EXPECT_EQ(disk.ReadString("2", "Name", ""), "B");
  // Moves off either end do nothing.
  const std::string before = File();
  // With four sections, 0 has nothing above it, 3 is the last, and 4 is past the end.
  f->MoveUp(0);
  f->MoveDn(3);
  f->MoveUp(4);
  EXPECT_EQ(File(), before);

  // The enumerator walks the rules in order.
  std::vector<std::string> names;
  // Each enumerated item is a late-bound rule object, so its name is read as a property rather
  // than through TRule.
  ForEach(*Open(), [&](const TVariant& v) { names.push_back(GetProp(*v.AsObject(), "Name").AsString()); });
  // "tmp" is counted, so the fourth number reads as a rule without a section.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "B", "Rule3"}));
}

// Missing keys give a disabled rule whose AND and Continue flags read as true.
TEST_F(FilterStore, RuleFlagsDefaultsAndName) {
  store.put("Filter.ini", "[Generl]\r\nEnable=1\r\n\r\n[0]\r\nComment=x\r\n");
  TRef<TFilter> f = Open();
  TRef<TRule> r = f->get_Item(0);
  EXPECT_FALSE(r->get_Enabled());
  EXPECT_TRUE(r->get_ConditionAND());
  EXPECT_TRUE(r->get_Continue());
  // A missing name reads as Rule<n> and is written back.
  EXPECT_EQ(r->get_Name(), "Rule0");
  // Reading the default name stores it, so the file gains Name=Rule0.
  EXPECT_NE(File().find("Name=Rule0"), std::string::npos);
  r->put_Enabled(true);
  r->put_ConditionAND(false);
  r->put_Continue(false);
  // RuleNo accepts no writes: the put raises no error and the number stays 0.
  PutProp(*r, "RuleNo", TVariant(5));  // ignored
  EXPECT_EQ(r->get_RuleNo(), 0);
  // Flags are stored as 1 and 0, not True and False as item lines use.
  TIniFile32 disk = TIniFile32::FromText(File());
  EXPECT_EQ(disk.ReadString("0", "Enable", ""), "1");
  EXPECT_EQ(disk.ReadString("0", "AND", ""), "0");
  EXPECT_EQ(disk.ReadString("0", "Continue", ""), "0");
  // Any number but 0 is true.
  store.put("Filter.ini", "[Generl]\r\nEnable=7\r\n[0]\r\nEnable=-3\r\nAND=0\r\n");
  f = Open();
  EXPECT_TRUE(f->get_Enabled());
  EXPECT_TRUE(f->get_Item(0)->get_Enabled());
  EXPECT_FALSE(f->get_Item(0)->get_ConditionAND());
}

TEST_F(FilterStore, ItemLinesEscapeAndReadBack) {
  TRef<TRule> r = Open()->Add();
  // The documented example line.
  EXPECT_EQ(r->AddCondition(true, rctSUBJECTHeader, "Contains", "a b|c", "", ""), 0);
  EXPECT_NE(File().find("Condition0=True|7|Contains|a$20b$7Cc||\r\n"), std::string::npos) << File();

  // Each value must survive escaping both ways and a full trip through an action line, in the
  // first and the last field.
  struct Case {
    std::string value, stored;
  } cases[] = {
      {"$24", "$2424"},
      {"a\r\nb", "a$0D$0Ab"},
      {"x=y,z", "x$3Dy$2Cz"},
      {" lead and trail ", "$20lead$20and$20trail$20"},
      {"$0D literally", "$240D$20literally"},
      {"中文|主题", "中文$7C主题"},
  };
  // $ itself becomes $24, so a value that already holds the text $0D is not read back as a
  // carriage return; Chinese bytes pass through unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeRuleField(c.value), c.stored);
    EXPECT_EQ(UnescapeRuleField(c.stored), c.value);
    // Adds the action disabled, with the value as both p1 and p4, so both ends of the line are
    // checked.
    std::int32_t n = r->AddAction(false, ratReplyWithMessage, c.value, "", "", c.value);
    bool enabled = true;
    std::string type, p1, p2, p3, p4;
    r->GetAction(n, enabled, type, p1, p2, p3, p4);
    EXPECT_FALSE(enabled);
    // GetAction hands the type back as text; ratReplyWithMessage is stored as 4.
    EXPECT_EQ(type, "4");
    EXPECT_EQ(p1, c.value);
    EXPECT_EQ(p4, c.value);
  }
  // Codes read back in any letter case.
  EXPECT_EQ(UnescapeRuleField("a$0d$0a$7c$3d$2c$20b"), "a\r\n|=, b");

  // Late bound, as the console and the pages call them: GetCondition gives
  // the type as a number, GetAction as text.
  std::array<TVariant, 7> cond{TVariant(0)};
  // Slot 0 carries the item number in; the other slots come back filled.
  Invoke(*r, "GetCondition", TMemberKind::Method, cond);
  // The enabled flag arrives as the late-bound true, -1.
  EXPECT_EQ(cond[1].AsInt(), -1);
  // Here the type comes back as the number 7, not the text "7" that GetAction gives.
  EXPECT_TRUE(cond[2] == TVariant(7));
  EXPECT_EQ(cond[3].AsString(), "Contains");
  EXPECT_EQ(cond[4].AsString(), "a b|c");
  r->AddAction(true, ratForwardTo, "Leave", "x@y.test", "", "");
  // The action just added is the last, number ActionCount - 1.
  std::array<TVariant, 7> act{TVariant(r->get_ActionCount() - 1)};
  Invoke(*r, "GetAction", TMemberKind::Method, act);
  // ratForwardTo is stored as 3 and returned as the string "3".
  EXPECT_TRUE(act[2] == TVariant("3"));
  EXPECT_EQ(act[4].AsString(), "x@y.test");
  // Optional parameters are written as empty fields: six fields always.
  std::array<TVariant, 2> shortAdd{TVariant(true), TVariant(ratStripAllAttachment)};
  // Only enabled and type are passed; the four missing parameters become empty fields, and the
  // call returns the new item's number.
  TVariant n = Invoke(*r, "AddAction", TMemberKind::Method, shortAdd);
  EXPECT_NE(File().find("Action" + std::to_string(n.AsInt()) + "=True|6||||\r\n"), std::string::npos);
}

TEST_F(FilterStore, DamagedOrMissingItemsReadAsNoType) {
  // Condition0 has a non-numeric type, Condition1 has only the enabled field, Action0 has a word
  // for its type, and Action1 has the valid type 0.
  store.put("Filter.ini",
            "[Generl]\r\nEnable=1\r\n[0]\r\nCondition0=True|x7|Contains|a\r\nCondition1=True\r\n"
            "Action0=True|zero|\r\nAction1=True|0\r\n");
  TRef<TRule> r = Open()->get_Item(0);
  // A bad type reads as -1, yet the fields after it are still split into params.
  EXPECT_EQ(r->ReadCondition(0).type, -1);
  EXPECT_EQ(r->ReadCondition(0).params[0], "Contains");
  EXPECT_EQ(r->ReadCondition(0).params[1], "a");
  EXPECT_EQ(r->ReadCondition(1).type, -1);
  // A number with no key reads as type -1 as well.
  EXPECT_EQ(r->ReadCondition(9).type, -1);  // no such key
  EXPECT_EQ(r->ReadAction(0).type, -1);
  EXPECT_EQ(r->ReadAction(1).type, 0);
  bool enabled = false;
  std::string type, p1, p2, p3, p4;
  r->GetAction(0, enabled, type, p1, p2, p3, p4);
  // GetAction gives the stored type text unparsed, so the damaged value shows as "zero".
  EXPECT_EQ(type, "zero");
  // A missing action comes back disabled with type "-1".
  r->GetAction(9, enabled, type, p1, p2, p3, p4);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(type, "-1");
  // A damaged type is "any other": it neither matches nor deletes.
  EXPECT_EQ(ConditionScript(r->ReadCondition(0)), "Function Condition()\r\nCondition=False\r\n\r\nEnd Function\r\n");
  // The damaged action produces an empty body, so nothing is done to the message.
  EXPECT_EQ(ActionScript(r->ReadAction(0), TOwnerKind::Server), "Function Action()\r\n\r\nEnd Function\r\n");
}

TEST_F(FilterStore, ItemDeleteUpdateAndMoves) {
  TRef<TRule> r = Open()->Add();
  // Three conditions with values a, b and c.
  for (const char* v : {"a", "b", "c"}) r->AddCondition(true, rctSUBJECTHeader, "Contains", v, "", "");
  EXPECT_EQ(r->get_ConditionCount(), 3);
  // Deleting item 1 shifts c down to 1 and removes the highest key, as the check for Condition2
  // shows.
  r->DeleteCondition(1);
  EXPECT_EQ(r->get_ConditionCount(), 2);
  EXPECT_EQ(r->ReadCondition(0).params[1], "a");
  EXPECT_EQ(r->ReadCondition(1).params[1], "c");
  EXPECT_EQ(File().find("Condition2"), std::string::npos);
  // -1 is below the list, so nothing moves.
  r->DeleteCondition(-1);  // never shifts items below 0
  EXPECT_EQ(r->ReadCondition(0).params[1], "a");

  // A freed number is reused by Add.
  r->AddAction(true, ratDeleteIt, "", "", "", "");
  r->AddAction(true, ratForwardTo, "Leave", "x@y", "", "");
  r->DeleteAction(0);
  EXPECT_EQ(r->ReadAction(0).type, ratForwardTo);
  // Numbers follow the count, so after one delete the next Add gets 1.
  EXPECT_EQ(r->AddAction(true, ratStripAllAttachment, "", "", "", ""), 1);

  // Moves: off either end nothing; otherwise the values swap.
  const std::string before = File();
  // With two conditions and two actions, Up at 0 and Down at 1 are both off the ends.
  r->ConditionUp(0);
  r->ConditionDown(1);
  r->ActionUp(0);
  r->ActionDown(1);
  EXPECT_EQ(File(), before);
  // Swaps a and c; the Up at 1 on the next step swaps them back.
  r->ConditionDown(0);
  EXPECT_EQ(r->ReadCondition(0).params[1], "c");
  r->ConditionUp(1);
  EXPECT_EQ(r->ReadCondition(0).params[1], "a");
  // Moves StripAllAttachment above ForwardTo.
  r->ActionUp(1);
  EXPECT_EQ(r->ReadAction(0).type, ratStripAllAttachment);

  // Updating a missing item fails with the library's text.
  EXPECT_EQ(std::string(CatchError([&] { r->UpdateCondition(5, true, 0, "", "", "", ""); }).what()), "没有这个条件");
  EXPECT_EQ(std::string(CatchError([&] { r->UpdateAction(5, true, 0, "", "", "", ""); }).what()), "没有这个动作");
  // An update on an existing item rewrites every field in place, the enabled flag included.
  r->UpdateCondition(1, false, rctMessageSize, "10", "", "", "");
  EXPECT_EQ(r->ReadCondition(1).type, rctMessageSize);
  EXPECT_FALSE(r->ReadCondition(1).enabled);
}

TEST_F(FilterStore, RulesPastTheEndNeverWriteAGappedSection) {
  TRef<TFilter> f = Open();
  f->Add();
  // A number past the end still gives an object, and its reads return the defaults of an empty
  // rule.
  TRef<TRule> far = f->get_Item(5);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->get_Name(), "Rule5");  // reads as an empty rule
  EXPECT_FALSE(far->get_Enabled());
  EXPECT_EQ(far->get_ConditionCount(), 0);
  // Writes to it throw rather than create section 5, which would leave sections 2 to 4 missing.
  EXPECT_EQ(std::string(CatchError([&] { far->put_Enabled(true); }).what()), "没有这个规则");
  EXPECT_EQ(std::string(CatchError([&] { far->AddCondition(true, 0, "", "", "", ""); }).what()), "没有这个规则");
  // A rule object left behind by a delete does not bring its number back.
  TRef<TRule> last = f->Add();
  f->Delete(0);
  CatchError([&] { last->put_Comment("late"); });
  EXPECT_EQ(File(), "[Generl]\r\nEnable=1\r\n\r\n[0]\r\nName=Rule1\r\n");
  EXPECT_EQ(f->get_Count(), 1);
}

TEST_F(FilterStore, FailedWritesKeepFileAndCopy) {
  TRef<TFilter> f = Open();
  f->Add();
  // The file cannot be written (its folder is gone): an error, and the copy
  // stays as the file was.
  fs::remove_all(store.root());
  EXPECT_NE(std::string(CatchError([&] { f->Add(); }).what()).find("无法写入规则文件"), std::string::npos);
  EXPECT_EQ(f->get_Count(), 1);
  // The folder is recreated so the later steps can write.
  fs::create_directories(store.root());

  // A file that cannot be read is never written over.
  const std::string original = "[Generl]\r\nEnable=1\r\n\r\n[0]\r\nName=keep\r\n";
  store.put("Filter.ini", original);
  // An exclusive flock held on another descriptor keeps the filter from reading the file; whether
  // or not Add then fails, the file must keep its bytes.
  int fd = ::open(store.path("Filter.ini").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  TRef<TFilter> locked = Open();
  CatchError([&] { locked->Add(); });
  ::close(fd);
  EXPECT_EQ(File(), original);

  // The class made through the registry has no file: no rules, no changes.
  TRef<TAutoObject> loose = CreateObject("Quorvex.Filter");
  EXPECT_EQ(GetProp(*loose, "Count").AsInt(), 0);
  CatchError([&] { Call(*loose, "Add"); });
  TRef<TAutoObject> rule = CreateObject("Quorvex.Rule");
  EXPECT_EQ(GetProp(*rule, "ConditionCount").AsInt(), 0);
  CatchError([&] { PutProp(*rule, "Name", TVariant("x")); });
  EXPECT_EQ(File(), original);
}

TEST_F(FilterStore, ServerDomainAndUserFiltersOpenTheirOwnFiles) {
  // Creates the domain and user folders with minimal settings before the objects below bind to
  // them.
  store.put("Domains/d.test/Domain.ini", "Enabled=True\r\n");
  store.put("Domains/d.test/Users/bob/User.ini", "CreatedDate=40000\r\n");
  TRef<TServer> server = MakeRef<TServer>();
  // The server's Filter is the rule file at the store root.
  TRef<TAutoObject> sf = GetProp(*server, "Filter").AsObject();
  Call(*sf, "Add");
  EXPECT_TRUE(store.exists("Filter.ini"));

  TRef<TDomain> domain = MakeRef<TDomain>();
  // The name is bound in upper case, yet the file is opened under the lower-case folder d.test.
  domain->BindDomain("D.TEST");
  TRef<TAutoObject> df = GetProp(*domain, "Filter").AsObject();
  EXPECT_EQ(GetProp(*df, "Count").AsInt(), 0);
  // Reading Count alone creates the domain's file with the general section.
  EXPECT_EQ(store.get("Domains/d.test/Filter.ini"), "[Generl]\r\nEnable=1\r\n");

  TRef<TUser> user = MakeRef<TUser>();
  user->BindUser("bob@d.test");
  TRef<TAutoObject> uf = GetProp(*user, "Filter").AsObject();
  Call(*uf, "Add");
  EXPECT_NE(store.get("Domains/d.test/Users/bob/Filter.ini").find("[0]"), std::string::npos);
  // Unbound objects have no directory.
  CatchError([&] { MakeRef<TDomain>()->get_Filter(); });
  CatchError([&] { MakeRef<TUser>()->get_Filter(); });
}

// ---- Script texts ------------------------------------------------------------------------

const std::string kHead = "Function Condition()\r\n";
// Every script ends its body with a blank line and then End Function.
const std::string kTail = "\r\nEnd Function\r\n";
// The branch shared by the types that test a single comparison.
const std::string kThen = " then\r\n  Condition=True\r\nelse\r\n  Condition=False\r\nend if\r\n";

// Operators match in any letter case and quotes inside values are doubled. Size values are in KB:
// 10 gives 10240, 2097152 gives 2147483648, and the non-numeric "ten" gives 1099511627776. Types
// 3, 10, 18, 19 and -1 give a plain false.
TEST(RuleScripts, ConditionTexts) {
  struct Row {
    std::int32_t type;
    std::string p1, p2, p3;
    std::string body;
  } rows[] = {
      {0, "", "", "", "Condition = True\r\n"},
      {1, "Contains", "192.0.2.", "", "if InStr(Msg.SMTP_SenderIP, \"192.0.2.\")>0" + kThen},
      {2, "DoesNotContains", "@x", "", "if InStr(Msg.SMTP_From, \"@x\")<=0" + kThen},
      {4, "isequalto", "M", "", "if Msg.Header(\"X-Mailer\")=\"M\"" + kThen},
      {5, "ISNOTEQUALTO", "a\"b", "", "if Msg.ReplyTo<>\"a\"\"b\"" + kThen},
      {6, "StartsWith", "Bob", "", "if left(Msg.From, 3)=\"Bob\"" + kThen},
      // Lengths count UTF-16 units of the value: two Chinese characters are 2.
      {7, "StartsWith", "中文", "", "if left(Msg.Subject, 2)=\"中文\"" + kThen},
      {7, "EndsWith", "x\"y", "", "if right(Msg.Subject, 3)=\"x\"\"y\"" + kThen},
      {7, "EndsWith", "😀", "", "if right(Msg.Subject, 2)=\"😀\"" + kThen},
      {8, "Contains", "bob@", "", "if InStr(Msg.Recipients, \"bob@\")>0" + kThen},
      {9, "Contains", "c", "", "if InStr(Msg.CC, \"c\")>0" + kThen},
      {11, "Contains", "word", "", "if InStr(Msg.Text, \"word\")>0" + kThen},
      {7, "Resembles", "x", "", "if False" + kThen},
      {12, "", "", "", "if Msg.Importance>3" + kThen},
      {13, "10", "", "", "if Msg.Size>10240" + kThen},
      // Sizes of 2 GB and more stay positive (64-bit arithmetic).
      {13, "2097152", "", "", "if Msg.Size>2147483648" + kThen},
      {13, "2147483647", "", "", "if Msg.Size>2199023254528" + kThen},
      {13, "ten", "", "", "if Msg.Size>1099511627776" + kThen},
      {14, "", "", "",
       "dim imAttachments\r\nset imAttachments = Msg.Attachments\r\nif imAttachments.count>0 then\r\n"
       "  Condition=True\r\nelse\r\n  Condition=False\r\nend if\r\nset imAttachments=nothing\r\n"},
      {15, "EndsWith", ".exe", "",
       "dim ConditionRR, i, imAttachments, imAttachment\r\nset imAttachments = Msg.Attachments\r\n"
       "ConditionRR=False\r\nfor i=0 to imAttachments.count-1\r\n  set imAttachment = imAttachments.Item(i)\r\n"
       "if right(imAttachment.Name, 4)=\".exe\"" +
           kThen +
           "  if Condition then\r\n    ConditionRR=True\r\n  end if\r\n  set imAttachment = nothing\r\nnext\r\n"
           "Condition = ConditionRR\r\nset imAttachments=nothing\r\n"},
      {16, "im\"age", "", "",
       "dim ConditionRR, i, imAttachments, imAttachment\r\nset imAttachments = Msg.Attachments\r\n"
       "Condition=False\r\nfor i=0 to imAttachments.count-1\r\n  set imAttachment = imAttachments.Item(i)\r\n"
       "  if imAttachment.ContentType=\"im\"\"age\" then\r\n    Condition=True\r\n  end if\r\n"
       "  set imAttachment = nothing\r\nnext\r\nset imAttachments=nothing\r\n"},
      {17, "Contains", "X-\"Spam", "yes", "if InStr(Msg.Header(\"X-\"\"Spam\"), \"yes\")>0" + kThen},
      {3, "Contains", "x", "", "Condition=False\r\n"},
      {10, "Contains", "x", "", "Condition=False\r\n"},
      {18, "", "", "", "Condition=False\r\n"},
      {19, "", "", "", "Condition=False\r\n"},
      {-1, "", "", "", "Condition=False\r\n"},
      // Line breaks in a value are joined in, never written into the literal.
      {7, "Contains", "a\r\nb", "", "if InStr(Msg.Subject, \"a\" & Chr(13) & Chr(10) & _\r\n\"b\")>0" + kThen},
      {7, "StartsWith", "a\nb\r", "", "if left(Msg.Subject, 4)=\"a\" & Chr(10) & \"b\" & Chr(13) & \"\"" + kThen},
  };
  // The fifth argument never reaches the script, so "unused" shows up in no expected body.
  for (const Row& r : rows)
    EXPECT_EQ(ConditionScript(r.type, r.p1, r.p2, r.p3, "unused"), kHead + r.body + kTail)
        << r.type << " " << r.p1 << " " << r.p2;
}

// The owner decides what an action writes: SaveToPath appears only for Server and Domain,
// SaveToBox only for User, and other owners get an empty body.
TEST(RuleScripts, ActionTexts) {
  const std::string head = "Function Action()\r\n";
  struct Row {
    std::int32_t type;
    TOwnerKind owner;
    std::string p1, p2;
    std::string body;
  } rows[] = {
      {0, TOwnerKind::User, "", "", "Msg.Deleted=True\r\n"},
      {1, TOwnerKind::Server, "/srv/ar\"ch", "", "Msg.SaveToPath(\"/srv/ar\"\"ch\")\r\nMsg.Deleted=True\r\n"},
      {1, TOwnerKind::Domain, "/srv", "", "Msg.SaveToPath(\"/srv\")\r\nMsg.Deleted=True\r\n"},
      {1, TOwnerKind::User, "/srv", "", ""},
      {2, TOwnerKind::Server, "/srv", "", "Msg.SaveToPath(\"/srv\")\r\n"},
      {2, TOwnerKind::User, "/srv", "", ""},
      {3, TOwnerKind::User, "Delete", "a@b.test",
       "Msg.ForwardMessage(\"a@b.test\")\r\nif \"Delete\"=\"Delete\" then\r\n  Msg.Deleted=True\r\nend if\r\n"},
      {3, TOwnerKind::Server, "Leave", "a@b.test",
       "Msg.ForwardMessage(\"a@b.test\")\r\nif \"Delete\"=\"Leave\" then\r\n  Msg.Deleted=True\r\nend if\r\n"},
      {4, TOwnerKind::User, "Thanks,\r\n\"Bob\"", "",
       "Msg.ReplyMessage(\"Thanks,\" & Chr(13) & Chr(10) & _\r\n\"\"\"Bob\"\"\")\r\n"},
      // A bare LF (as a web form may send) still gives a literal that compiles.
      {4, TOwnerKind::User, "a\nb", "", "Msg.ReplyMessage(\"a\" & Chr(10) & \"b\")\r\n"},
      {6, TOwnerKind::Domain, "", "", "Msg.StripAllAttachment\r\n"},
      {7, TOwnerKind::Server, "[SPAM] ", "", "Msg.Subject= \"[SPAM] \" & Msg.Subject\r\n"},
      {8, TOwnerKind::Server, "x", "", ""},
      {9, TOwnerKind::Server, "x", "", ""},
      {10, TOwnerKind::User, "X-Tag", "", "Msg.DeleteHeader(\"X-Tag\")\r\n"},
      {11, TOwnerKind::User, "", "", "\r\n"},
      {12, TOwnerKind::User, "trash", "", "Msg.SaveToBox(\"trash\")\r\nMsg.Deleted=True\r\n"},
      {12, TOwnerKind::Server, "trash", "", ""},
      {12, TOwnerKind::Domain, "trash", "", ""},
      {13, TOwnerKind::User, "sent", "", "Msg.SaveToBox(\"sent\")\r\n"},
      {13, TOwnerKind::Server, "sent", "", ""},
      {14, TOwnerKind::Server, "", "", ""},
      {99, TOwnerKind::Server, "", "", ""},
      {-1, TOwnerKind::Server, "", "", ""},
  };
  // The third and fourth parameters stay empty; none of these rows reads them.
  for (const Row& r : rows)
    EXPECT_EQ(ActionScript(r.type, r.owner, r.p1, r.p2, "", ""), head + r.body + kTail)
        << r.type << " " << static_cast<int>(r.owner);
  // The script action is the account's own text, unchanged.
  const std::string own = "Function Action()\r\n  Subject = \"x\"\r\nEnd Function";
  // ratRunCMD returns p1 as given, with no head or tail added around it.
  EXPECT_EQ(ActionScript(ratRunCMD, TOwnerKind::User, own, "", "", ""), own);
}

}  // namespace
}  // namespace qv
