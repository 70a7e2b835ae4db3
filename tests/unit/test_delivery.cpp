// The delivery engine end to end over a fixture store: local, remote and
// archive recipients, notices, aliases, catch-all, auto-reply and forward,
// quotas, the virus scanner, hostile names and write failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "automation/Automation.h"
#include "directory/ucUser.h"
#include "messages/ucMessage.h"
#include "store/uCommon.h"
#include "store/uEncoding.h"
#include "store/uMailbox.h"
#include "store/uStore.h"
#include "core/ucServer.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct TResult {
  bool ret;
  std::int32_t errNo;
  std::string errMsg;
};

const char* const kUnlimited = "MailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\n";

class DeliveryTest : public test::StoreTest {
 protected:
  void SetUp() override {
    Domain("local.test", true);
    Account("local.test", "bob");
    Account("local.test", "ann");
  }

  void Domain(const std::string& name, bool enabled, const std::string& extra = "") {
    store.put("Domains/" + name + "/Domain.ini",
              std::string("Enabled=") + (enabled ? "True" : "False") + "\r\n" + extra);
    fs::create_directories(store.path("Domains/" + name + "/Users"));
    fs::create_directories(store.path("Domains/" + name + "/Aliases"));
  }
  void Account(const std::string& domain, const std::string& user, const std::string& ini = kUnlimited) {
    store.put("Domains/" + domain + "/Users/" + user + "/User.ini", ini);
  }
  void ServerIni(const std::string& text) { store.put("Quorvex.ini", text); }

  static TRef<TMessage> Message(const std::string& from = "sender@far.example", const std::string& body = "hello\r\n",
                                const std::string& extraHeaders = "") {
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source("From: Sender <" + from + ">\r\nTo: bob@local.test\r\nSubject: Test =?utf-8?B?5Lit5paH?=\r\n" +
                  extraHeaders + "\r\n" + body);
    m->put_SMTP_From(from);
    m->put_SMTP_FromDomain(from.substr(from.find('@') + 1));
    m->put_SMTP_SenderIP("192.0.2.7");
    m->put_SMTP_HELO("client.far.example");
    return m;
  }

  TResult Deliver(const std::string& recipients, const TRef<TMessage>& m, std::int32_t forwardCount = 0,
                  bool noFilter = false) {
    TRef<TServer> server = MakeRef<TServer>();
    server->GetInfo();
    TResult r{};
    r.ret = server->DeliverMail(recipients, m, noFilter, forwardCount, r.errNo, r.errMsg);
    return r;
  }

  // The messages in a folder of an account, as stored.
  std::vector<std::string> Folder(const std::string& domain, const std::string& user,
                                  const std::string& folder = "Inbox") const {
    std::vector<std::string> out;
    std::string dir = store.path("Domains/" + domain + "/Users/" + user + "/Mail/" + folder);
    for (const auto& name : store::ListFiles(dir)) out.push_back(store::ReadFile(dir + "/" + name));
    return out;
  }
  std::vector<TQueueFile> Queue() const {
    std::vector<TQueueFile> out;
    for (const auto& name : store::ListFiles(store.path("Queue"))) {
      TQueueFile q;
      EXPECT_TRUE(ParseQueueFile(store::ReadFile(store.path("Queue/" + name)), q));
      out.push_back(q);
    }
    return out;
  }
  static int Count(const std::vector<std::string>& files, const std::string& what) {
    return static_cast<int>(std::count_if(files.begin(), files.end(),
                                          [&](const std::string& f) { return f.find(what) != std::string::npos; }));
  }
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(store.root())) {
      std::string rel = fs::relative(e.path(), store.root()).string();
      if (rel.rfind("log", 0) == 0 || rel.rfind(".staging", 0) == 0) continue;
      out[rel] = e.is_directory() ? "<dir>" : store.get(rel);
    }
    return out;
  }
};

TEST_F(DeliveryTest, LocalRemoteAndArchiveRecipients) {
  ServerIni("AllowArchive=True\r\n");
  store.put("ArchiveTo.ini", "ann@local.test\r\n");
  auto m = Message("sender@far.example", "body\r\n", "Disposition-Notification-To: sender@far.example\r\n");
  TResult r = Deliver("Bob <bob@local.test>\r\nx@remote.example\r\nx@remote.example\r\nnot-an-address\r\n", m);
  EXPECT_TRUE(r.ret);
  EXPECT_EQ(r.errNo, 0);
  EXPECT_EQ(r.errMsg, "OK");

  auto bob = Folder("local.test", "bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].rfind("Return-Path: <sender@far.example>\r\nX-LastHopIP: 192.0.2.7\r\nFrom: Sender", 0), 0u);
  EXPECT_NE(bob[0].find("Disposition-Notification-To:"), std::string::npos);
  EXPECT_TRUE(store::IsUnread(store.path("Domains/local.test/Users/bob/Mail/Inbox/" +
                                         store::ListFiles(store.path("Domains/local.test/Users/bob/Mail/Inbox"))[0])));

  // The same remote address twice: two files; the invalid line is reported to
  // the sender in a notice (queued with an empty reverse path).
  auto all = Queue();
  ASSERT_EQ(all.size(), 3u);
  decltype(all) queue;
  for (const auto& q : all) {
    if (q.to == "sender@far.example") {
      EXPECT_EQ(q.from, "");
      EXPECT_NE(q.message.find("not-an-address"), std::string::npos);
    } else {
      queue.push_back(q);
    }
  }
  ASSERT_EQ(queue.size(), 2u);
  for (const auto& q : queue) {
    EXPECT_EQ(q.from, "sender@far.example");
    EXPECT_EQ(q.to, "x@remote.example");
    EXPECT_EQ(q.retriedCount, 0);
    EXPECT_EQ(q.message.rfind("From: Sender", 0), 0u);  // no added lines
  }

  // The archive copy lacks the read-receipt request.
  auto ann = Folder("local.test", "ann");
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_EQ(ann[0].find("Disposition-Notification-To:"), std::string::npos);
  EXPECT_NE(ann[0].find("Subject: Test"), std::string::npos);

  // Passed-on mail is not archived.
  Deliver("x@remote.example", Message(), 1);
  EXPECT_EQ(Folder("local.test", "ann").size(), 1u);
}

TEST_F(DeliveryTest, ABracketedSenderIsNotBracketedTwice) {
  // The collectors hand over "<>" as the envelope sender.
  auto m = Message("x@far.example");
  m->put_SMTP_From("<>");
  EXPECT_TRUE(Deliver("ann@local.test", m, 1).ret);
  auto ann = Folder("local.test", "ann");
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_EQ(ann[0].rfind("Return-Path: <>\r\nX-LastHopIP: 192.0.2.7\r\n", 0), 0u) << ann[0];
}

TEST_F(DeliveryTest, LoopLimitAndBannedSenders) {
  TResult r = Deliver("bob@local.test", Message(), 11);
  EXPECT_FALSE(r.ret);
  EXPECT_EQ(r.errNo, 551);
  EXPECT_EQ(r.errMsg, "");
  EXPECT_TRUE(Deliver("bob@local.test", Message(), 10).ret);
  EXPECT_EQ(Folder("local.test", "bob").size(), 1u);

  struct Ban {
    const char* file;
    const char* entry;
  } bans[] = {{"BannedIPAddresses.ini", "192.0.2.*"},
              {"BannedDomains.ini", "*.example"},
              {"BannedMailBoxes.ini", "sender@far.example"}};
  for (const auto& b : bans) {
    SCOPED_TRACE(b.file);
    store.put(b.file, std::string(b.entry) + "\r\n");
    TResult banned = Deliver("bob@local.test\r\nx@remote.example", Message());
    EXPECT_TRUE(banned.ret);
    EXPECT_EQ(banned.errNo, 0);
    EXPECT_EQ(banned.errMsg, "OK");
    EXPECT_EQ(Folder("local.test", "bob").size(), 1u);
    EXPECT_TRUE(Queue().empty());
    fs::remove(store.path(b.file));
  }
}

TEST_F(DeliveryTest, DisabledDomainSendsOneNoticeAndUnknownUsersFail) {
  Domain("off.test", false);
  Account("off.test", "carl");
  // The notice goes back to the sender, here a local account.
  auto m = Message("bob@local.test");
  TResult r = Deliver("carl@off.test", m);
  EXPECT_TRUE(r.ret);
  EXPECT_TRUE(Folder("off.test", "carl").empty());
  auto bob = Folder("local.test", "bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_NE(bob[0].find("Return-Path: <>\r\n"), std::string::npos);
  EXPECT_NE(bob[0].find("From: Mailer-Daemon@localhost\r\n"), std::string::npos);
  EXPECT_NE(bob[0].find("目标域未激活, 无法接收邮件!"), std::string::npos);
  // An empty envelope sender gets no notice.
  Deliver("carl@off.test", Message(""));
  EXPECT_EQ(Folder("local.test", "bob").size(), 1u);

  // An unknown user beside a recipient that got the message: the message is
  // taken and the unknown one is reported to the sender; alone it fails 551.
  TResult u = Deliver("nosuch@local.test\r\nbob@local.test", Message());
  EXPECT_TRUE(u.ret);
  EXPECT_EQ(u.errNo, 0);
  TResult alone = Deliver("nosuch@local.test", Message());
  EXPECT_FALSE(alone.ret);
  EXPECT_EQ(alone.errNo, 551);
  EXPECT_EQ(alone.errMsg, "用户 [nosuch] 不存在!");
  // The outcome is the last attempt: the first line, delivered last.
  TResult ok = Deliver("bob@local.test\r\nnosuch@local.test", Message());
  EXPECT_TRUE(ok.ret);
}

TEST_F(DeliveryTest, HostileRecipientNamesNeverLeaveTheMailboxes) {
  store.put("Domains/local.test/Users/bob/Mail/Inbox/.keep", "");
  const auto before = Snapshot();
  const char* names[] = {"../bob@local.test", "..@local.test", "bob@../local.test", "a/b@local.test",
                         "bob@local.test/..", "bob\\x@local.test", "@local.test", "bob@"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    TResult r = Deliver(n, Message());
    (void)r;
  }
  auto after = Snapshot();
  // Only queue files may appear (remote-looking addresses), nothing else.
  for (const auto& [path, content] : after) {
    if (before.count(path)) continue;
    EXPECT_TRUE(path == "Queue" || path.rfind("Queue/", 0) == 0) << path;
  }
  for (const auto& q : Queue()) EXPECT_EQ(q.to.find('\n'), std::string::npos);
}

TEST_F(DeliveryTest, AliasesAndCatchAllGiveEachRecipientItsOwnCopy) {
  Account("local.test", "off", std::string(kUnlimited) + "Enabled=False\r\n");
  store.put("Domains/local.test/Aliases/team", "ann\r\nbob\r\noff\r\n../bob\r\nnosuch\r\n");
  TResult r = Deliver("team@local.test", Message());
  EXPECT_TRUE(r.ret);
  ASSERT_EQ(Folder("local.test", "ann").size(), 1u);
  ASSERT_EQ(Folder("local.test", "bob").size(), 1u);
  EXPECT_TRUE(Folder("local.test", "off").empty());  // disabled members are skipped
  // One id for all members.
  EXPECT_EQ(store::ListFiles(store.path("Domains/local.test/Users/ann/Mail/Inbox")),
            store::ListFiles(store.path("Domains/local.test/Users/bob/Mail/Inbox")));
  // Passed-on mail does not expand.
  Deliver("team@local.test", Message(), 1);
  EXPECT_EQ(Folder("local.test", "ann").size(), 1u);

  // Catch-all.
  Domain("all.test", true, "AcceptunknownMail=True\r\n");
  Account("all.test", "postmaster");
  Account("all.test", "second");
  store.put("Domains/all.test/UnknownMailTo.ini", "postmaster\r\nmissing\r\n../x\r\nsecond\r\n");
  TResult c = Deliver("nosuch@all.test", Message());
  EXPECT_TRUE(c.ret);
  EXPECT_EQ(Folder("all.test", "postmaster").size(), 1u);
  EXPECT_EQ(Folder("all.test", "second").size(), 1u);
  // Without catch-all the name is unknown.
  Domain("none.test", true, "AcceptunknownMail=False\r\n");
  TResult n = Deliver("nosuch@none.test", Message());
  EXPECT_FALSE(n.ret);
  EXPECT_EQ(n.errMsg, "用户 [nosuch] 不存在!");
}

TEST_F(DeliveryTest, AutoReplyFillsPlaceholdersAndAnswersOnlyOutsideMail) {
  Account("local.test", "away", std::string(kUnlimited) + "AllowAutoReply=True\r\n");
  store.put("Domains/local.test/Users/away/ReplyMessage.ini",
            Utf8ToGbk("Dear %SENDER%, re %subject% on %Date%"));
  // The reply goes to a local sender so it can be read back.
  Deliver("away@local.test", Message("bob@local.test"));
  EXPECT_EQ(Folder("local.test", "away").size(), 1u);
  auto bob = Folder("local.test", "bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_NE(bob[0].find("Subject: Re: Test 中文\r\n"), std::string::npos) << bob[0];
  EXPECT_NE(bob[0].find("Dear Sender, re Test 中文 on 20"), std::string::npos) << bob[0];
  EXPECT_NE(bob[0].find("From: away@local.test\r\n"), std::string::npos);

  // No subject line: "(无标题)"; passed-on mail and an empty sender get no reply.
  auto m = MakeRef<TMessage>();
  m->put_Source("From: x@local.test\r\n\r\nbody\r\n");
  m->put_SMTP_From("bob@local.test");
  Deliver("away@local.test", m);
  bob = Folder("local.test", "bob");
  ASSERT_EQ(bob.size(), 2u);
  EXPECT_EQ(Count(bob, "Subject: Re: (无标题)\r\n"), 1);
  Deliver("away@local.test", Message("bob@local.test"), 1);
  Deliver("away@local.test", Message(""));
  EXPECT_EQ(Folder("local.test", "bob").size(), 2u);
}

TEST_F(DeliveryTest, AutoForwardWithAndWithoutLocalCopy) {
  Domain("fwd.test", true);
  Account("fwd.test", "keep", std::string(kUnlimited) + "AllowAutoForward=True\r\n");
  Account("fwd.test", "gone", std::string(kUnlimited) + "AllowAutoForward=True\r\nRetainLocalCopy=False\r\n");
  store.put("Domains/fwd.test/Users/keep/ForwardTo.ini", "ann@local.test\r\nout@remote.example\r\n");
  store.put("Domains/fwd.test/Users/gone/ForwardTo.ini", "nosuch@local.test\r\n");

  EXPECT_TRUE(Deliver("keep@fwd.test", Message()).ret);
  EXPECT_EQ(Folder("fwd.test", "keep").size(), 1u);
  EXPECT_EQ(Folder("local.test", "ann").size(), 1u);
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0].to, "out@remote.example");

  // Without a local copy the result is success even though forwarding failed.
  TResult r = Deliver("gone@fwd.test", Message());
  EXPECT_TRUE(r.ret);
  EXPECT_EQ(r.errMsg, "OK");
  EXPECT_TRUE(Folder("fwd.test", "gone").empty());

  // A copy forwarded twice is not forwarded again.
  Deliver("keep@fwd.test", Message(), 2);
  EXPECT_EQ(Folder("local.test", "ann").size(), 1u);
  EXPECT_EQ(Folder("fwd.test", "keep").size(), 2u);
}

TEST_F(DeliveryTest, FullMailboxStoresExactlyOneWarning) {
  Account("local.test", "full", "MailNumQuota=1\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\n");
  store.put("Domains/local.test/Users/full/Mail/Inbox/old", "x");
  TResult r = Deliver("full@local.test", Message());
  EXPECT_FALSE(r.ret);
  EXPECT_EQ(r.errNo, -1);
  EXPECT_EQ(r.errMsg, "邮件投递到用户失败, 用户的邮箱已满!");
  auto inbox = Folder("local.test", "full");
  ASSERT_EQ(inbox.size(), 2u);  // the old message and the one warning
  EXPECT_EQ(Count(inbox, "Subject: 警告: 无法接收邮件\r\n"), 1);
  EXPECT_EQ(Count(inbox, "源邮件信息:\r\nReturn-Path: <sender@far.example>\r\nX-LastHopIP: 192.0.2.7\r\n"), 1);
  // A second refused message the same day adds no warning: the warning passes
  // the quota, and a sender retrying would otherwise fill the mailbox.
  Deliver("full@local.test", Message());
  EXPECT_EQ(Count(Folder("local.test", "full"), "Subject: 警告: 无法接收邮件\r\n"), 1);
}

TEST_F(DeliveryTest, ToFolderFallsBackToInboxAndWriteFailuresAreReported) {
  auto user = MakeRef<TUser>();
  user->BindUser("bob@local.test");
  std::int32_t e = 0;
  std::string text;
  fs::create_directories(store.path("Domains/local.test/Users/bob/Mail/Work"));
  for (const char* folder : {"Work", "NoSuch", "../../ann/Mail/Inbox", ".."}) {
    EXPECT_TRUE(user->DeliverMail(Message(), folder, true, 0, e, text)) << folder;
  }
  EXPECT_EQ(Folder("local.test", "bob", "Work").size(), 1u);
  EXPECT_EQ(Folder("local.test", "bob").size(), 3u);
  EXPECT_TRUE(Folder("local.test", "ann").empty());

  // A mailbox that cannot take the file (a file stands where Inbox should be):
  // the delivery fails instead of reporting success.
  Account("local.test", "broken");
  store.put("Domains/local.test/Users/broken/Mail/Inbox", "not a folder");
  TResult r = Deliver("broken@local.test", Message());
  EXPECT_FALSE(r.ret);
  EXPECT_EQ(r.errNo, 451);  // a local write failure is temporary
  EXPECT_EQ(r.errMsg, "邮件投递到用户失败, 无法保存邮件!");
}

TEST_F(DeliveryTest, QueueWriteFailureIsNotSuccess) {
  // A file where the Queue folder should be: nothing can be queued.
  store.put("Queue", "not a folder");
  TResult r = Deliver("x@remote.example", Message());
  EXPECT_FALSE(r.ret);
  EXPECT_EQ(r.errNo, 451);  // temporary: the sender keeps the message
  EXPECT_FALSE(r.errMsg.empty());
}

// ---- Virus scanning -------------------------------------------------------------------

class VirusTest : public DeliveryTest {
 protected:
  std::string Script(const std::string& body) {
    std::string path = store.path("scanner.sh");
    store.put("scanner.sh", "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  static TRef<TMessage> WithAttachment(const std::string& name, const std::string& content) {
    TRef<TMessage> m = MakeRef<TMessage>();
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < content.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(content[i]) << 16;
      if (i + 1 < content.size()) v |= static_cast<unsigned char>(content[i + 1]) << 8;
      if (i + 2 < content.size()) v |= static_cast<unsigned char>(content[i + 2]);
      b64 += table[(v >> 18) & 63];
      b64 += table[(v >> 12) & 63];
      b64 += i + 1 < content.size() ? table[(v >> 6) & 63] : '=';
      b64 += i + 2 < content.size() ? table[v & 63] : '=';
    }
    m->put_Source(
        "From: a@far.example\r\nTo: bob@local.test\r\nSubject: att\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--b1\r\nContent-Type: application/octet-stream; name=\"" +
        name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
        "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--b1--\r\n");
    m->put_SMTP_From("a@far.example");
    m->put_SMTP_FromDomain("far.example");
    m->put_SMTP_SenderIP("192.0.2.9");
    return m;
  }
};

TEST_F(VirusTest, ScriptScannerDecidesByDeletedFiles) {
  // Deletes every file whose content holds the marker; the folder is its last argument.
  std::string scanner = Script("for f in \"$2\"/*; do grep -q EVIL \"$f\" && rm -f \"$f\"; done\nexit 0\n");
  ServerIni("AntiVirusApplication=/bin/sh \"" + scanner + "\" --scan\r\nAntiVirus_NotifySender=False\r\n");

  TResult clean = Deliver("bob@local.test", WithAttachment("ok.txt", "harmless"));
  EXPECT_TRUE(clean.ret);
  TResult infected = Deliver("bob@local.test", WithAttachment("bad.exe", "EVIL payload"));
  EXPECT_FALSE(infected.ret);
  EXPECT_EQ(infected.errNo, 552);
  EXPECT_EQ(infected.errMsg, "邮件中发现病毒，服务器拒绝投递!");
  // Hostile and clashing attachment names are saved safely and still scanned.
  TResult hostile = Deliver("bob@local.test", WithAttachment("../../../etc/EVIL\x01.exe", "EVIL"));
  EXPECT_EQ(hostile.errNo, 552);
  EXPECT_EQ(Folder("local.test", "bob").size(), 1u);
  EXPECT_TRUE(store::ListSubdirectories(store.path("AntiVirusTemp")).empty());
}

TEST_F(VirusTest, MissingScannerLetsMailThroughAndNoticeReachesSender) {
  ServerIni("AntiVirusApplication=/nonexistent/scanner\r\n");
  EXPECT_TRUE(Deliver("bob@local.test", WithAttachment("a.txt", "EVIL")).ret);

  // The scanner deletes what holds the marker; the notice itself is scanned too
  // and passes.
  std::string scanner = Script("for f in \"$1\"/*; do grep -q EVIL \"$f\" && rm -f \"$f\"; done\nexit 0\n");
  ServerIni("AntiVirusApplication=" + scanner + "\r\n");
  auto m = WithAttachment("a.txt", "EVIL");
  m->put_SMTP_From("ann@local.test");
  EXPECT_EQ(Deliver("bob@local.test", m).errNo, 552);
  auto ann = Folder("local.test", "ann");
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_NE(ann[0].find("邮件投递失败原因是因为所发的邮件中发现病毒！"), std::string::npos);
}

TEST_F(VirusTest, RealClamscanWithATestSignature) {
  if (system("command -v clamscan >/dev/null 2>&1 && command -v sigtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "clamav is not installed";
  const std::string payload = "QUORVEX-TEST-SIGNATURE-0123456789";
  store.put("sig/payload.bin", payload);
  std::string db = store.path("sig/test.hdb");
  ASSERT_EQ(system(("sigtool --md5 " + store.path("sig/payload.bin") + " > " + db).c_str()), 0);
  ServerIni("AntiVirusApplication=clamscan --no-summary --quiet -d \"" + db + "\" --remove\r\n");
  EXPECT_EQ(Deliver("bob@local.test", WithAttachment("p.bin", payload)).errNo, 552);
  EXPECT_TRUE(Deliver("bob@local.test", WithAttachment("p.bin", "clean content")).ret);
  EXPECT_EQ(Folder("local.test", "bob").size(), 1u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(DeliveryTest, AliasAndListObjectsDeliverByLateBinding) {
  store.put("Domains/local.test/Aliases/team", "ann\r\nbob\r\n");
  TRef<TAutoObject> alias = CreateObject("Quorvex.Alias");
  Call(*alias, "BindAlias", "team@local.test");
  std::vector<TVariant> args{TVariant(TRef<TAutoObject>(Message())), TVariant(false), TVariant(0), TVariant(),
                             TVariant()};
  TVariant ret = Invoke(*alias, "DeliverMail", TMemberKind::Method, args);
  EXPECT_EQ(ret.AsInt(), -1);
  EXPECT_EQ(args[3].AsInt(), 0);
  EXPECT_EQ(args[4].AsString(), "邮件投递到用户成功!");
  EXPECT_EQ(Folder("local.test", "ann").size(), 1u);
  EXPECT_EQ(Folder("local.test", "bob").size(), 1u);
}

}  // namespace
}  // namespace qv

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace qv {
namespace {

// A message received into a file that already begins with the message
// file's head: the first account's message file is that file itself (a second
// name, nothing copied); every other recipient gets a copy of the message
// from the file, and a head that does not match what delivery would write
// (another sender, another recipient) is never taken. The same for a queue
// file's sections and one remote recipient.
TEST_F(DeliveryTest, TheReceivedFileBecomesOneMessageOrQueueFileAndTheOthersAreCopied) {
  const std::string source = "From: a@far.example\r\nSubject: reuse\r\n\r\nbody line\r\n";
  auto received = [&](const std::string& head, const std::string& name) {
    fs::create_directories(store::StagingDir());
    const std::string path = store::StagingDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << head << source;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    TRef<TMessage> m = Message("sender@far.example");
    m->SetSourceFile(path, static_cast<std::int64_t>(source.size()), static_cast<std::int64_t>(head.size()));
    m->SetSourceFileHead(head, std::make_shared<std::atomic<bool>>(false));
    return std::make_pair(path, m);
  };
  const std::string head = "Return-Path: <sender@far.example>\r\nX-LastHopIP: 192.0.2.7\r\n";
  auto [path, m] = received(head, "received-a");
  EXPECT_EQ(m->get_Source(), source);
  bool complete = false;
  EXPECT_EQ(m->HeadText(&complete), "From: a@far.example\r\nSubject: reuse");
  EXPECT_TRUE(complete);
  m->DecodeFromSource();
  EXPECT_EQ(m->get_Subject(), "reuse");  // parsed from the file after the head
  const std::string rebuilt = m->Parsed().Write();  // the body read back from the file
  EXPECT_EQ(rebuilt.find("Return-Path"), std::string::npos) << rebuilt;
  EXPECT_EQ(rebuilt.substr(rebuilt.find("\r\n\r\n")), "\r\n\r\nbody line\r\n") << rebuilt;

  TResult r = Deliver("bob@local.test\r\nann@local.test\r\nx@remote.example\r\n", m);
  ASSERT_TRUE(r.ret) << r.errMsg;
  const std::string bobDir = store.path("Domains/local.test/Users/bob/Mail/Inbox");
  const std::string annDir = store.path("Domains/local.test/Users/ann/Mail/Inbox");
  ASSERT_EQ(store::ListFiles(bobDir).size(), 1u);
  ASSERT_EQ(store::ListFiles(annDir).size(), 1u);
  const std::string bobFile = bobDir + "/" + store::ListFiles(bobDir)[0];
  const std::string annFile = annDir + "/" + store::ListFiles(annDir)[0];
  EXPECT_EQ(store::ReadFile(bobFile), head + source);
  EXPECT_EQ(store::ReadFile(annFile), head + source);
  struct stat staged {}, bob {}, ann {};
  ASSERT_EQ(::stat(path.c_str(), &staged), 0);  // the staged name stays for its writer
  ASSERT_EQ(::stat(bobFile.c_str(), &bob), 0);
  ASSERT_EQ(::stat(annFile.c_str(), &ann), 0);
  // One of the two is the received file itself, the other a copy.
  EXPECT_TRUE((bob.st_ino == staged.st_ino) != (ann.st_ino == staged.st_ino));
  EXPECT_EQ(bob.st_mode & 07777, store::kFileMode | store::kUnreadBit);
  EXPECT_EQ(ann.st_mode & 07777, store::kFileMode | store::kUnreadBit);
  for (const char* user : {"bob", "ann"}) {
    const std::string mail = store.path(std::string("Domains/local.test/Users/") + user + "/Mail");
    EXPECT_TRUE(store::MailboxRecordCurrent(mail)) << user;
    EXPECT_EQ(store::MailboxSize(mail).bytes, static_cast<std::int64_t>((head + source).size())) << user;
  }
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].message, source);  // the head is not part of the message

  // One remote recipient: a file that begins with that queue file's sections
  // becomes the queue file.
  fs::remove_all(store.path("Queue"));
  TQueueFile qh;
  qh.from = "sender@far.example";
  qh.to = "x@remote.example";
  qh.start = 46000.5;
  auto [queuedPath, queued] = received(ComposeQueueFile(qh), "received-q");
  ASSERT_TRUE(Deliver("x@remote.example", queued).ret);
  const auto queueNames = store::ListFiles(store.path("Queue"));
  ASSERT_EQ(queueNames.size(), 1u);
  struct stat qst {};
  ASSERT_EQ(::stat(store.path("Queue/" + queueNames[0]).c_str(), &qst), 0);
  ASSERT_EQ(::stat(queuedPath.c_str(), &staged), 0);
  EXPECT_EQ(qst.st_ino, staged.st_ino);
  EXPECT_EQ(qst.st_mode & 07777, store::kFileMode);
  queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].message, source);
  EXPECT_EQ(queue[0].from, "sender@far.example");
  EXPECT_EQ(queue[0].to, "x@remote.example");
  EXPECT_EQ(queue[0].retriedCount, 0);
  EXPECT_NEAR(queue[0].start, 46000.5, 1.0 / 86400);
  // Sections for another recipient are never taken.
  fs::remove_all(store.path("Queue"));
  auto [otherQueuedPath, otherQueued] = received(ComposeQueueFile(qh), "received-r");
  ASSERT_TRUE(Deliver("y@remote.example", otherQueued).ret);
  ASSERT_EQ(::stat(otherQueuedPath.c_str(), &staged), 0);
  for (const auto& name : store::ListFiles(store.path("Queue"))) {
    ASSERT_EQ(::stat(store.path("Queue/" + name).c_str(), &qst), 0);
    EXPECT_NE(qst.st_ino, staged.st_ino);
  }
  queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].message, source);
  EXPECT_EQ(queue[0].to, "y@remote.example");

  // Another sender than the head says: copied, the file is not taken.
  auto [otherPath, other] = received("Return-Path: <someone@else.example>\r\nX-LastHopIP: 192.0.2.7\r\n",
                                     "received-b");
  ASSERT_TRUE(Deliver("ann@local.test", other).ret);
  ASSERT_EQ(::stat(otherPath.c_str(), &staged), 0);
  for (const auto& name : store::ListFiles(annDir)) {
    ASSERT_EQ(::stat((annDir + "/" + name).c_str(), &ann), 0);
    EXPECT_NE(ann.st_ino, staged.st_ino);
    EXPECT_EQ(store::ReadFile(annDir + "/" + name), head + source);
  }
}

// A delivering process killed at random moments: every message it reported as
// delivered is whole in the mailbox, and no partial file stands anywhere
// under a final name.
TEST_F(DeliveryTest, KilledDeliveryLosesNothingItReported) {
  const std::string tool = std::string(QV_TEST_TOOLS_DIR) + "/qv_stress_child";
  std::set<std::string> reported;
  for (int round = 0; round < 10; ++round) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      close(pipefd[1]);
      execl(tool.c_str(), tool.c_str(), store.root().c_str(), "engine", std::to_string(round).c_str(), "100000",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (out.find('\n') == std::string::npos && (n = read(pipefd[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (round * 29) % 50));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    std::istringstream in(out);
    std::string id;
    while (in >> id) reported.insert(id);
  }
  ASSERT_FALSE(reported.empty());
  const std::string inbox = store.path("Domains/local.test/Users/bob/Mail/Inbox");
  auto subjectOf = [](const std::string& text) {
    auto p = text.find("Subject: ");
    return p == std::string::npos ? std::string() : text.substr(p + 9, text.find("\r\n", p) - p - 9);
  };
  std::set<std::string> stored, queued;
  for (const auto& name : store::ListFiles(inbox)) {
    std::string body = store::ReadFile(inbox + "/" + name);
    EXPECT_EQ(body.size(), body.find("\r\n\r\n") + 4 + 4096 + 2) << name;
    stored.insert(subjectOf(body));
  }
  for (const auto& name : store::ListFiles(store.path("Queue"))) {
    TQueueFile q;
    ASSERT_TRUE(ParseQueueFile(store::ReadFile(store.path("Queue/" + name)), q)) << name;
    EXPECT_EQ(q.message.size(), q.message.find("\r\n\r\n") + 4 + 4096 + 2) << name;
    queued.insert(subjectOf(q.message));
  }
  for (const auto& tag : reported) {
    EXPECT_TRUE(stored.count(tag)) << "reported but not stored: " << tag;
    EXPECT_TRUE(queued.count(tag)) << "reported but not queued: " << tag;
  }
}

}  // namespace
}  // namespace qv
