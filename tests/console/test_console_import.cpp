// The import page: local users from a fixture passwd file, a text file with
// hostile names, an older account tree holding links; checked on the raw
// account files.
#include <sys/stat.h>
#include <unistd.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <filesystem>

#include "AccountTestSupport.h"
#include "console/uAccountImport.h"
#include "console/usaImport.h"
#include "store/uPassword.h"

namespace qv::test {
namespace {

using console::TPageKind;
namespace fs = std::filesystem;

class ImportTest : public AccountPageTest {
 protected:
  ImportTest() {
    // The outside directory is a sibling of the store root, so fixture files live outside the
    // account tree being checked.
    outside_ = store.root() + "-outside";
    fs::create_directories(outside_);
  }
  ~ImportTest() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing inside the destructor.
    fs::remove_all(outside_, ec);
  }
  // Missing parent directories are created first; a failed open ends only this helper, not the
  // test.
  void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // EXPECT rather than ASSERT lets this return nullptr, so each caller asserts on the result.
  console::TfsaImport* ShowImport() {
    OpenMain();
    Select(main_->ServerNode(TPageKind::Import));
    auto* page = qobject_cast<console::TfsaImport*>(main_->ShownPage());
    EXPECT_NE(page, nullptr);
    return page;
  }
  // Both the current item and the selection are set, since the page may read either to find the
  // target domain.
  void ChooseDomain(console::TfsaImport* page, const char* domain) {
    auto* domains = Child<QListWidget>(page, "lbDomains");
    const auto found = domains->findItems(U(domain), Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    domains->setCurrentItem(found.front());
    found.front()->setSelected(true);
  }
  // Tab 0 is local users, 1 the text file and 2 the older tree, as the tests use them.
  void ShowTab(console::TfsaImport* page, int index) { Child<QTabWidget>(page, "pcImport")->setCurrentIndex(index); }
  std::string Account(const std::string& user, const std::string& file = "User.ini") {
    return store.get("Domains/alpha.test/Users/" + user + "/" + file);
  }
  // The name is taken as given, so a check for "Bob" is separate from one for "bob".
  bool AccountExists(const std::string& user) { return store.exists("Domains/alpha.test/Users/" + user); }
  std::string outside_;
};

// The fixture passwd mixes system users, an unlisted uid-1500 entry, a dot name and a uid above
// UID_MAX; login.defs uses tabs and runs of spaces around its values, so the parser must split on
// any whitespace.
TEST_F(ImportTest, LocalUsersComeFromThePasswdFileWithinTheUidRange) {
  MakeOpenDomain("alpha.test");
  const std::string passwd = outside_ + "/passwd";
  const std::string defs = outside_ + "/login.defs";
  Write(passwd,
        "root:x:0:0:root:/root:/bin/bash\n"
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
        "alice:x:1000:1000:Alice Smith,Room 1,,:/home/alice:/bin/bash\n"
        "Bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
        "nobody:x:1500:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
        "..:x:1002:1002:dots:/tmp:/bin/sh\n"
        "big:x:70000:70000:outside:/tmp:/bin/sh\n");
  // With UID_MIN 1000 and UID_MAX 60000, root (0), daemon (1) and big (70000) fall outside the
  // range.
  Write(defs, "# defaults\nUID_MIN\t\t 1000\nUID_MAX   60000\nGID_MIN 1000\n");
  // An account of the same name in another letter case.
  store.put("Domains/alpha.test/Users/bob/User.ini", "Password=OLD\r\n");

  auto* page = ShowImport();
  ASSERT_NE(page, nullptr);
  page->SetLocalAccountFiles(passwd, defs);
  page->FillLocalAccounts();
  auto* list = Child<QTreeWidget>(page, "lvNTUsers");
  // Only alice, Bob and ".." are listed, in file order; ".." is listed here and only refused at
  // import time.
  EXPECT_EQ(Column(list, 0), (QStringList{U("alice"), U("Bob"), U("..")}));
  // The full name is the first comma-separated part of the comment field, so "Alice Smith,Room
  // 1,," shows as "Alice Smith".
  EXPECT_EQ(Column(list, 1), (QStringList{U("Alice Smith"), U("Bob"), U("dots")}));

  // The answerer closes each message box with Ok and records its text; the three imports below
  // each stop at a different check: no domain, no selected user, empty password.
  TBoxAnswerer answer(QMessageBox::Ok);
  page->Import();
  EXPECT_EQ(answer.Text(), U("请先选择一个目标域, 导入的帐号将加到这个域中!"));
  ChooseDomain(page, "alpha.test");
  page->Import();
  EXPECT_EQ(answer.Text(), U("请先选择您要导入的帐号, 可以按住Ctrl键或Shift键, 同时选择多个用户!"));
  list->selectAll();
  // No password anywhere: refused before anything is written.
  page->Import();
  EXPECT_EQ(answer.Text(), U("密码不能为空!"));
  EXPECT_FALSE(AccountExists("alice"));
  EXPECT_EQ(Child<QLineEdit>(page, "edNTInitPassword")->echoMode(), QLineEdit::Password);

  Child<QLineEdit>(page, "edNTInitPassword")->setText(U("Init1"));
  Child<QSpinBox>(page, "edNTUserQuota")->setValue(30);
  // Two boxes are expected from this import, one naming "Bob", which clashes with the existing
  // "bob", and one naming the refused "..".
  const int before = answer.Count();
  page->Import();
  ASSERT_EQ(answer.Count(), before + 2);
  EXPECT_TRUE(answer.AllPlain());

  const std::string ini = Account("alice");
  // CreatedDate depends on when the test runs, so only the text before it is compared exactly.
  EXPECT_EQ(ini.substr(0, ini.find("CreatedDate=")),
            "Password=" + PasswordDigest("Init1") + "\r\nFullName=Alice Smith\r\nEnabled=True\r\n");
  // The fixed block after the date carries the spin box's 30 as MailboxQuota.
  EXPECT_NE(ini.find("\r\nLastAccessDate=0\r\nLoginTimes=0\r\nAutoDeleteMail=True\r\nAutoDeleteMailDays=0\r\n"
                     "Hide=True\r\nAllowAutoForward=False\r\nRetainLocalCopy=True\r\nAllowAutoReply=False\r\n"
                     "AllowAutoRun=False\r\nSendRunResponse=False\r\nAddSenderToList=False\r\n"
                     "RemoveSenderFromList=False\r\nMailboxQuota=30\r\nMailNumQuota=-1\r\nAllowPOP3=True\r\n"
                     "AllowSMTP=True\r\nAllowWeb=True\r\nAllowSend=True\r\nAllowOutPOP3=True\r\nBirth=0\r\n"
                     "AllowSignature=False\r\nDisplayLinesPerPage=20\r\nWhenQuotaOut=3\r\nQuotaWarning=100\r\n"
                     "ClearTrashWhenLogout=False\r\nSaveSentMessage=True\r\nShowBanFunc=False\r\n"),
            std::string::npos)
      << ini;
  // Every new account gets the four standard mail folders as real directories.
  for (const char* folder : {"Mail/Inbox", "Mail/Sent", "Mail/Trash", "Mail/Draft"})
    EXPECT_TRUE(fs::is_directory(store.path("Domains/alpha.test/Users/alice/" + std::string(folder)))) << folder;
  // "Bob" meets the existing "bob": untouched, listed; ".." is refused.
  EXPECT_EQ(Account("bob"), "Password=OLD\r\n");
  EXPECT_FALSE(AccountExists("Bob"));
  // If ".." had been accepted, Users/../User.ini would have landed at the domain level; these two
  // checks prove nothing escaped the Users directory.
  EXPECT_FALSE(store.exists("Domains/alpha.test/User.ini"));
  EXPECT_FALSE(store.exists("Domains/alpha.test/Users/User.ini"));
  // The accounts are what the library reads: the password logs in.
  auto user = MakeRef<TUser>();
  user->BindUser("alice@alpha.test");
  EXPECT_TRUE(user->CheckPassword("Init1"));
  // The quota is stored in megabytes and reported in bytes: 30 * 1048576 = 31457280.
  EXPECT_EQ(user->get_MailboxQuota(), 30 * 1048576.0);
}

// A passwd file with two names that differ only in letter case, and one name with a leading dot.
TEST_F(ImportTest, NamesDifferingOnlyInCaseMakeOneAccountAndRefusedNamesComeLast) {
  MakeOpenDomain("alpha.test");
  const std::string passwd = outside_ + "/passwd";
  Write(passwd, "carl:x:1000:1000::/h:/bin/sh\nCARL:x:1001:1001::/h:/bin/sh\n.hidden:x:1002:1:x:/h:/bin/sh\n");
  auto* page = ShowImport();
  ASSERT_NE(page, nullptr);
  // Without a login.defs file, uids 1000–1002 are still listed and imported.
  page->SetLocalAccountFiles(passwd, outside_ + "/missing.defs");
  page->FillLocalAccounts();
  ChooseDomain(page, "alpha.test");
  Child<QTreeWidget>(page, "lvNTUsers")->selectAll();
  Child<QLineEdit>(page, "edNTInitPassword")->setText(U("p"));
  TBoxAnswerer answer(QMessageBox::Ok);
  page->Import();
  // Two boxes; the last one lists the refused ".hidden", and "carl" ends up as a single account.
  ASSERT_EQ(answer.Count(), 2);
  EXPECT_EQ(answer.Text(), U("以下帐号名无效, 无法添加:\r\n.hidden\r\n"));
  EXPECT_TRUE(AccountExists("carl"));
  EXPECT_FALSE(AccountExists(".hidden"));
}

// Text lines are split on commas into name, full name, password and quota; each field is trimmed,
// and empty or missing fields take the tab's defaults.
TEST_F(ImportTest, TextFileRefusesHostileNamesAndTakesTheTabsDefaults) {
  MakeOpenDomain("alpha.test");
  // An alias named "sales" already exists, so the upper-case "SALES" line must not become an
  // account.
  store.put("Domains/alpha.test/Aliases/sales", "alice\r\n");
  const std::string file = outside_ + "/accounts.txt";
  Write(file,
        "nocomma\n"
        " Carol , Carol Li , secret , 20 \n"
        "dave,Dave\n"
        "../../etc,Evil\n"
        "a/b,Slash\n"
        "erin,Erin,,lots\n"
        "SALES,Taken by an alias\n"
        "\xC0\xEE\xCB\xC4,\xC0\xEE\xCB\xC4,pw4\n");  // GBK, as a Windows editor saves it
  auto* page = ShowImport();
  ASSERT_NE(page, nullptr);
  ShowTab(page, 1);
  TBoxAnswerer answer(QMessageBox::Ok);
  page->LoadTextFile(QString::fromStdString(file));
  // Load errors are reported in one box, with 1-based line numbers and the raw line text; a line
  // without a comma and names containing path separators are rejected.
  EXPECT_EQ(answer.Text(), U("在装入文本文件时, 发现以下错误:\r\n第 1 行用户名无效: nocomma\r\n"
                             "第 4 行用户名无效: ../../etc,Evil\r\n第 5 行用户名无效: a/b,Slash\r\n"));
  auto* list = Child<QTreeWidget>(page, "lvTextUsers");
  EXPECT_EQ(Column(list, 0), (QStringList{U("Carol"), U("dave"), U("erin"), U("SALES"), U("李四")}));
  // Only the name and full-name columns exist, so passwords from the file never appear in the
  // view.
  EXPECT_EQ(list->columnCount(), 2);  // passwords are never listed

  ChooseDomain(page, "alpha.test");
  list->selectAll();
  Child<QSpinBox>(page, "edTextQuota")->setValue(7);
  page->Import();
  // dave and erin have no password in the file and none on the tab, so the whole import stops
  // before any account, including carol, is written.
  EXPECT_EQ(answer.Text(), U("密码不能为空!"));  // dave and erin have none
  EXPECT_FALSE(AccountExists("carol"));

  // The tab's password is trimmed too: " start " is digested as "start".
  Child<QLineEdit>(page, "edTextInitPassword")->setText(U(" start "));
  page->Import();
  EXPECT_EQ(answer.Text(), U("以下帐号已存在, 无法再添加:\r\nSALES\r\n"));
  std::string ini = Account("carol");
  // A password and quota given in the file win over the tab's defaults.
  EXPECT_TRUE(Has(ini, "Password=" + PasswordDigest("secret"))) << ini;
  EXPECT_TRUE(Has(ini, "FullName=Carol Li")) << ini;
  EXPECT_TRUE(Has(ini, "MailboxQuota=20")) << ini;
  ini = Account("dave");
  EXPECT_TRUE(Has(ini, "Password=" + PasswordDigest("start"))) << ini;
  EXPECT_TRUE(Has(ini, "MailboxQuota=7")) << ini;
  // erin's quota "lots" is not a number, so the tab's 7 is used instead.
  EXPECT_TRUE(Has(Account("erin"), "MailboxQuota=7"));
  EXPECT_TRUE(Has(Account("\xE6\x9D\x8E\xE5\x9B\x9B"), "FullName=\xC0\xEE\xCB\xC4"));
  EXPECT_FALSE(AccountExists("sales"));
  // The alias collision leaves the alias file as it was.
  EXPECT_EQ(store.get("Domains/alpha.test/Aliases/sales"), "alice\r\n");
  EXPECT_FALSE(fs::exists(store.root() + "/etc"));
}

// Turning Users into a regular file makes directory creation fail, so the import should stop with
// a single error box.
TEST_F(ImportTest, ADirectoryThatCannotBeMadeStopsTheImportWithTheSystemsText) {
  MakeOpenDomain("alpha.test");
  // The domain's Users is a file: no account directory can be made.
  fs::remove_all(store.path("Domains/alpha.test/Users"));
  store.put("Domains/alpha.test/Users", "not a directory");
  const std::string file = outside_ + "/a.txt";
  Write(file, "one,One,p1\ntwo,Two,p2\n");
  auto* page = ShowImport();
  ASSERT_NE(page, nullptr);
  ShowTab(page, 1);
  page->LoadTextFile(QString::fromStdString(file));
  ChooseDomain(page, "alpha.test");
  Child<QTreeWidget>(page, "lvTextUsers")->selectAll();
  TBoxAnswerer answer(QMessageBox::Ok);
  page->Import();
  ASSERT_EQ(answer.Count(), 1);
  EXPECT_TRUE(answer.Text().startsWith(U("无法建立 "))) << answer.Text().toStdString();
  // The blocking file is left in place, and the import button is enabled again afterwards.
  EXPECT_EQ(store.get("Domains/alpha.test/Users"), "not a directory");
  EXPECT_TRUE(Child<QPushButton>(page, "bnImport")->isEnabled());
}

// The older tree holds a link to a file outside it, a subfolder, a linked outbox folder, a linked
// account and an account whose UserInfo.ini is a link.
TEST_F(ImportTest, OlderTreeCopiesRegularFilesOnlyAndMasksDigests) {
  MakeOpenDomain("alpha.test");
  const std::string old = outside_ + "/old4";
  const std::string secret = outside_ + "/shadow";
  Write(secret, "root:$6$secret:19000:0:99999:7:::\n");
  Write(old + "/User/olduser/UserInfo.ini", "FullName=Old User\r\nPassword=0123456789abcdef0123456789abcdef\r\n");
  Write(old + "/User/olduser/Mail/Inbox/m1.eml", "Subject: one\r\n\r\nbody\r\n");
  Write(old + "/User/olduser/Mail/outbox/s1.eml", "Subject: sent\r\n\r\nbody\r\n");
  ASSERT_EQ(::symlink(secret.c_str(), (old + "/User/olduser/Mail/Inbox/m2.eml").c_str()), 0);
  fs::create_directories(old + "/User/olduser/Mail/Inbox/sub");
  // A mailbox folder that is a link, and an account that is a link.
  Write(outside_ + "/elsewhere/s2.eml", "not this one");
  Write(old + "/User/linked/Mail/Inbox/x.eml", "x");
  ASSERT_EQ(::symlink((outside_ + "/elsewhere").c_str(), (old + "/User/linked/Mail/outbox").c_str()), 0);
  ASSERT_EQ(::symlink((old + "/User/olduser").c_str(), (old + "/User/ghost").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (old + "/User/linked/UserInfo.ini").c_str()), 0);

  auto* page = ShowImport();
  ASSERT_NE(page, nullptr);
  ShowTab(page, 2);
  page->Load4xDirectory(QString::fromStdString(old));
  auto* list = Child<QTreeWidget>(page, "lv4xUsers");
  // "ghost" is a link to an account directory and is not listed; "linked" is listed, but its
  // linked UserInfo.ini gives it no digest.
  EXPECT_EQ(Column(list, 0), (QStringList{U("linked"), U("olduser")}));
  // The digest column shows a fixed mask when a digest exists and is empty otherwise, and no
  // column may show the raw digest.
  EXPECT_EQ(Column(list, 2), (QStringList{QString(), U("********")}));
  for (int c = 0; c < list->columnCount(); ++c)
    for (const QString& t : Column(list, c)) EXPECT_FALSE(t.contains(U("0123"))) << t.toStdString();

  ChooseDomain(page, "alpha.test");
  TBoxAnswerer answer(QMessageBox::Ok);
  list->selectAll();
  // Selecting both accounts fails on "linked", and nothing is written, olduser included.
  page->Import();  // "linked" has no digest: nothing written
  EXPECT_EQ(answer.Text(), U("密码不能为空!"));
  EXPECT_FALSE(AccountExists("olduser"));

  SelectOnly(list, Row(list, U("olduser")));
  // A quota of -1 is kept as -1 in the written account.
  Child<QSpinBox>(page, "ed4xQuota")->setValue(-1);
  page->Import();
  EXPECT_EQ(answer.Count(), 1);
  const std::string ini = Account("olduser");
  // The old digest is copied in upper case rather than digested again.
  EXPECT_TRUE(Has(ini, "Password=0123456789ABCDEF0123456789ABCDEF")) << ini;
  EXPECT_TRUE(Has(ini, "FullName=Old User")) << ini;
  EXPECT_TRUE(Has(ini, "MailboxQuota=-1")) << ini;
  EXPECT_EQ(Account("olduser", "Mail/Inbox/m1.eml"), "Subject: one\r\n\r\nbody\r\n");
  // The old "outbox" folder becomes "Sent".
  EXPECT_EQ(Account("olduser", "Mail/Sent/s1.eml"), "Subject: sent\r\n\r\nbody\r\n");
  // symlink_status is used so that a dangling link would still count as existing; the linked file
  // is not copied at all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.path("Domains/alpha.test/Users/olduser/Mail/Inbox/m2.eml"))));
  // Subfolders inside a mailbox are not copied.
  EXPECT_FALSE(fs::exists(store.path("Domains/alpha.test/Users/olduser/Mail/Inbox/sub")));

  // The linked folder is not followed either (straight through the copier).
  const std::string dest = outside_ + "/dest";
  fs::create_directories(dest);
  // CopyOldMailFolder returns the number of files copied: 0 through the linked outbox, 1 for
  // "INBOX", which matches "Inbox" regardless of case, and 0 under the linked account.
  EXPECT_EQ(console::CopyOldMailFolder(old + "/User/linked", "outbox", dest), 0);
  EXPECT_EQ(console::CopyOldMailFolder(old + "/User/linked", "INBOX", dest), 1);
  EXPECT_EQ(console::CopyOldMailFolder(old + "/User/ghost", "Inbox", dest), 0);
  EXPECT_FALSE(fs::exists(dest + "/s2.eml"));
}

// Find4xBase uses the given directory itself when it has no User folder holding accounts.
TEST_F(ImportTest, OlderTreeWithoutUserFolderIsTheBaseItself) {
  const std::string old = outside_ + "/flat";
  Write(old + "/zed/UserInfo.ini", "FullName=Zed\r\nPassword=AB\r\n");
  EXPECT_EQ(console::Find4xBase(old), old);
  const auto items = console::Read4xAccounts(console::Find4xBase(old));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].userName, "zed");
  EXPECT_EQ(items[0].fullName, "Zed");
  // Once User/x/UserInfo.ini exists, the base moves to the User folder.
  Write(old + "/User/x/UserInfo.ini", "");
  EXPECT_EQ(console::Find4xBase(old), old + "/User");
}

// ImportName lower-cases ASCII letters and keeps other bytes; it refuses empty names, leading
// dots, separators, control characters, leading spaces and '@'.
TEST(ImportNames, GuardLowerCasesAndRefuses) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"Alice", "alice"}, {"\xE6\x9D\x8E", "\xE6\x9D\x8E"}, {"a.b-c_d", "a.b-c_d"}, {"", nullptr}, {"..", nullptr},
      {".", nullptr},     {"a/b", nullptr},                 {"a\\b", nullptr},       {"a\nb", nullptr},
      {" x", nullptr},    {"x@y", nullptr},                 {".profile", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = console::ImportName(c.in);
    if (c.out)
      EXPECT_EQ(r.value_or("<refused>"), c.out) << c.in;
    else
      EXPECT_FALSE(r.has_value()) << c.in;
  }
  // The length limit is 128 bytes: 128 is accepted and 129 is refused.
  EXPECT_FALSE(console::ImportName(std::string(129, 'a')).has_value());
  EXPECT_TRUE(console::ImportName(std::string(128, 'a')).has_value());
  // CandidateQuota takes the text only when all of it is digits; otherwise the given default is
  // used, so "12x" with 5 gives 5 and "" with -1 gives -1.
  EXPECT_EQ(console::CandidateQuota("12", 5), 12);
  EXPECT_EQ(console::CandidateQuota("12x", 5), 5);
  EXPECT_EQ(console::CandidateQuota("", -1), -1);
}

}  // namespace
}  // namespace qv::test
