// Rules at work: mail received over SMTP (the real receiver and delivery
// engine) passing the server, domain and account filters, the filter log, the
// account sandbox, the scripts' limits, and the loop bounds of replies and
// forwards.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "automation/Automation.h"
#include "core/ucServer.h"
#include "filters/uFilterProcess.h"
#include "filters/uRuleScript.h"
#include "filters/ucFilter.h"
#include "filters/ucRule.h"
#include "messages/ucMessage.h"
#include "service/uNetwork.h"
#include "service/usSMTPServer.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "store/uStore.h"
#include "store/ucLog.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kServerIP[] = "127.0.0.25";
constexpr char kClientIP[] = "127.0.0.26";

struct TRuleDef {
  bool enabled = true;
  bool all = true;  // AND
  bool cont = true;
  std::vector<std::array<std::string, 4>> conditions;  // type, p1, p2, p3
  std::vector<std::array<std::string, 3>> actions;     // type, p1, p2
};

class RulesTest : public test::StoreTest {
 protected:
  void SetUp() override {
    store.put("Quorvex.ini", "SmtpServerBindAddress=" + std::string(kServerIP) +
                                 "\r\nSmtpServerPort=0\r\nDefaultDomain=local.test\r\nSMTPServiceTimeout=20\r\n");
    store.put("Domains/local.test/Domain.ini", "Enabled=True\r\nAllowSMTPSendMail=True\r\nAcceptunknownMail=False\r\n");
    for (const char* u : {"bob", "ann"}) {
      store.put(std::string("Domains/local.test/Users/") + u + "/User.ini",
                "MailNumQuota=-1\r\nSpaceQuota=-1\r\nPassword=" + PasswordDigest("pw") + "\r\n");
      fs::create_directories(store.path(std::string("Domains/local.test/Users/") + u + "/Mail/Trash"));
    }
  }
  void TearDown() override { smtp.reset(); }

  // The filters of the three levels.
  std::string ServerRules() const { return store.path("Filter.ini"); }
  std::string DomainRules() const { return store.path("Domains/local.test/Filter.ini"); }
  std::string UserRules(const std::string& user) const {
    return store.path("Domains/local.test/Users/" + user + "/Filter.ini");
  }

  static void Add(const std::string& file, const TRuleDef& def) {
    TRef<TFilter> f = MakeRef<TFilter>(file);
    TRef<TRule> r = f->Add();
    r->put_Enabled(def.enabled);
    r->put_ConditionAND(def.all);
    r->put_Continue(def.cont);
    for (const auto& c : def.conditions) r->AddCondition(true, std::stoi(c[0]), c[1], c[2], c[3], "");
    for (const auto& a : def.actions) r->AddAction(true, std::stoi(a[0]), a[1], a[2], "", "");
  }
  static TRuleDef All(std::vector<std::array<std::string, 3>> actions) {
    TRuleDef s;
    s.conditions = {{"0", "", "", ""}};
    s.actions = std::move(actions);
    return s;
  }

  void Start() {
    service::TSmtpOptions options;
    options.deliver = &service::DeliverToServer;
    smtp = std::make_unique<service::TSmtpServer>(std::move(options));
    smtp->SetActive(true);
    ASSERT_TRUE(smtp->Active());
  }

  // Sends one message over SMTP; returns the reply to the end of DATA.
  std::string Send(const std::string& rcpt, const std::string& headersAndBody,
                   const std::string& from = "sender@far.example") {
    if (!smtp) Start();
    auto s = net::Connect(kServerIP, smtp->BoundPort(), 3000, kClientIP);
    if (!s) return "<no connection>";
    s->SetTimeout(60000);
    auto reply = [&] {
      std::string all, line;
      do {
        if (s->ReadLine(line, 1 << 20) != net::IoStatus::Ok) return all + "<closed>";
        all += line;
      } while (line.size() >= 4 && line[3] == '-');
      return all;
    };
    reply();
    for (const std::string& cmd : {std::string("HELO client.test"), "MAIL FROM:<" + from + ">", "RCPT TO:<" + rcpt + ">",
                                   std::string("DATA")}) {
      s->WriteLine(cmd);
      std::string r = reply();
      if (r.empty() || (r[0] != '2' && r[0] != '3')) return cmd + " -> " + r;
    }
    s->Write(headersAndBody + "\r\n.\r\n");
    std::string r = reply();
    s->WriteLine("QUIT");
    reply();
    return r;
  }

  std::vector<std::string> Folder(const std::string& user, const std::string& folder = "Inbox") const {
    std::vector<std::string> out;
    const std::string dir = store.path("Domains/local.test/Users/" + user + "/Mail/" + folder);
    for (const auto& name : store::ListFiles(dir)) out.push_back(store::ReadFile(dir + "/" + name));
    return out;
  }
  std::string FilterLog() const {
    const std::string f = TinternalLog().CurrentFile();
    const std::string date = f.substr(f.rfind('/') + 1);
    return GbkToUtf8(store.get("log/Filter-" + date));
  }

  std::unique_ptr<service::TSmtpServer> smtp;
};

const std::string kPlain = "From: Sender <sender@far.example>\r\nTo: bob@local.test\r\nSubject: hello\r\n\r\nbody\r\n";

std::string WithSubject(const std::string& subject) {
  return "From: Sender <sender@far.example>\r\nTo: bob@local.test\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

// ---- Conditions --------------------------------------------------------------------

TEST_F(RulesTest, ChineseStartsWithMovesToTheAccountsTrash) {
  TRuleDef def;
  def.conditions = {{"7", "StartsWith", "中文", ""}};
  def.actions = {{"12", "trash", ""}};
  Add(UserRules("bob"), def);
  EXPECT_EQ(Send("bob@local.test", WithSubject("中文测试")).substr(0, 3), "250");
  EXPECT_EQ(Send("bob@local.test", WithSubject("测试中文")).substr(0, 3), "250");
  auto trash = Folder("bob", "Trash");
  auto inbox = Folder("bob");
  ASSERT_EQ(trash.size(), 1u);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(trash[0].find("Subject: 中文测试"), std::string::npos);
  EXPECT_NE(inbox[0].find("Subject: 测试中文"), std::string::npos);
}

TEST_F(RulesTest, SizeConditionsComputeInSixtyFourBits) {
  // 2 GB and more never wraps to a negative limit that every message passes.
  TRuleDef big;
  big.conditions = {{"13", "2097152", "", ""}};
  big.actions = {{"0", "", ""}};
  Add(ServerRules(), big);
  TRuleDef tag;
  tag.conditions = {{"13", "1", "", ""}};
  tag.actions = {{"7", "[big] ", ""}};
  Add(ServerRules(), tag);
  EXPECT_EQ(Send("bob@local.test", WithSubject("small")).substr(0, 3), "250");
  EXPECT_EQ(Send("bob@local.test", WithSubject("large") + std::string(3000, 'x') + "\r\n").substr(0, 3), "250");
  auto inbox = Folder("bob");
  ASSERT_EQ(inbox.size(), 2u);
  int tagged = 0;
  for (const auto& m : inbox) tagged += m.find("Subject: [big] large") != std::string::npos;
  EXPECT_EQ(tagged, 1);
}

// Each condition type against one message, through the engine: the rule tags
// the subject when its condition holds.
TEST_F(RulesTest, ConditionTypesAgainstOneMessage) {
  struct Row {
    std::array<std::string, 4> cond;
    bool match;
  } rows[] = {
      {{"0", "", "", ""}, true},
      {{"1", "StartsWith", "192.0.2.", ""}, true},
      {{"1", "Contains", "10.", ""}, false},
      {{"2", "EndsWith", "@far.example", ""}, true},
      {{"2", "Contains", "FAR", ""}, false},  // case-sensitive
      {{"4", "IsEqualTo", "Mailer 1.0", ""}, true},
      {{"5", "Contains", "reply@", ""}, true},
      {{"6", "DoesNotContains", "nobody", ""}, true},
      {{"7", "IsNotEqualTo", "Quote \"x\"", ""}, false},
      {{"7", "IsEqualTo", "Quote \"x\"", ""}, true},
      {{"8", "Contains", "bob@local.test", ""}, true},
      {{"9", "Contains", "carl@", ""}, true},
      {{"11", "Contains", "needle", ""}, true},
      {{"12", "", "", ""}, true},  // X-Priority 5
      {{"13", "1", "", ""}, false},
      {{"13", "ten", "", ""}, false},
      {{"14", "", "", ""}, true},
      {{"15", "EndsWith", ".exe", ""}, true},
      {{"15", "EndsWith", ".zip", ""}, false},
      {{"16", "application", "", ""}, true},
      {{"16", "image", "", ""}, false},
      {{"16", "application/octet-stream", "", ""}, true},  // a whole type, as the console offers
      {{"16", "Application/Octet-Stream", "", ""}, true},
      {{"16", "application/zip", "", ""}, false},
      {{"17", "Contains", "X-Spam", "yes"}, true},
      {{"17", "Contains", "X-Spam", "no"}, false},
      {{"3", "", "", ""}, false},
      {{"10", "", "", ""}, false},
      {{"18", "", "", ""}, false},
  };
  const std::string source =
      "From: Sender <sender@far.example>\r\nTo: bob@local.test\r\nCc: carl@local.test\r\n"
      "Reply-To: reply@far.example\r\nSubject: Quote \"x\"\r\nX-Mailer: Mailer 1.0\r\nX-Priority: 5\r\n"
      "X-Spam: yes\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nthe needle\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"run.exe\"\r\n\r\nMZ\r\n--b--\r\n";
  for (const Row& row : rows) {
    fs::remove(ServerRules());
    TRuleDef def;
    def.conditions = {row.cond};
    def.actions = {{"7", "[hit] ", ""}};
    Add(ServerRules(), def);
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source(source);
    m->put_SMTP_From("sender@far.example");
    m->put_SMTP_SenderIP("192.0.2.7");
    RunFilter(TFilterLevel::Server, ServerRules(), *m);
    EXPECT_EQ(m->get_Subject().rfind("[hit] ", 0) == 0, row.match) << row.cond[0] << " " << row.cond[1] << " "
                                                                    << row.cond[2] << " " << row.cond[3];
  }
  EXPECT_EQ(FilterLog(), "");  // every generated script ran without an error
}

TEST_F(RulesTest, AndOrAndRulesWithoutConditions) {
  auto run = [&](bool all, std::vector<std::array<std::string, 4>> conds) {
    fs::remove(ServerRules());
    TRuleDef def;
    def.all = all;
    def.conditions = std::move(conds);
    def.actions = {{"7", "[hit] ", ""}};
    Add(ServerRules(), def);
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source(kPlain);
    RunFilter(TFilterLevel::Server, ServerRules(), *m);
    return m->get_Subject() == "[hit] hello";
  };
  const std::array<std::string, 4> yes{"0", "", "", ""}, no{"18", "", "", ""};
  EXPECT_FALSE(run(true, {yes, no}));
  EXPECT_TRUE(run(true, {yes, yes}));
  EXPECT_TRUE(run(false, {no, yes}));
  EXPECT_TRUE(run(false, {yes, no}));
  EXPECT_FALSE(run(false, {no, no}));
  EXPECT_FALSE(run(true, {}));  // a rule without conditions never matches
}

// ---- Actions and owner kinds ------------------------------------------------------------

TEST_F(RulesTest, ForwardKeepsOrDeletesTheOriginal) {
  Add(UserRules("bob"), All({{"3", "Leave", "ann@local.test"}}));
  EXPECT_EQ(Send("bob@local.test", WithSubject("keep")).substr(0, 3), "250");
  EXPECT_EQ(Folder("bob").size(), 1u);
  ASSERT_EQ(Folder("ann").size(), 1u);
  EXPECT_NE(Folder("ann")[0].find("Subject: keep"), std::string::npos);

  fs::remove(UserRules("bob"));
  Add(UserRules("bob"), All({{"3", "Delete", "ann@local.test"}}));
  Send("bob@local.test", WithSubject("moved"));
  EXPECT_EQ(Folder("bob").size(), 1u);  // only the first one
  EXPECT_EQ(Folder("ann").size(), 2u);
}

TEST_F(RulesTest, FolderActionsFollowTheOwnerKind) {
  const std::string archive = store.path("archive");
  fs::create_directories(archive);
  // Server level: a mailbox folder action does nothing.
  Add(ServerRules(), All({{"12", "trash", ""}}));
  // Account level: a path action does nothing.
  Add(UserRules("bob"), All({{"1", archive, ""}}));
  Send("bob@local.test", WithSubject("one"));
  EXPECT_TRUE(store::ListFiles(archive).empty());
  EXPECT_EQ(Folder("bob").size(), 1u);
  EXPECT_TRUE(Folder("bob", "Trash").empty());

  // Domain level: the path action files the message and ends delivery.
  Add(DomainRules(), All({{"1", archive, ""}}));
  Send("bob@local.test", WithSubject("two"));
  auto archived = store::ListFiles(archive);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_NE(store::ReadFile(archive + "/" + archived[0]).find("Subject: two"), std::string::npos);
  EXPECT_EQ(Folder("bob").size(), 1u);
}

TEST_F(RulesTest, ContinueEnableAndTheFiltersSwitch) {
  TRuleDef stop;  // does not match, yet ends the run
  stop.cont = false;
  stop.conditions = {{"18", "", "", ""}};
  stop.actions = {{"0", "", ""}};
  Add(ServerRules(), stop);
  Add(ServerRules(), All({{"0", "", ""}}));
  Send("bob@local.test", WithSubject("a"));
  EXPECT_EQ(Folder("bob").size(), 1u);

  // The stopping rule switched off: the delete rule runs.
  MakeRef<TFilter>(ServerRules())->get_Item(0)->put_Enabled(false);
  Send("bob@local.test", WithSubject("b"));
  EXPECT_EQ(Folder("bob").size(), 1u);

  // The whole filter off: nothing runs.
  MakeRef<TFilter>(ServerRules())->put_Enabled(false);
  Send("bob@local.test", WithSubject("c"));
  EXPECT_EQ(Folder("bob").size(), 2u);

  // A rule made by Add is off until enabled.
  TRef<TRule> off = MakeRef<TFilter>(UserRules("ann"))->Add();
  off->AddCondition(true, rctAllMessage, "", "", "", "");
  off->AddAction(true, ratDeleteIt, "", "", "", "");
  Send("ann@local.test", WithSubject("d"));
  EXPECT_EQ(Folder("ann").size(), 1u);
}

// Filter.ini read behind the store's back: every change of the file at any
// level, made in place with the same size a moment after the last message
// or long after it, reaches the next message.
TEST_F(RulesTest, EveryChangeOfARuleFileReachesTheNextMessage) {
  const std::vector<std::pair<const char*, std::string>> levels = {
      {"server", ServerRules()}, {"domain", DomainRules()}, {"account", UserRules("bob")}};
  std::size_t kept = 0;
  for (const auto& [level, file] : levels) {
    SCOPED_TRACE(level);
    Add(file, All({{"0", "", ""}}));  // deletes every message
    auto setEnable = [&, f = file](char from, char to) {
      const std::string rel = f.substr(store.root().size() + 1);
      std::string text = store.get(rel);
      const std::string key = std::string("Enable=") + from;
      const auto at = text.find(key);
      ASSERT_NE(at, std::string::npos) << text;
      text[at + key.size() - 1] = to;
      store.put(rel, text);  // in place: same inode, same size
    };
    for (int round = 0; round < 2; ++round) {
      // Round 0 changes the file right after the last read, round 1 after the
      // text had settled (and was kept).
      auto pause = [&] { if (round == 1) std::this_thread::sleep_for(80ms); };
      pause();
      Send("bob@local.test", WithSubject(std::string(level) + " on"));
      EXPECT_EQ(Folder("bob").size(), kept);
      setEnable('1', '0');
      Send("bob@local.test", WithSubject(std::string(level) + " off"));
      EXPECT_EQ(Folder("bob").size(), ++kept);
      pause();
      Send("bob@local.test", WithSubject(std::string(level) + " still off"));
      EXPECT_EQ(Folder("bob").size(), ++kept);
      setEnable('0', '1');
    }
    fs::remove(file);
  }
}

// ---- Failures and the filter log ----------------------------------------------------------

TEST_F(RulesTest, MissingActionFunctionIsLoggedAndSkipsTheRest) {
  Add(UserRules("bob"), All({{"5", "Sub Other()\r\nEnd Sub\r\n", ""}, {"0", "", ""}}));
  EXPECT_EQ(Send("bob@local.test", kPlain).substr(0, 3), "250");
  EXPECT_EQ(Folder("bob").size(), 1u);  // the delete after it never ran
  const std::string log = FilterLog();
  EXPECT_NE(log.find(" Rule Processing rule except! Exception message: Requested function : Action isn't defined\r\n"),
            std::string::npos)
      << log;
}

TEST_F(RulesTest, ScriptErrorWritesTheSixLineBlock) {
  Add(UserRules("bob"), All({{"5", "Function Action()\r\n  x = 1 / 0\r\nEnd Function\r\n", ""}, {"0", "", ""}}));
  EXPECT_EQ(Send("bob@local.test", kPlain).substr(0, 3), "250");
  EXPECT_EQ(Folder("bob").size(), 1u);
  // Six lines of time, tag and text (the failure's message holds line
  // breaks of its own).
  const std::string log = std::regex_replace(FilterLog(), std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"), "$1|");
  EXPECT_EQ(log,
            "| Rule Error\r\n"
            "| Rule 处理规则时出现异常!!!!!!!! -> Script Error\r\n"
            "Division by zero\r\n"
            "At line 2\r\n"
            "  x = 1 / 0\r\n"
            "| Rule Error\r\n"
            "|   Position: Line:2  Col:3\r\n"
            "|   Description: Division by zero\r\n"
            "|   ErrorCode: -2146828277\r\n");
}

TEST_F(RulesTest, AccountScriptsRunInTheSandbox) {
  const std::string outside = store.path("outside");
  fs::create_directories(outside);
  struct Case {
    std::string script, refusal;
  } cases[] = {
      {"Msg.SaveToPath(\"" + outside + "\")", "用户过滤器不能把邮件保存到目录"},
      {"SaveToBox(\"../../ann/Mail/Inbox\")", "邮件夹名称 [../../ann/Mail/Inbox] 无效"},
      {"Msg.Owner = \"ann@local.test\"", "用户过滤器不能改变邮件的所有者"},
      {"Msg.Attachments.Item(0).SaveToFile(\"" + outside + "/x\")", "用户过滤器不能把附件保存到文件"},
      {"Dim a : For Each a In Msg.Attachments : a.SaveToFile(\"" + outside + "/y\") : Next",
       "用户过滤器不能把附件保存到文件"},
      {"Set s = CreateObject(\"Quorvex.Server\")", "ActiveX component can't create object"},
  };
  const std::string withAttachment =
      "From: s@far.example\r\nTo: bob@local.test\r\nSubject: a\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nt\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f.bin\"\r\n\r\n"
      "data\r\n--b--\r\n";
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    fs::remove(UserRules("bob"));
    Add(UserRules("bob"), All({{"5", "Function Action()\r\n" + c.script + "\r\nEnd Function\r\n", ""}}));
    const std::string before = FilterLog();
    EXPECT_EQ(Send("bob@local.test", withAttachment).substr(0, 3), "250") << c.script;
    EXPECT_EQ(Folder("bob").size(), ++delivered) << c.script;
    const std::string added = FilterLog().substr(before.size());
    EXPECT_NE(added.find("   Description: " + c.refusal), std::string::npos) << c.script << "\n" << added;
  }
  EXPECT_TRUE(store::ListFiles(outside).empty());
  EXPECT_TRUE(Folder("ann").empty());
  // The same script at domain level may file into a directory (the
  // administrator's rules), and only the server's may create objects.
  Add(DomainRules(), All({{"5", "Function Action()\r\nMsg.SaveToPath(\"" + outside + "\")\r\nEnd Function\r\n", ""}}));
  Send("bob@local.test", kPlain);
  EXPECT_EQ(store::ListFiles(outside).size(), 1u);
}

TEST_F(RulesTest, EndlessScriptsStopAtTheLimitAndDeliveryGoesOn) {
  Add(UserRules("bob"), All({{"5", "Function Action()\r\nDo\r\n  n = n + 1\r\nLoop\r\nEnd Function\r\n", ""}}));
  Add(UserRules("ann"),
      All({{"5", "Function Action()\r\ns = \"x\"\r\nDo\r\n  s = s & s\r\nLoop\r\nEnd Function\r\n", ""}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("bob@local.test", kPlain).substr(0, 3), "250");
  EXPECT_EQ(Send("ann@local.test", kPlain).substr(0, 3), "250");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(Folder("bob").size(), 1u);
  EXPECT_EQ(Folder("ann").size(), 1u);
  const std::string log = FilterLog();
  EXPECT_NE(log.find("   Description: Script stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("   Description: Out of string space"), std::string::npos) << log;
}

// ---- Lock, recursion and loops -------------------------------------------------------------

TEST_F(RulesTest, ServerScriptsMayDeliverAgainUnderTheRecursiveLock) {
  // A server script that delivers a copy with filters on: the nested run on
  // the same thread takes the lock again instead of waiting for itself.
  Add(ServerRules(),
      All({{"5",
            "Function Action()\r\n"
            "  If InStr(Subject, \"copy\") = 0 Then\r\n"
            "    Set s = CreateObject(\"Quorvex.Server\")\r\n"
            "    s.GetInfo\r\n"
            "    Set m = CreateObject(\"Quorvex.Message\")\r\n"
            "    m.Source = \"Subject: copy\" & vbCrLf & vbCrLf & \"x\" & vbCrLf\r\n"
            "    s.DeliverMail \"ann@local.test\", m, False, 0, e, t\r\n"
            "  End If\r\n"
            "End Function\r\n",
            ""},
           {"7", "[seen] ", ""}}));
  EXPECT_EQ(Send("bob@local.test", kPlain).substr(0, 3), "250");
  ASSERT_EQ(Folder("ann").size(), 1u);
  EXPECT_NE(Folder("ann")[0].find("Subject: [seen] copy"), std::string::npos);
  EXPECT_NE(Folder("bob")[0].find("Subject: [seen] hello"), std::string::npos);
}

// The deepest work a connection thread does, on its own stack
// (net::kConnectionStackBytes): a message of deeply nested parts whose
// delivery runs a server rule that delivers a copy again from inside a
// recursion, nesting deliveries to the hop limit (each one parsing the
// message and running the rule), and then recurses until the script engine
// stops it. It must finish (an overflow kills the process); the stack it used
// is printed.
TEST_F(RulesTest, TheDeepestRuleWorkFitsTheConnectionStack) {
  Add(ServerRules(), All({{"5",
                           "Function Deep(n)\r\n  Deep = Deep(n + 1) + 1\r\nEnd Function\r\n"
                           "Function Down(n, depth)\r\n"
                           "  If n > 0 Then\r\n    Down = Down(n - 1, depth)\r\n"
                           "  ElseIf depth < 10 Then\r\n"
                           "    Set s = CreateObject(\"Quorvex.Server\")\r\n    s.GetInfo\r\n"
                           "    Set m = CreateObject(\"Quorvex.Message\")\r\n"
                           "    m.Source = \"Subject: nest \" & (depth + 1) & vbCrLf & Mid(Source, InStr(Source, \"MIME-Version\"))\r\n"
                           "    s.DeliverMail \"ann@local.test\", m, False, depth + 1, e, t\r\n"
                           "  End If\r\nEnd Function\r\n"
                           "Function Action()\r\n"
                           "  p = InStr(Subject, \"nest \")\r\n"
                           "  If p > 0 Then\r\n    c = Attachments.Count\r\n    Down 20, CInt(Mid(Subject, p + 5))\r\n"
                           "    Deep 0\r\n  End If\r\nEnd Function\r\n",
                           ""}}));
  std::string body = "From: Sender <sender@far.example>\r\nTo: bob@local.test\r\nSubject: nest 0\r\n"
                     "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  constexpr int kLevels = 400;
  for (int i = 0; i < kLevels; ++i)
    body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) +
            "\"\r\n\r\n";
  body += "--b" + std::to_string(kLevels) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  for (int i = kLevels; i >= 0; --i) body += "--b" + std::to_string(i) + "--\r\n";

  std::atomic<std::size_t> used{0};
  service::TSmtpOptions options;
  options.deliver = [&used](TServer& server, const service::TAcceptedMessage& m) {
    service::TDeliveryResult r = service::DeliverToServer(server, m);
    // On the connection thread: the pages of its stack that the delivery touched.
    pthread_attr_t attr;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v(size / page);
    std::size_t resident = 0;
    if (low && mincore(low, size, v.data()) == 0)
      for (unsigned char c : v) resident += c & 1;
    used = resident * page;
    return r;
  };
  smtp = std::make_unique<service::TSmtpServer>(std::move(options));
  smtp->SetActive(true);
  ASSERT_TRUE(smtp->Active());
  EXPECT_EQ(Send("bob@local.test", body).substr(0, 3), "250");
  EXPECT_EQ(Folder("bob").size(), 1u);
  EXPECT_EQ(Folder("ann").size(), 10u);  // nested to the hop limit
  EXPECT_NE(FilterLog().find("Out of stack space"), std::string::npos);
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t stack = net::kConnectionStackBytes * 8;
#else
  const std::size_t stack = net::kConnectionStackBytes;
#endif
  std::printf("connection stack used by the deepest delivery: %zu KB of %zu KB\n", used.load() / 1024, stack / 1024);
  EXPECT_GT(used.load(), 0u);
  EXPECT_LT(used.load(), stack * 3 / 4);
}

// A server script that delivers again without counting the hop nests
// deliveries with no end: each nested engine has less stack left, and once
// too little is left it refuses to run ("Out of stack space") instead of
// overflowing the connection thread, so the nesting ends.
TEST_F(RulesTest, EndlesslyNestedDeliveriesEndWhenTheStackRunsLow) {
  Add(ServerRules(), All({{"5",
                           "Function Action()\r\n"
                           "  Set s = CreateObject(\"Quorvex.Server\")\r\n  s.GetInfo\r\n"
                           "  Set m = CreateObject(\"Quorvex.Message\")\r\n"
                           "  m.Source = \"Subject: again\" & vbCrLf & vbCrLf & \"x\" & vbCrLf\r\n"
                           "  s.DeliverMail \"ann@local.test\", m, False, 0, e, t\r\n"
                           "End Function\r\n",
                           ""}}));
  EXPECT_EQ(Send("bob@local.test", kPlain).substr(0, 3), "250");
  EXPECT_EQ(Folder("bob").size(), 1u);
  EXPECT_GE(Folder("ann").size(), 2u);
  EXPECT_NE(FilterLog().find("Out of stack space"), std::string::npos);
}

TEST_F(RulesTest, RuleRunsTakeTurns) {
  // Two deliveries at once, each with a slow rule: the second waits for the
  // first, so together they take about twice as long as one.
  Add(ServerRules(), All({{"5", "Function Action()\r\nt = Timer\r\nDo While Timer - t < 0.4\r\nLoop\r\nEnd Function\r\n", ""}}));
  auto deliver = [] {
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source(kPlain);
    RunFilter(TFilterLevel::Server, store::Path({"Filter.ini"}), *m);
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread a(deliver), b(deliver);
  a.join();
  b.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
}

TEST_F(RulesTest, RepliesAndForwardsCountAsPassedOn) {
  // bob's rule forwards everything to ann and replies; ann's forwards
  // everything back and she answers automatically.
  Add(UserRules("bob"), All({{"3", "Leave", "ann@local.test"}, {"4", "Thanks\nbob", ""}}));
  Add(UserRules("ann"), All({{"3", "Leave", "bob@local.test"}}));
  store.put("Domains/local.test/Users/ann/User.ini",
            "MailNumQuota=-1\r\nSpaceQuota=-1\r\nAllowAutoReply=True\r\n");
  store.put("Domains/local.test/Users/ann/ReplyMessage.ini", "away");
  EXPECT_EQ(Send("bob@local.test", "From: ann@local.test\r\nTo: bob@local.test\r\nSubject: ping\r\n\r\nx\r\n").substr(0, 3),
            "250");
  // bob: the original. ann: the forward and the rule's reply (both passed on
  // once, so her auto-reply answers neither and her rules do not run).
  EXPECT_EQ(Folder("bob").size(), 1u);
  auto ann = Folder("ann");
  ASSERT_EQ(ann.size(), 2u);
  int replies = 0;
  for (const auto& m : ann) replies += m.find("Subject: Re: ping") != std::string::npos;
  EXPECT_EQ(replies, 1);

  // A message already passed on ten times is not forwarded an eleventh.
  TRef<TServer> server = MakeRef<TServer>();
  server->GetInfo();
  TRef<TMessage> m = MakeRef<TMessage>();
  m->put_Source(WithSubject("old"));
  std::int32_t errNo = 0;
  std::string errMsg;
  server->DeliverMail("bob@local.test", m, false, 10, errNo, errMsg);
  EXPECT_EQ(Folder("bob").size(), 2u);
  EXPECT_EQ(Folder("ann").size(), 2u);
}

}  // namespace
}  // namespace qv
