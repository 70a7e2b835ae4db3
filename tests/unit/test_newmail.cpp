// Message composition (NewMail) and the Message members that pass a message
// on (SaveToBox, ForwardMessage, Repost, ReplyMessage, the read receipt),
// end to end over a fixture store: composed messages are delivered or saved,
// then read back with the Message object.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "automation/WebHostMemory.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "messages/ucMessage.h"
#include "messages/ucNewMail.h"
#include "store/uCommon.h"
#include "store/uStore.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

using test::HeaderNames;

namespace fs = std::filesystem;

// User.ini text that Account writes for every fixture user: both quota keys are -1 and a fixed
// CreatedDate. The sending tests rely on these accounts taking delivered mail.
const char* const kUnlimited = "MailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\n";
const char* const kDomain = "example.com";
// zs's Inbox relative to the store root. Load takes the owner from the segment after "/Users/", so
// this path yields "zs".
const char* const kInbox = "Domains/example.com/Users/zs/Mail/Inbox";
// zs's temporary attachment directory, which NewMail reads attachments from. Attach writes here,
// and tests remove it to start from an empty one.
const char* const kTemp = "Domains/example.com/Users/zs/temp";

// Runs f and returns the what() text of an EQuorvexError it throws, or "<no error>" when f returns
// normally. Any other exception type propagates and fails the test.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EQuorvexError& e) {
    return e.what();
  }
  return "<no error>";
}

// Compares each header name with store::SameText, so a header spelled "bcc" still counts as Bcc.
bool HasHeader(const std::string& text, const std::string& name) {
  for (const std::string& n : HeaderNames(text))
    if (store::SameText(n, name)) return true;
  return false;
}

// A part as "type/subtype", with "+b64" for base64 and "[name]" for a file name.
std::string Shape(const mime::TPart& p) {
  // For example "image" + "/" + "jpeg", then "[photo.jpg]" only when the part carries a file name.
  std::string s = p.MediaType() + "/" + p.SubType();
  if (!p.FileName().empty()) s += "[" + p.FileName() + "]";
  return s;
}

// One level deep only. A multipart top gives "multipart/mixed(text/plain,text/html)" from its
// direct children, and a nested multipart child shows just its own type. A non-multipart top is
// just its Shape.
std::string Shapes(const mime::TPart& top) {
  std::string s = Shape(top);
  if (!top.IsMultipart()) return s;
  s += "(";
  // The flag puts commas between children only, never before the first or after the last.
  bool first = true;
  for (const mime::TPart& c : top.Children()) {
    if (!first) s += ",";
    s += Shape(c);
    first = false;
  }
  return s + ")";
}

// Each test starts from a fresh StoreTest store with example.com enabled and two accounts, zs and
// ls, each with an Inbox. zs also has Drafts and Sent, and the session is logged in as zs.
class NewMailTest : public test::StoreTest {
 protected:
  void SetUp() override {
    store.put("Domains/example.com/Domain.ini", "Enabled=True\r\n");
    fs::create_directories(store.path("Domains/example.com/Aliases"));
    Account("zs");
    Account("ls");
    fs::create_directories(store.path("Domains/example.com/Users/zs/Mail/Drafts"));
    fs::create_directories(store.path("Domains/example.com/Users/zs/Mail/Sent"));
    // Session values go into the memory web host. NewMail reads the sender account and the owner
    // of the temporary directory from them, so changing them mid-test changes whose files are
    // used.
    LogIn("example.com", "zs");
  }

  void Account(const std::string& user) {
    store.put("Domains/example.com/Users/" + user + "/User.ini", kUnlimited);
    fs::create_directories(store.path("Domains/example.com/Users/" + user + "/Mail/Inbox"));
  }
  void LogIn(const std::string& domain, const std::string& user) {
    web.Set("DomainName", TVariant(domain));
    web.Set("UserName", TVariant(user));
  }
  // Writes one file into zs's temporary directory, where composition picks up attachments.
  void Attach(const std::string& name, const std::string& bytes) { store.put(std::string(kTemp) + "/" + name, bytes); }

  // The message files of a folder (names sorted; ids sort by time).
  std::vector<std::string> Files(const std::string& rel) const {
    return store::ListFiles(store.path(rel));
  }
  // Raw file contents in the same order as Files, for checks on the bytes as written rather than
  // as parsed.
  std::vector<std::string> Texts(const std::string& rel) const {
    std::vector<std::string> out;
    for (const std::string& n : Files(rel)) out.push_back(store.get(rel + "/" + n));
    return out;
  }
  TRef<TMessage> Load(const std::string& rel, const std::string& id) const {
    // The owner comes from the path. For kInbox, find("/Users/") + 7 points just past that
    // segment, and the substring up to the next '/' is "zs". The rel argument must contain
    // "/Users/".
    std::string dir = store.path(rel);
    std::size_t slash = rel.find("/Users/") + 7;
    std::string user = rel.substr(slash, rel.find('/', slash) - slash);
    return MakeRef<TMessage>(kDomain, user, dir, id);
  }
  // The only message of a folder, read back by the Message object.
  TRef<TMessage> Only(const std::string& rel) const {
    auto files = Files(rel);
    EXPECT_EQ(files.size(), 1u) << rel;
    // An empty folder gives a default message after the failed expectation, so the test goes on
    // without indexing an empty vector.
    if (files.empty()) return MakeRef<TMessage>();
    return Load(rel, files[0]);
  }
  std::vector<TQueueFile> Queue() const {
    std::vector<TQueueFile> out;
    for (const auto& name : Files("Queue")) {
      TQueueFile q;
      // A queue file that fails to parse is recorded as a failure but still pushed as a default
      // TQueueFile, so the count keeps matching the files.
      EXPECT_TRUE(ParseQueueFile(store.get("Queue/" + name), q));
      out.push_back(q);
    }
    return out;
  }
  // A message from zs to ls with a non-ASCII display name and subject, a two-line plain body and
  // an HTML body. Each test overrides only the fields it checks.
  TRef<TNewMail> Composed() {
    auto m = MakeRef<TNewMail>();
    m->put_From("张三 <zs@example.com>");
    m->put_MailTo("ls@example.com");
    m->put_Subject("测试 subject");
    m->put_BodyText("plain body\r\nline 2");
    m->put_BodyHTML("<p>html body</p>");
    return m;
  }

  // Members are built in declaration order, so web exists before scope installs web.Host() for the
  // fixture's lifetime.
  TMemoryWebHost web;
  TWebHostScope scope{web.Host()};
};

// ---- Building: the structure by format and attachments ------------------------------

TEST_F(NewMailTest, StructureByFormatAndAttachments) {
  struct TCase {
    std::int32_t format;
    bool attachment;
    std::string shape;
  };
  // Format 0 pairs text and HTML, with "alternative" alone and "mixed" once there is an
  // attachment. Formats 1 and 2 drop the HTML part. Format -1 gives a mixed wrapper even around a
  // lone text part.
  const TCase cases[] = {
      {0, false, "multipart/alternative(text/plain,text/html)"},
      {0, true, "multipart/mixed(text/plain,text/html,image/jpeg[photo.jpg])"},
      {1, false, "text/plain"},
      {1, true, "multipart/mixed(text/plain,image/jpeg[photo.jpg])"},
      {2, true, "multipart/mixed(text/plain,image/jpeg[photo.jpg])"},
      {-1, false, "multipart/mixed(text/plain)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("MailFormat " + std::to_string(c.format) + (c.attachment ? " with" : " without") +
                 " attachment");
    // Both directories are reset per case, so Files sees only this case's draft and no attachment
    // carries over.
    fs::remove_all(store.path(kTemp));
    fs::remove_all(store.path("Domains/example.com/Users/zs/Mail/Drafts"));
    fs::create_directories(store.path("Domains/example.com/Users/zs/Mail/Drafts"));
    // The length 10 is given explicitly because the bytes hold a NUL, where the plain C-string
    // constructor would stop.
    if (c.attachment) Attach("photo.jpg", std::string("\xFF\xD8\xFF\xE0\0\x01jpeg", 10));

    auto m = Composed();
    m->put_MailFormat(c.format);
    // 0 is the success result of SaveToFile throughout these tests.
    EXPECT_EQ(m->SaveToFile("Drafts"), 0);
    auto files = Files("Domains/example.com/Users/zs/Mail/Drafts");
    ASSERT_EQ(files.size(), 1u);
    // The same length as the 49-character id the hostile-names test stores by hand.
    EXPECT_EQ(files[0].size(), 49u);  // a message id
    const std::string text = store.get("Domains/example.com/Users/zs/Mail/Drafts/" + files[0]);
    auto stored = Load("Domains/example.com/Users/zs/Mail/Drafts", files[0]);
    // The stored file is parsed back with TMessage, so the shape is what a reader sees, not what
    // the composer intended.
    EXPECT_EQ(Shapes(stored->Parsed().Top()), c.shape);
    EXPECT_NE(text.find("\r\nX-Mailer: Brelkin Quorvex 5.2.2 CHS\r\n"), std::string::npos);
    EXPECT_EQ(stored->get_Subject(), "测试 subject");
    // A single part's body ends with the line break the text gets.
    EXPECT_EQ(stored->get_Text(), c.shape == "text/plain" ? "plain body\r\nline 2\r\n" : "plain body\r\nline 2");
    // Only format 0 keeps an HTML part to read back.
    if (c.format == 0) {
      EXPECT_EQ(stored->get_HTMLText(), "<p>html body</p>");
    }

    // The text parts of a multipart message are base64; the single plain
    // part keeps the library's choice (7bit for this text).
    const bool multipart = c.shape.rfind("multipart", 0) == 0;
    // Comparing the find result with the multipart flag checks both ways: base64 appears in every
    // multipart case and in no single-part case.
    EXPECT_EQ(text.find("Content-Transfer-Encoding: base64\r\n") != std::string::npos,
              multipart) << text;
    // The MIME preamble text appears only for format 0, whatever the attachment.
    EXPECT_EQ(text.find("This is a multi-part message in MIME format.") != std::string::npos,
              c.format == 0) << text;
    if (c.attachment) {
      auto a = stored->get_Attachments();
      ASSERT_EQ(a->get_Count(), 1);
      EXPECT_EQ(a->get_Item(0)->get_Name(), "photo.jpg");
      EXPECT_EQ(a->get_Item(0)->get_ContentDisposition(), "attachment");
    }
    // Every line of the written text ends in CR LF.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    // The find above checks only the first LF, so the file's end is checked separately for a
    // closing CR LF.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

// Line breaks in the subject and a LF in Organization fold into spaces. The smuggled "Bcc:" stays
// inside the Organization value and never becomes a header of its own.
TEST_F(NewMailTest, NonAsciiPlainMessageRoundTrip) {
  auto m = Composed();
  m->put_MailFormat(1);
  m->put_BodyText("中文正文\r\n第二行");
  m->put_Subject("主题\r\n续");
  m->put_Organization("Org\nBcc: x@far.example");
  EXPECT_EQ(m->SaveToFile("Drafts"), 0);
  auto got = Only("Domains/example.com/Users/zs/Mail/Drafts");
  EXPECT_EQ(Shapes(got->Parsed().Top()), "text/plain");
  // A single plain part keeps the body as given, without the trailing CR LF the ASCII body gets in
  // the structure test.
  EXPECT_EQ(got->get_Text(), "中文正文\r\n第二行");  // encoded by the library: unchanged
  EXPECT_EQ(got->get_Subject(), "主题 续");
  EXPECT_EQ(got->get_Header("Organization"), "Org Bcc: x@far.example");
  EXPECT_EQ(got->get_Header("Bcc"), "");
}

// Extensions match in any case ("a.JPG"). An unknown or missing extension falls back to
// application/octet-stream.
TEST_F(NewMailTest, AttachmentMediaTypeFromExtension) {
  EXPECT_EQ(mime::MediaTypeForFileName("a.JPG"), "image/jpeg");
  EXPECT_EQ(mime::MediaTypeForFileName("readme.txt"), "text/plain");
  EXPECT_EQ(mime::MediaTypeForFileName("data.xyz"), "application/octet-stream");
  EXPECT_EQ(mime::MediaTypeForFileName("noext"), "application/octet-stream");
}

// ---- Saving, reopening and the temporary directory ------------------------------------

TEST_F(NewMailTest, SaveToFileKeepsBccAndLoadFromFileRestoresEverything) {
  // A non-ASCII file name and a binary blob with a NUL and a 0xFF byte, to check that both survive
  // a save and reload byte for byte.
  Attach("报告.txt", "第一行\r\nsecond line\r\n");
  Attach("blob.bin", std::string("\0\1\2\3\xFF", 5));
  auto m = Composed();
  // Written with a space after the comma. The reloaded MailTo has none, as the later expectation
  // shows.
  m->put_MailTo("ls@example.com, Wang <ww@far.example>");
  m->put_Cc("cc@far.example");
  m->put_Bcc("hidden@far.example");
  m->put_ReplyTo("reply@example.com");
  m->put_Organization("Org Ltd");
  m->put_References("<a@x>,<b@x>");
  m->put_AllowDispositionNotification(true);  // never in a saved copy
  EXPECT_EQ(m->SaveToFile("drafts"), 0);      // folder names in any case

  auto files = Files("Domains/example.com/Users/zs/Mail/Drafts");
  ASSERT_EQ(files.size(), 1u);
  const std::string text = store.get("Domains/example.com/Users/zs/Mail/Drafts/" + files[0]);
  EXPECT_TRUE(HasHeader(text, "Bcc"));
  EXPECT_FALSE(HasHeader(text, "Disposition-Notification-To"));
  // A saved draft carries the store's unread mark.
  EXPECT_TRUE(store::IsUnread(store.path("Domains/example.com/Users/zs/Mail/Drafts/" + files[0])));
  // Masking with others_all must leave nothing, so the saved file gives no access to other users.
  EXPECT_EQ(fs::status(store.path("Domains/example.com/Users/zs/Mail/Drafts/" + files[0])).permissions() &
                fs::perms::others_all,
            fs::perms::none);

  // Reopen in a new object: the temporary directory is emptied first.
  fs::remove_all(store.path(kTemp));
  // A stale file is placed only after the old directory is cleared. The listing after the load
  // holds just the two restored attachments, so loading emptied the directory first.
  Attach("stale.txt", "old");
  auto r = MakeRef<TNewMail>();
  // The result is false here just as for the refused hostile loads, so the field checks below, not
  // the return value, show that loading worked.
  EXPECT_FALSE(r->LoadFromFile("Drafts", files[0]));
  EXPECT_EQ(r->get_MailTo(), "ls@example.com,Wang <ww@far.example>");
  EXPECT_EQ(r->get_Cc(), "cc@far.example");
  EXPECT_EQ(r->get_Bcc(), "hidden@far.example");
  EXPECT_EQ(r->get_References(), "<a@x>,<b@x>");
  EXPECT_EQ(r->get_From(), "张三 <zs@example.com>");
  EXPECT_EQ(r->get_ReplyTo(), "reply@example.com");
  EXPECT_EQ(r->get_Organization(), "Org Ltd");
  EXPECT_EQ(r->get_Subject(), "测试 subject");
  EXPECT_EQ(r->get_BodyText(), "plain body\r\nline 2");
  EXPECT_EQ(r->get_BodyHTML(), "<p>html body</p>");
  // ListFiles order puts "blob.bin" before the non-ASCII name.
  EXPECT_EQ(store::ListFiles(store.path(kTemp)), (std::vector<std::string>{"blob.bin", "报告.txt"}));
  EXPECT_EQ(store.get(std::string(kTemp) + "/报告.txt"), "第一行\r\nsecond line\r\n");
  EXPECT_EQ(store.get(std::string(kTemp) + "/blob.bin"), std::string("\0\1\2\3\xFF", 5));

  // Saving the reopened message again gives the same message.
  EXPECT_EQ(r->SaveToFile("Drafts"), 0);
  auto again = Files("Domains/example.com/Users/zs/Mail/Drafts");
  ASSERT_EQ(again.size(), 2u);
  // Picks whichever of the two Drafts files is not the original, since the sorted order alone does
  // not say which is new.
  auto second = Load("Domains/example.com/Users/zs/Mail/Drafts", again[1] == files[0] ? again[0] : again[1]);
  EXPECT_EQ(Shapes(second->Parsed().Top()),
            "multipart/mixed(text/plain,text/html,application/octet-stream[blob.bin],text/plain[报告.txt])");
  // get_Recipients lists each To address on its own line, each ending in CR LF.
  EXPECT_EQ(second->get_Recipients(), "ls@example.com\r\nWang <ww@far.example>\r\n");
}

TEST_F(NewMailTest, LoadFromFileRestoresHostileAttachmentNamesAsBaseNames) {
  const std::string boundary = "b1";
  // Each part is one base64 attachment whose body, "aGVsbG8=", reads back as "hello" (checked for
  // "x" at the end).
  auto part = [&](const std::string& disposition) {
    return "--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" + disposition +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n";
  };
  const std::string text =
      "From: a@far.example\r\nTo: zs@example.com\r\nSubject: names\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
      std::string("--b1\r\nContent-Type: text/plain\r\n\r\nbody\r\n") +
      part("Content-Disposition: attachment; filename=\"../../x\"") +
      part("Content-Disposition: attachment; filename=\"a/b\"") +
      part("Content-Disposition: attachment; filename=\"c\\\\d\"") +
      part("Content-Disposition: attachment; filename=\"..\"") +
      part("Content-Disposition: attachment; filename=\"=?utf-8?B?Li4vLi4vVXNlci5pbmk=?=\"") +
      part("Content-Disposition: attachment; filename=\"e\tf\"") + "--b1--\r\n";
  // The 49-character id matches the length SaveToFile's ids have.
  store.put(std::string(kInbox) + "/20240101000000000ABCDEF0123456789ABCDEF0123456789", text);
  const std::string userIni = store.get("Domains/example.com/Users/zs/User.ini");

  auto m = MakeRef<TNewMail>();
  // The names reduce to base names: "../../x" to x, "a/b" to b, the backslash name to d, the tab
  // name to ef, and the encoded name to User.ini. The ".." part yields no file.
  EXPECT_FALSE(m->LoadFromFile("Inbox", "20240101000000000ABCDEF0123456789ABCDEF0123456789"));
  // "../User.ini" encoded: its base name lands in temp, User.ini is untouched.
  EXPECT_EQ(store::ListFiles(store.path(kTemp)),
            (std::vector<std::string>{"User.ini", "b", "d", "ef", "x"}));
  // The account's own User.ini is unchanged, so the decoded name was written only inside temp.
  EXPECT_EQ(store.get("Domains/example.com/Users/zs/User.ini"), userIni);
  EXPECT_FALSE(store.exists("x"));
  EXPECT_FALSE(store.exists("Domains/example.com/x"));
  EXPECT_EQ(store.get(std::string(kTemp) + "/x"), "hello");
}

TEST_F(NewMailTest, HostileNamesFromThePageNeverLeaveTheirDirectories) {
  store.put("Domains/example.com/Users/zs/keep.txt", "keep");
  auto m = MakeRef<TNewMail>();
  // Traversal names given to DeleteAttachment must leave keep.txt, one level above temp, in place.
  m->DeleteAttachment("../keep.txt");
  m->DeleteAttachment("..");
  EXPECT_TRUE(store.exists("Domains/example.com/Users/zs/keep.txt"));
  EXPECT_FALSE(m->LoadFromFile("..", "keep.txt"));
  EXPECT_FALSE(m->LoadFromFile("Inbox", "../../keep.txt"));
  // Refused loads do not even create the temporary directory.
  EXPECT_FALSE(store.exists(kTemp));
  // SaveToFile throws both for a folder that climbs out of the mailbox and for an unknown folder,
  // and creates neither.
  EXPECT_NE(ErrorText([&] { m->SaveToFile("../../.."); }), "<no error>");
  EXPECT_NE(ErrorText([&] { m->SaveToFile("NoSuchFolder"); }), "<no error>");
  EXPECT_FALSE(store.exists("Domains/example.com/Users/zs/Mail/NoSuchFolder"));
  // zs's directory still holds only User.ini and keep.txt, so no stray file was written there.
  EXPECT_EQ(store::ListFiles(store.path("Domains/example.com/Users/zs")), (std::vector<std::string>{"User.ini", "keep.txt"}));
  // No plain file was left at the store root.
  EXPECT_TRUE(store::ListFiles(store.root()).empty());

  // A session whose names fail the path guard is nobody.
  LogIn("..", "zs");
  // With ".." as the domain, saving reports 0 yet writes nothing into zs's Drafts.
  EXPECT_EQ(m->SaveToFile("Drafts"), 0);
  EXPECT_TRUE(Files("Domains/example.com/Users/zs/Mail/Drafts").empty());
  EXPECT_EQ(ErrorText([&] { m->Send(); }), "请先登录! 只有登录后才能发送邮件");
}

TEST_F(NewMailTest, TemporaryDirectoryMembers) {
  auto m = MakeRef<TNewMail>();
  EXPECT_TRUE(m->get_Attachments().AsArray().empty());  // no directory yet
  EXPECT_EQ(m->get_AttachmentsCount(), 0);
  Attach("b.txt", "12345");
  Attach("a.txt", "123");
  store.put(std::string(kTemp) + "/sub/c.txt", "1234567");
  // Only top-level files are listed, sorted, so a.txt comes before b.txt although written after
  // it, and sub/c.txt is left out.
  EXPECT_EQ(m->get_Attachments(), TVariant(TVariant::TArray{TVariant("a.txt"), TVariant("b.txt")}));
  EXPECT_EQ(m->get_AttachmentsCount(), 3);  // subdirectories included
  // 5 + 3 + 7 bytes: the size counts the subdirectory's file, as the count does.
  EXPECT_EQ(m->get_AttachmentsSize(), 15.0);

  // Deletion matches names in any case, and a missing name is ignored without an error.
  m->DeleteAttachment("A.TXT");  // names in any case
  m->DeleteAttachment("missing");
  EXPECT_EQ(m->get_Attachments(), TVariant(TVariant::TArray{TVariant("b.txt")}));

  m->put_Subject("s");
  m->put_MailFormat(1);
  m->put_AllowDispositionNotification(true);
  // Clear empties the fields, sets MailFormat back to 0 and deletes the top-level temp files. It
  // leaves AllowDispositionNotification true and sub/c.txt in place.
  m->Clear();
  EXPECT_EQ(m->get_Subject(), "");
  EXPECT_EQ(m->get_MailFormat(), 0);
  EXPECT_TRUE(m->get_AllowDispositionNotification());
  EXPECT_TRUE(m->get_Attachments().AsArray().empty());
  EXPECT_EQ(m->get_AttachmentsCount(), 1);  // the subdirectory's file stays

  // Shared by every composition of the user; nobody logged in sees nothing.
  Attach("d.txt", "x");
  // A brand-new object sees d.txt, so the directory belongs to the user, not to one object.
  EXPECT_EQ(MakeRef<TNewMail>()->get_Attachments().AsArray().size(), 1u);
  // With no session user, nothing is listed, and ClearAttachments deletes nothing from zs's
  // directory.
  LogIn("", "");
  EXPECT_TRUE(m->get_Attachments().AsArray().empty());
  m->ClearAttachments();
  EXPECT_TRUE(store.exists(std::string(kTemp) + "/d.txt"));
}

TEST_F(NewMailTest, WebMembersNeedARequest) {
  auto m = MakeRef<TNewMail>();
  // Replaces the fixture's host with an empty one for this scope. Every listed member must then
  // throw rather than act without a request.
  TWebHostScope none{TWebHost{}};
  for (auto call : std::vector<std::function<void()>>{
           [&] { m->Send(); }, [&] { m->SaveToFile("Drafts"); }, [&] { m->LoadFromFile("Inbox", "x"); },
           [&] { m->get_Attachments(); }, [&] { m->Clear(); }, [&] { m->get_AttachmentsSize(); }})
    EXPECT_NE(ErrorText(call), "<no error>");
}

// ---- Sending ---------------------------------------------------------------------

TEST_F(NewMailTest, SendRecipientLists) {
  // "queued" counts queue files. Each remote recipient gets its own file, while local recipients
  // such as ls are delivered straight to their Inbox.
  struct TCase {
    std::string to, cc, bcc;
    std::string error;      // empty: sent
    std::size_t queued = 0;
  };
  // A single trailing comma is accepted, but an empty entry between or after addresses is
  // rejected. The error text differs by which list holds the bad address.
  const TCase cases[] = {
      {"a@far.example,", "", "", "", 1},                                     // trailing comma
      {"a@far.example, B <b@far.example>", "c@far.example", "d@far.example", "", 4},
      {"a@far.example,,b@far.example", "", "", "收件人之一的邮件地址是无效的"},  // two commas
      {"", "", "", "", 0},                                                   // nobody
      {"a@far.example", "bob", "", "抄送收件人之一的邮件地址是无效的"},     // CC without '@'
      {"a@far.example", "", "x@y@far.example", "暗送收件人之一的邮件地址是无效的"},
      {"a@far.example", "", "d@far.example,,", "暗送收件人之一的邮件地址是无效的"},
      // An empty local part or domain names no mailbox.
      {"a@far.example", "", "@x", "暗送收件人之一的邮件地址是无效的"},
      {"x@", "", "", "收件人之一的邮件地址是无效的"},
      {"a@far.example", "<@far.example>", "", "抄送收件人之一的邮件地址是无效的"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.to + " | " + c.cc + " | " + c.bcc);
    // The queue is cleared per case, so the count and the existence check see only this case.
    fs::remove_all(store.path("Queue"));
    auto m = Composed();
    m->put_MailTo(c.to);
    m->put_Cc(c.cc);
    m->put_Bcc(c.bcc);
    if (c.error.empty()) {
      EXPECT_TRUE(m->Send());
      EXPECT_EQ(Queue().size(), c.queued);
    } else {
      EXPECT_EQ(ErrorText([&] { m->Send(); }), c.error);
      // A rejected list writes nothing at all, not even the Queue directory.
      EXPECT_FALSE(store.exists("Queue"));
    }
  }
}

TEST_F(NewMailTest, SendDeliversTheComposedMessage) {
  Attach("note.txt", "attached text\r\n");
  auto m = Composed();
  m->put_From("Somebody Else <boss@elsewhere.example>");  // typed by the page
  m->put_MailTo("ls@example.com");
  m->put_Cc("x@far.example");
  m->put_Bcc("zs@example.com");
  m->put_AllowDispositionNotification(true);
  // The line break in the subject folds into a space, so the "Bcc:" text cannot become a header.
  m->put_Subject("line one\r\nBcc: injected@far.example");
  EXPECT_TRUE(m->Send());

  // The envelope sender is the logged-in account; the From header as typed.
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  // The envelope sender comes from the session account, whatever From the page typed.
  EXPECT_EQ(queue[0].from, "zs@example.com");
  // Only the remote Cc is queued. ls (To) and zs (Bcc) are local and delivered directly.
  EXPECT_EQ(queue[0].to, "x@far.example");

  const std::string text = Texts("Domains/example.com/Users/ls/Mail/Inbox").at(0);
  // The delivered copy has no Bcc header, though a saved draft keeps one.
  EXPECT_FALSE(HasHeader(text, "Bcc")) << text;
  EXPECT_TRUE(HasHeader(text, "Disposition-Notification-To"));
  EXPECT_NE(text.find("\r\nX-Mailer: Brelkin Quorvex 5.2.2 CHS\r\n"), std::string::npos);
  // rfind with position 0 tests a prefix: the delivered file begins with the Return-Path line.
  EXPECT_EQ(text.rfind("Return-Path: <zs@example.com>\r\n", 0), 0u);

  auto got = Only("Domains/example.com/Users/ls/Mail/Inbox");
  EXPECT_EQ(got->get_From(), "Somebody Else <boss@elsewhere.example>");
  EXPECT_EQ(got->get_Subject(), "line one Bcc: injected@far.example");
  EXPECT_EQ(Shapes(got->Parsed().Top()), "multipart/mixed(text/plain,text/html,text/plain[note.txt])");
  EXPECT_EQ(got->get_Cc(), "x@far.example\r\n");
  // The receipt address is taken from the From header as typed, not from the session account.
  EXPECT_EQ(got->get_Header("Disposition-Notification-To"), "Somebody Else <boss@elsewhere.example>");

  // The Bcc recipient got it too; the temporary directory is left as it was.
  EXPECT_EQ(Files(kInbox).size(), 1u);
  EXPECT_TRUE(store.exists(std::string(kTemp) + "/note.txt"));
  // Sending files no copy in Sent by itself.
  EXPECT_TRUE(Files("Domains/example.com/Users/zs/Mail/Sent").empty());
}

// A user signature follows the body after one blank line. The domain signature follows after three
// blank lines when alone, or one after the user signature. HTML turns each CR LF into <br> and
// each space into &nbsp;.
TEST_F(NewMailTest, SignatureCombinations) {
  struct TCase {
    bool userAllowed, domainAllowed;
    std::string plain, html;
  };
  const TCase cases[] = {
      {false, false, "Body", "<b>B</b>"},
      {false, true, "Body\r\n\r\n\r\n\r\nDomain sig", "<b>B</b><br><br><br><br>Domain&nbsp;sig"},
      {true, false, "Body\r\n\r\nZs  one\r\ntwo", "<b>B</b><br><br>Zs&nbsp;&nbsp;one<br>two"},
      {true, true, "Body\r\n\r\nZs  one\r\ntwo\r\n\r\nDomain sig",
       "<b>B</b><br><br>Zs&nbsp;&nbsp;one<br>two<br><br>Domain&nbsp;sig"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.userAllowed) + std::to_string(c.domainAllowed));
    // Each case stores fresh domain and user settings with SetInfo before Send reads them.
    auto domain = MakeRef<TDomain>();
    domain->BindDomain(kDomain);
    domain->put_AllowSignature(c.domainAllowed);
    domain->put_Signature("Domain sig");
    domain->SetInfo();
    auto user = MakeRef<TUser>();
    user->BindUser("zs@example.com");
    user->put_AllowSignature(c.userAllowed);
    user->put_Signature("Zs  one\r\ntwo");
    user->SetInfo();
    // ls's Inbox is removed per case, so Only finds just this case's delivery.
    fs::remove_all(store.path("Domains/example.com/Users/ls/Mail/Inbox"));

    auto m = Composed();
    m->put_BodyText("Body");
    m->put_BodyHTML("<b>B</b>");
    EXPECT_TRUE(m->Send());
    auto got = Only("Domains/example.com/Users/ls/Mail/Inbox");
    EXPECT_EQ(got->get_Text(), c.plain);
    EXPECT_EQ(got->get_HTMLText(), c.html);
  }
}

// An empty domain and an empty user name each count as not logged in, and nothing is delivered.
TEST_F(NewMailTest, SendWithoutLogin) {
  LogIn("", "zs");
  EXPECT_EQ(ErrorText([&] { Composed()->Send(); }), "请先登录! 只有登录后才能发送邮件");
  LogIn("example.com", "");
  EXPECT_EQ(ErrorText([&] { Composed()->Send(); }), "请先登录! 只有登录后才能发送邮件");
  EXPECT_TRUE(Files("Domains/example.com/Users/ls/Mail/Inbox").empty());
}

// An unknown local recipient makes Send throw, with the delivery error naming the missing user.
TEST_F(NewMailTest, SendReportsAFailedDelivery) {
  auto m = Composed();
  m->put_MailTo("nobody@example.com");
  EXPECT_EQ(ErrorText([&] { m->Send(); }), "邮件发送失败, 错误信息: 用户 [nobody] 不存在!");
}

// ---- Quick sending ---------------------------------------------------------------

TEST_F(NewMailTest, QuickSendEnvelopeAndRecipients) {
  auto m = MakeRef<TNewMail>();
  // "bad" and the empty entry are skipped. The remote address is queued and ls is delivered
  // locally, and the envelope sender is reduced to the bare address.
  m->QuickSend("bad, Far <far@far.example>,,ls@example.com", "Sender <s@example.com>", "Hi\r\nX: y", "text",
               false, 0, false);
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].from, "s@example.com");
  EXPECT_EQ(queue[0].to, "far@far.example");
  // The subject's line break folds to a space, the body follows the blank line, and no
  // MIME-Version header appears.
  EXPECT_NE(queue[0].message.find("\r\nSubject: Hi X: y\r\n\r\ntext"), std::string::npos);
  EXPECT_EQ(queue[0].message.find("MIME-Version"), std::string::npos);
  auto got = Only("Domains/example.com/Users/ls/Mail/Inbox");
  EXPECT_EQ(got->get_Text(), "text");
  EXPECT_EQ(got->get_ReturnPath(), "s@example.com");
  // After QuickSend, Parsed() describes the sent message, whose To keeps the two usable addresses.
  EXPECT_EQ(m->Parsed().AddressList("To").size(), 2u);

  // A system message leaves with an empty envelope sender.
  fs::remove_all(store.path("Queue"));
  // The static notice form sends with an empty envelope sender.
  TNewMail::QuickSendNotice("far@far.example", "Mailer-Daemon@example.com", "notice", "n", true, 1, true);
  queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].from, "");

  // Past the loop limit nothing is delivered, and nothing is reported.
  fs::remove_all(store.path("Queue"));
  // Passing 11 where the first call passed 0 sends nothing and throws nothing.
  EXPECT_NO_THROW(m->QuickSend("far@far.example", "s@example.com", "s", "c", false, 11, false));
  EXPECT_FALSE(store.exists("Queue"));
}

TEST_F(NewMailTest, LateBinding) {
  // The object is created by name and driven only through the late-bound property and call
  // helpers.
  TRef<TAutoObject> m = CreateObject("Quorvex.NewMail");
  PutProp(*m, "From", "zs@example.com");
  PutProp(*m, "MailTo", "ls@example.com");
  PutProp(*m, "Subject", "late");
  PutProp(*m, "BodyText", "b");
  PutProp(*m, "MailFormat", 1);
  PutProp(*m, "Importance", 1);
  // Importance and ContentLocation accept a value but read back as 0 and empty, and Head returns
  // empty for Subject.
  EXPECT_EQ(GetProp(*m, "Importance").AsInt(), 0);
  PutProp(*m, "ContentLocation", "x");
  EXPECT_EQ(GetProp(*m, "ContentLocation").AsString(), "");
  EXPECT_EQ(GetProp(*m, "Head", "Subject").AsString(), "");
  EXPECT_EQ(Call(*m, "AttachUserFile", "example.com", "zs").AsInt(), 0);
  // GetEmailName trims the spaces and quotes around the display name. GetEmailAddress returns what
  // is inside the angle brackets.
  EXPECT_EQ(Call(*m, "GetEmailName", " \"Zhang San\" <zs@example.com> ").AsString(), "Zhang San");
  EXPECT_EQ(Call(*m, "GetEmailAddress", " Zhang <zs@example.com> ").AsString(), "zs@example.com");
  EXPECT_EQ(Call(*m, "Send").AsBool(), true);
  // MailFormat 1 gives one plain part, so the body gains a closing CR LF.
  EXPECT_EQ(Only("Domains/example.com/Users/ls/Mail/Inbox")->get_Text(), "b\r\n");
  EXPECT_EQ(Call(*m, "SaveToFile", "Sent").AsInt(), 0);
  EXPECT_EQ(Files("Domains/example.com/Users/zs/Mail/Sent").size(), 1u);
  Call(*m, "QuickSend", "q@far.example", "zs@example.com", "quick", "c");  // optional arguments omitted
  EXPECT_EQ(Queue().size(), 1u);
  Call(*m, "LogEvent", "composed");
  EXPECT_TRUE(GetProp(*m, "Attachments").IsArray());
  Call(*m, "Clear");
  EXPECT_EQ(GetProp(*m, "Subject").AsString(), "");
}

// ---- The Message members that pass a message on ----------------------------------

class MsgPassTest : public NewMailTest {
 protected:
  // A message stored in zs's Inbox, unread.
  TRef<TMessage> Stored(const std::string& text, const std::string& id = NewMessageId()) {
    // The unread bit in the mode makes the message start unread, which the first-read receipt
    // tests rely on.
    store::WriteOptions opt;
    opt.mode = store::kFileMode | store::kUnreadBit;
    EXPECT_TRUE(store::WriteFile(store.path(kInbox) + "/" + id, text, opt));
    return Load(kInbox, id);
  }
  // Sets the domain's automatic receipt switch and zs's full name, which the receipt's subject and
  // body quote.
  void Receipts(bool allowed) {
    auto d = MakeRef<TDomain>();
    d->BindDomain(kDomain);
    d->put_AllowAutoDispositionNotification(allowed);
    d->SetInfo();
    auto u = MakeRef<TUser>();
    u->BindUser("zs@example.com");
    u->put_FullName("张三");
    u->SetInfo();
  }
};

TEST_F(MsgPassTest, ForwardMessageSendsTheChangedMessageWithItsEnvelope) {
  auto m = MakeRef<TMessage>();
  m->put_Source("From: a@far.example\r\nTo: zs@example.com\r\nSubject: original\r\n\r\nbody\r\n");
  m->put_SMTP_From("a@far.example");
  m->DecodeFromSource();
  m->put_Subject("changed");
  // Recipients are separated by CR LF. The remote one is queued with the original envelope sender,
  // and ls gets the changed text directly.
  m->ForwardMessage("x@far.example\r\nls@example.com");
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].from, "a@far.example");
  EXPECT_NE(queue[0].message.find("Subject: changed"), std::string::npos);
  EXPECT_NE(Texts("Domains/example.com/Users/ls/Mail/Inbox").at(0).find("Subject: changed"),
            std::string::npos);
}

TEST_F(MsgPassTest, RepostSendsTheStoredBytes) {
  const std::string text = "From: a@far.example\r\nSubject: stored\r\n\r\nbody\r\n";
  auto m = Stored(text);
  m->put_SMTP_From("a@far.example");
  m->put_Subject("changed");
  // Repost sends the bytes of the stored file, so the changed subject never reaches the queue.
  Call(*m, "Repost", "x@far.example");
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].message, text);
  EXPECT_EQ(queue[0].from, "");  // a new message: no envelope

  // A message without a stored file reposts an empty text.
  fs::remove_all(store.path("Queue"));
  // A message with no stored file still queues one item with an empty text.
  MakeRef<TMessage>()->Repost("x@far.example");
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0].message, "");
}

TEST_F(MsgPassTest, SaveToBoxFilesIntoTheOwnersFolder) {
  auto m = MakeRef<TMessage>();
  m->put_Source("From: a@far.example\r\nSubject: box\r\n\r\nbody\r\n");
  m->put_SMTP_From("a@far.example");
  m->SaveToBox("Drafts");  // no owner: nothing
  EXPECT_TRUE(Files("Domains/example.com/Users/zs/Mail/Drafts").empty());
  // The owner decides whose mailbox SaveToBox writes into. Without one, the earlier call wrote
  // nothing.
  m->put_Owner("zs@example.com");
  m->DecodeFromSource();
  m->put_Subject("boxed");
  Call(*m, "SaveToBox", "Drafts");
  auto texts = Texts("Domains/example.com/Users/zs/Mail/Drafts");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Subject: boxed"), std::string::npos);
  m->SaveToBox("");  // no folder: nothing
  EXPECT_TRUE(Files(kInbox).empty());
}

TEST_F(MsgPassTest, ReplyMessage) {
  struct TCase {
    std::string headers;
    std::string owner;
    std::string to;    // empty: nothing sent
    std::string from;  // envelope sender of the reply
  };
  // Reply-To wins over From. The envelope sender is the owner, or the daemon address when there is
  // no owner. A From naming the daemon address, or no From at all, gets no reply.
  const TCase cases[] = {
      {"From: a@far.example\r\nReply-To: r@far.example\r\n", "zs@example.com", "r@far.example",
       "zs@example.com"},
      {"From: A <a@far.example>\r\n", "", "a@far.example", "Mailer-Daemon@Quorvex"},
      {"From:  Mailer-Daemon@Quorvex\r\n", "zs@example.com", "", ""},
      {"Subject: nobody\r\n", "zs@example.com", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.headers);
    fs::remove_all(store.path("Queue"));
    auto m = MakeRef<TMessage>();
    m->put_Source(c.headers + "Subject: question\r\n\r\nbody\r\n");
    m->DecodeFromSource();
    if (!c.owner.empty()) m->put_Owner(c.owner);
    Call(*m, "ReplyMessage", "the answer");
    auto queue = Queue();
    if (c.to.empty()) {
      EXPECT_TRUE(queue.empty());
      continue;
    }
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].to, c.to);
    EXPECT_EQ(queue[0].from, c.from);
    // The subject gains "Re: " and the given text becomes the body.
    EXPECT_NE(queue[0].message.find("\r\nSubject: Re: question\r\n\r\nthe answer"), std::string::npos);
  }
}

TEST_F(MsgPassTest, ReadReceiptOnFirstReadOnly) {
  Receipts(true);
  auto m = Stored("From: Asker <a@far.example>\r\nDisposition-Notification-To: a@far.example\r\n"
                  "Subject: please confirm\r\n\r\nbody\r\n");
  // Only the change from unread to read sends a receipt, so the queue holds exactly one item.
  m->put_Unread(false);
  m->put_Unread(false);  // already read: no second receipt
  EXPECT_FALSE(m->get_Unread());
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].to, "a@far.example");
  EXPECT_EQ(queue[0].from, "");  // a system message
  const std::string& t = queue[0].message;
  // The receipt's From header is the reader's account.
  EXPECT_NE(t.find("\r\nFrom: zs@example.com\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nSubject: 张三 已读: please confirm\r\n\r\n"), std::string::npos);
  // The check stops at the first two characters of the display time, so it holds whatever the
  // clock says.
  EXPECT_NE(t.find("\r\n\r\n这是邮件收条\r\n收件人: \"张三\" <zs@example.com>\r\n原邮件主题: please confirm\r\n"
                   "此收条表明收件人的电脑上曾显示过此邮件, 显示时间: 20"),
            std::string::npos);
  // The receipt text ends in CR LF.
  EXPECT_EQ(t.substr(t.size() - 2), "\r\n");

  // Marked unread and read again: the first-read rule applies again.
  m->put_Unread(true);
  // Unread is also called as a method, which must not send anything itself.
  Call(*m, "Unread");
  // Setting the property through late binding goes through the same first-read rule, giving the
  // second receipt.
  PutProp(*m, "Unread", false);
  EXPECT_EQ(Queue().size(), 2u);
}

TEST_F(MsgPassTest, NoReadReceiptWhenNotAskedOrNotAllowed) {
  Receipts(true);
  // The receipt address differs from the sender (b versus a), so no receipt is sent. A message
  // without the header also gets none.
  auto other = Stored("From: a@far.example\r\nDisposition-Notification-To: b@far.example\r\nSubject: s\r\n\r\nx\r\n");
  other->put_Unread(false);
  auto none = Stored("From: a@far.example\r\nSubject: s\r\n\r\nx\r\n");
  none->put_Unread(false);
  EXPECT_FALSE(store.exists("Queue"));
  EXPECT_FALSE(none->get_Unread());

  // With the domain switch off, even a matching request sends nothing, yet the message is still
  // marked read.
  Receipts(false);
  auto asked = Stored("From: a@far.example\r\nDisposition-Notification-To: a@far.example\r\nSubject: s\r\n\r\nx\r\n");
  asked->put_Unread(false);
  EXPECT_FALSE(store.exists("Queue"));
  EXPECT_FALSE(asked->get_Unread());
}

}  // namespace
}  // namespace qv
