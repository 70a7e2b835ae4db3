// The Message object: fixture messages loaded from files and through the mail
// path, the two marks, the write-out, attachments and the inert Recipients.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "automation/Automation.h"
#include "automation/WebHostMemory.h"
#include "messages/ucAttachments.h"
#include "messages/ucMessage.h"
#include "messages/ucRecipients.h"
#include "store/uStore.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

using test::HeaderNames;

// The file is read in binary mode so CR LF pairs and 8-bit bytes stay as they are. A missing
// fixture records a failure and yields an empty string.
std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(QV_TEST_SOURCE_DIR) + "/fixtures/mail/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Returns everything after the first CR LF CR LF. For example, "A: b\r\n\r\nxy" gives "xy". Text
// with no such separator gives an empty body.
std::string Body(const std::string& text) {
  std::size_t p = text.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : text.substr(p + 4);
}

// Only EQuorvexError is caught and turned into its text. Other exceptions propagate and fail the
// test, and a call that throws nothing gives "<no error>".
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EQuorvexError& e) {
    return e.what();
  }
  return "<no error>";
}

// put_Source alone leaves the fields unparsed (see the state-machine test), so the decode here is
// what fills Subject, From and the rest.
TRef<TMessage> FromSource(const std::string& text) {
  auto m = MakeRef<TMessage>();
  m->put_Source(text);
  m->DecodeFromSource();
  return m;
}

class MsgStoreTest : public test::StoreTest {
 protected:
  std::string inbox() { return store.path("Domains/example.com/Users/zs/Mail/Inbox"); }
  // Writes a message file the way delivery does (unread) and loads it.
  TRef<TMessage> Stored(const std::string& id, const std::string& bytes, bool unread = true) {
    // createParents lets the first write make the Inbox folders. The unread mark is a bit in the
    // file mode, so it has to be set here, at write time.
    store::WriteOptions opt;
    opt.createParents = true;
    opt.mode = store::kFileMode | (unread ? store::kUnreadBit : 0);
    EXPECT_TRUE(store::WriteFile(inbox() + "/" + id, bytes, opt));
    // A message built from domain, user, folder and id is loaded from that stored file, not from
    // Source.
    return MakeRef<TMessage>("example.com", "zs", inbox(), id);
  }
};

// ---- Fixture messages ------------------------------------------------------------

struct TExpected {
  const char* file;
  const char* subject;
  const char* fromName;
  const char* fromAddress;
  // Matched as a prefix of Text, and as the whole Text only when it contains CR LF. For example,
  // broken.eml's "first part" is checked as a prefix only.
  const char* text;      // exact
  const char* htmlPart;  // contained in HTMLText
  // Number of entries in the Attachments collection.
  int attachments;
  // Expected get_Importance value, derived from X-Priority; 3 when the header is absent or not a
  // plain number.
  int importance;
};

const TExpected kFixtures[] = {
    {"mixed.eml", "测试邮件 report", "张三", "zs@example.com",
     "你好，世界\r\n第二行 with  spaces\r\n", "<p>你好，<b>世界</b></p>", 2, 1},
    {"related.eml", "带图片的信", "Web Mailer", "web@example.org", "",
     "<img src=\"cid:img001@local\"> 图", 1, 3},
    {"html_only.eml", "Weekly news", "", "news@example.org", "",
     "<html><body>Hello <b>there</b></body></html>", 0, 3},
    {"gbk_plain.eml", "会议通知", "王五", "ww@example.cn", "明天 上午开会\r\n请准时\r\n",
     "明天&nbsp;上午开会<br>请准时<br>", 0, 3},
    {"broken.eml", "Broken one", "", "broken@example.com", "first part", "first&nbsp;part", 1, 3},
};

// Each fixture goes through both ways in: stored as a file and loaded, or parsed from Source. The
// two must agree on every field.
TEST_F(MsgStoreTest, FixtureFieldsFromFileAndFromSource) {
  for (const TExpected& x : kFixtures) {
    SCOPED_TRACE(x.file);
    std::string bytes = Fixture(x.file);
    TRef<TMessage> loaded = Stored("m-" + std::string(x.file), bytes);
    TRef<TMessage> parsed = FromSource(bytes);
    for (TMessage* m : {loaded.get(), parsed.get()}) {
      EXPECT_EQ(m->get_Subject(), x.subject);
      EXPECT_EQ(m->get_FromName(), x.fromName);
      EXPECT_EQ(m->get_FromAddress(), x.fromAddress);
      EXPECT_EQ(m->get_Text().substr(0, std::string(x.text).size()), x.text);
      if (std::string(x.text).find("\r\n") != std::string::npos) {
        EXPECT_EQ(m->get_Text(), x.text);
      }
      EXPECT_NE(m->get_HTMLText().find(x.htmlPart), std::string::npos) << m->get_HTMLText();
      EXPECT_EQ(m->get_Attachments()->get_Count(), x.attachments);
      EXPECT_EQ(m->get_Importance(), x.importance);
      // Size is the length of the raw bytes in both cases, including for a loaded message whose
      // Source is empty.
      EXPECT_EQ(m->get_Size(), static_cast<std::int32_t>(bytes.size()));
    }
    // Only the file-loaded message gets a received time. One parsed from text keeps 0.
    EXPECT_GT(loaded->get_TimeReceived().value, 0);
    EXPECT_EQ(loaded->get_Source(), "");  // a stored message's Source stays empty
    EXPECT_EQ(parsed->get_TimeReceived().value, 0);
  }
}

TEST_F(MsgStoreTest, MixedMessageHeadersAndAddresses) {
  TRef<TMessage> m = Stored("mixed", Fixture("mixed.eml"));
  EXPECT_EQ(m->get_Recipients(), "\"Doe, John\" <john@example.com>\r\nk@example.net\r\n");
  EXPECT_EQ(m->get_Cc(), "Li Si <ls@example.com>\r\n");
  EXPECT_EQ(m->get_ReplyTo(), "\"Zhang San\" <reply@example.com>");
  // ReplyToName and ReplyToAddress both return the whole Reply-To value; neither is split into
  // name and address.
  EXPECT_EQ(m->get_ReplyToName(), "\"Zhang San\" <reply@example.com>");
  EXPECT_EQ(m->get_ReplyToAddress(), "\"Zhang San\" <reply@example.com>");
  EXPECT_EQ(m->get_LastHopIP(), "192.0.2.7");
  EXPECT_EQ(m->get_ReturnPath(), "sender@example.com");
  EXPECT_EQ(m->get_Header("x-mailer"), "Foxmail 5.0");
  // Content-* headers live with the top part and are found too.
  EXPECT_EQ(m->get_Header("CONTENT-TYPE"), "multipart/mixed;\tboundary=\"----=_NextPart_000_0001\"");
  EXPECT_EQ(m->get_Header("X-Missing"), "");
  int y, mo, d, h, n, s, ms;
  DecodeDateTime(m->get_TimeSent().value, y, mo, d, h, n, s, ms);
  // Packs the date as one number, so 2005, 5 and 15 become 20050515.
  EXPECT_EQ(y * 10000 + mo * 100 + d, 20050515);
  // GetEmailName trims the spaces and quotes around the display name. GetEmailAddress takes the
  // part inside the angle brackets.
  EXPECT_EQ(m->GetEmailName("  \"Bob Smith\" <b@x.example> "), "Bob Smith");
  EXPECT_EQ(m->GetEmailAddress(" Bob <b@x.example> "), "b@x.example");
}

TEST(MsgAttachments, NamesTypesLookupAndData) {
  TRef<TMessage> m = FromSource(Fixture("mixed.eml"));
  TRef<TAttachments> list = m->get_Attachments();
  ASSERT_EQ(list->get_Count(), 2);
  TRef<TAttachment> pdf = list->get_Item(0);
  EXPECT_EQ(pdf->get_Name(), "report.pdf");
  // ContentType holds only the major type before the slash.
  EXPECT_EQ(pdf->get_ContentType(), "application");
  EXPECT_EQ(pdf->get_ContentDisposition(), "attachment");
  EXPECT_EQ(list->get_Item(1)->get_Name(), "张三.txt");
  // The decoded bytes are returned as they are, with no conversion of their charset.
  EXPECT_EQ(list->get_Item(1)->part().DecodedBytes(), "\xB8\xBD\xBC\xFE\xC4\xDA\xC8\xDD\r\n");
  // An index equal to Count gives a null reference. Only a negative index raises the error checked
  // next.
  EXPECT_FALSE(list->get_Item(2));  // Count yields null without error
  EXPECT_EQ(ErrorText([&] { list->get_Item(-1); }), "List index out of bounds (-1)");

  // By encoded or decoded file name, any case; an empty name finds nothing.
  for (const char* name : {"=?GBK?B?1cXI/Q==?=.txt", "张三.txt", " 张三.TXT "}) {
    TRef<TAttachment> a = list->GetAttachment(name);
    ASSERT_TRUE(a) << name;
    // SamePart proves that every spelling finds the one second part, not a copy that merely looks
    // the same.
    EXPECT_TRUE(a->part().SamePart(list->get_Item(1)->part()));
  }
  EXPECT_TRUE(list->GetAttachment("REPORT.PDF"));
  EXPECT_FALSE(list->GetAttachment("other.pdf"));
  EXPECT_FALSE(list->GetAttachment(""));

  // GetData writes the decoded bytes to the current response; outside a
  // request it fails.
  TMemoryWebHost host;
  {
    // The scope makes this in-memory host the current request for the block. Once the block ends,
    // GetData has no response to write to and raises an error.
    TWebHostScope scope(host.Host());
    EXPECT_TRUE(Call(*pdf, "GetData").IsEmpty());
  }
  EXPECT_EQ(host.output(), Fixture("report.pdf.bin"));
  EXPECT_NE(ErrorText([&] { pdf->GetData(); }), "<no error>");

  test::TempStore dir;
  EXPECT_TRUE(pdf->SaveToFile(dir.path("out.pdf")));
  EXPECT_EQ(dir.get("out.pdf"), Fixture("report.pdf.bin"));
  // A missing parent folder makes SaveToFile return false rather than throw.
  EXPECT_FALSE(pdf->SaveToFile(dir.path("missing/out.pdf")));
}

TEST(MsgAttachments, InlineImageByContentId) {
  TRef<TMessage> m = FromSource(Fixture("related.eml"));
  TRef<TAttachments> list = m->get_Attachments();
  ASSERT_EQ(list->get_Count(), 1);
  TRef<TAttachment> img = list->get_Item(0);
  // The Content-ID is stored without its angle brackets. Lookup by it ignores case, but a lookup
  // with the brackets finds nothing.
  EXPECT_EQ(img->get_ContentID(), "img001@local");
  EXPECT_EQ(img->get_ContentType(), "image");
  EXPECT_EQ(img->get_Name(), "");
  EXPECT_EQ(img->part().DecodedBytes(), Fixture("inline.png.bin"));
  EXPECT_TRUE(list->GetAttachment("IMG001@local"));
  EXPECT_FALSE(list->GetAttachment("<img001@local>"));
  // No text/plain part: Text empty, HTMLText the HTML part.
  EXPECT_EQ(m->get_Text(), "");
}

// A single non-multipart body with a name still counts as one attachment. The collection is held
// past the end of the block that releases the message and stays usable.
TEST(MsgAttachments, TopLevelPartCountsAndCollectionOutlivesMessage) {
  TRef<TAttachments> list;
  {
    TRef<TMessage> m = FromSource(
        "From: a@b.c\r\nContent-Type: image/gif; name=\"x.gif\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlh\r\n");
    list = m->get_Attachments();
  }
  ASSERT_EQ(list->get_Count(), 1);
  EXPECT_EQ(list->get_Item(0)->get_Name(), "x.gif");
  EXPECT_EQ(list->get_Item(0)->part().DecodedBytes(), "GIF89a");
}

TEST_F(MsgStoreTest, UnreadableFilesStillGiveAMessage) {
  // A missing file still yields a Message object, with this fixed subject and size 0.
  auto missing = MakeRef<TMessage>("example.com", "zs", inbox(), "nosuchfile");
  EXPECT_EQ(missing->get_Subject(), "Load message error!");
  EXPECT_EQ(missing->get_Size(), 0);
  EXPECT_EQ(Stored("empty", "")->get_Subject(), "Load message error!");
  // Text without a header block, binary junk and an mbox separator line.
  for (const std::string& junk : {std::string("just some text\r\nno headers here\r\n"),
                                  std::string("\x01\x02\xff\xfe\x00\x89PNG", 10),
                                  std::string("From someone Sun May 15 2005\r\nSubject: s\r\n\r\nx\r\n")}) {
    TRef<TMessage> m = Stored("junk", junk);
    EXPECT_EQ(m->get_Attachments()->get_Count(), 0);
    m->EncodeToSource();
    EXPECT_FALSE(m->get_Source().empty());
  }
  TRef<TMessage> broken = Stored("broken", Fixture("broken.eml"));
  EXPECT_EQ(broken->get_Subject(), "Broken one");
  // broken.eml keeps its truncated attachment, listed under its file name.
  EXPECT_EQ(broken->get_Attachments()->get_Item(0)->get_Name(), "cut.bin");
}

// ---- Bodies and fields -----------------------------------------------------------

TEST(MsgFields, ImportanceFromXPriority) {
  // Only a bare integer, trimmed of surrounding spaces, gives its value. For example, " 5 " gives
  // 5, while "1 (Highest)", a word or an empty value fall back to 3, as does a missing header.
  const std::pair<const char*, int> cases[] = {
      {"X-Priority: 1\r\n", 1},   {"X-Priority: 1 (Highest)\r\n", 3}, {"", 3},
      {"X-Priority:  5 \r\n", 5}, {"X-Priority: high\r\n", 3},        {"X-Priority:\r\n", 3},
  };
  for (auto& [header, want] : cases) {
    TRef<TMessage> m = FromSource(std::string("Subject: x\r\n") + header + "\r\nbody\r\n");
    EXPECT_EQ(m->get_Importance(), want) << header;
  }
}

TEST(MsgFields, PlainBodyGivesDerivedHtml) {
  TRef<TMessage> m = FromSource("Subject: s\r\n\r\na b\r\nc\r\n");
  EXPECT_EQ(m->get_Text(), "a b\r\nc\r\n");
  // Derived HTML turns each space into &nbsp; and each line end into <br>.
  EXPECT_EQ(m->get_HTMLText(), "a&nbsp;b<br>c<br>");
  TRef<TMessage> lf = FromSource("Subject: s\n\nline1\nline2\n");  // bare LF lines
  // Bare LF line ends come back as CR LF in Text.
  EXPECT_EQ(lf->get_Text(), "line1\r\nline2\r\n");
}

TEST(MsgFields, NewMessageDefaults) {
  auto m = MakeRef<TMessage>();
  // A new message already carries a 49-character id. GenNewID replaces it and returns the new one.
  EXPECT_EQ(m->get_id().size(), 49u);
  EXPECT_TRUE(m->get_Unread());
  EXPECT_FALSE(m->parsedCurrent());
  // An empty Source counts as current while nothing has been changed.
  EXPECT_TRUE(m->sourceCurrent());
  std::string old = m->get_id();
  std::string fresh = m->GenNewID();
  EXPECT_EQ(fresh, m->get_id());
  EXPECT_NE(m->get_id(), old);
  EXPECT_EQ(m->get_Subject(), "");
  EXPECT_EQ(m->get_Attachments()->get_Count(), 0);
}

// ---- The marks and the write-out ---------------------------------------------------

TEST(MsgMarks, MailPathStateMachine) {
  std::string text = Fixture("mixed.eml");
  auto m = MakeRef<TMessage>();
  m->put_Source(text);
  // Size follows put_Source at once, while the fields wait for DecodeFromSource.
  EXPECT_EQ(m->get_Size(), static_cast<std::int32_t>(text.size()));
  EXPECT_FALSE(m->parsedCurrent());
  EXPECT_EQ(m->get_Subject(), "");  // not parsed yet
  m->DecodeFromSource();
  EXPECT_TRUE(m->parsedCurrent());
  EXPECT_TRUE(m->sourceCurrent());
  EXPECT_EQ(m->get_Subject(), "测试邮件 report");

  // From alone leaves the source-current mark: Source stays as it was.
  m->put_From("Other <other@example.com>");
  m->EncodeToSource();
  EXPECT_EQ(m->get_Source(), text);

  // Subject clears it: Source is rebuilt and carries both changes.
  m->put_Subject("[SPAM] 测试邮件 report");
  EXPECT_FALSE(m->sourceCurrent());
  m->EncodeToSource();
  EXPECT_TRUE(m->sourceCurrent());
  // Size keeps the length of the text it was loaded with and is not updated by the rebuild.
  EXPECT_EQ(m->get_Size(), static_cast<std::int32_t>(text.size()));  // Size untouched
  std::string rebuilt = m->get_Source();
  EXPECT_NE(rebuilt, text);
  // Only the header block differs; the body is carried over unchanged.
  EXPECT_EQ(Body(rebuilt), Body(text));

  // DecodeFromSource is a no-op while parsed-current; a new Source re-parses.
  m->DecodeFromSource();
  EXPECT_EQ(m->get_Subject(), "[SPAM] 测试邮件 report");
  m->put_Source(rebuilt);
  m->DecodeFromSource();
  // The rebuilt Source contains both the new Subject and the earlier From change, so a fresh parse
  // returns both.
  EXPECT_EQ(m->get_Subject(), "[SPAM] 测试邮件 report");
  EXPECT_EQ(m->get_FromAddress(), "other@example.com");
  EXPECT_EQ(m->get_Attachments()->get_Count(), 2);
}

TEST_F(MsgStoreTest, FileLoadedMessageBuildsSourceWhenEncoded) {
  // Mend: both marks are set after a file load while Source is empty; the
  // text handed on must still be the message.
  std::string text = Fixture("mixed.eml");
  TRef<TMessage> m = Stored("fwd", text);
  EXPECT_TRUE(m->parsedCurrent());
  EXPECT_TRUE(m->sourceCurrent());
  m->EncodeToSource();
  std::string built = m->get_Source();
  EXPECT_EQ(Body(built), Body(text));
  // The built text parses back to the same subject, so it is a complete message.
  EXPECT_EQ(FromSource(built)->get_Subject(), "测试邮件 report");
  m->EncodeToSource();  // now a no-op
  EXPECT_EQ(m->get_Source(), built);
}

TEST(MsgMarks, StripAndDeleteHeaderReachTheSource) {
  TRef<TMessage> m = FromSource(Fixture("mixed.eml"));
  // Stripping clears the source-current mark, so the next encode drops the attachments from
  // Source.
  m->StripAllAttachment();
  EXPECT_FALSE(m->sourceCurrent());
  EXPECT_EQ(m->get_Attachments()->get_Count(), 0);
  m->EncodeToSource();
  std::string out = m->get_Source();
  EXPECT_EQ(out.find("report.pdf"), std::string::npos);
  TRef<TMessage> again = FromSource(out);
  EXPECT_EQ(again->get_Attachments()->get_Count(), 0);
  // Only attachments go. The text and HTML parts survive the strip and a fresh parse.
  EXPECT_EQ(again->get_Text(), "你好，世界\r\n第二行 with  spaces\r\n");
  EXPECT_NE(again->get_HTMLText().find("<b>世界</b>"), std::string::npos);

  // Header names match in any case when deleting, as they do in get_Header.
  again->DeleteHeader("x-MAILER");
  EXPECT_FALSE(again->sourceCurrent());
  again->DeleteHeader("Content-Type");  // from the top part's list
  EXPECT_EQ(again->get_Header("Content-Type"), "");
  again->EncodeToSource();
  std::string head = again->get_Source().substr(0, again->get_Source().find("\r\n\r\n"));
  EXPECT_EQ(head.find("X-Mailer"), std::string::npos);
  EXPECT_EQ(head.find("Content-Type"), std::string::npos);

  // Nothing to strip or delete: the marks stay.
  TRef<TMessage> plain = FromSource("Subject: x\r\n\r\nbody\r\n");
  plain->StripAllAttachment();
  plain->DeleteHeader("X-None");
  // A strip that finds no attachments and a delete that finds no header leave the mark set, so the
  // next encode keeps Source as it is.
  EXPECT_TRUE(plain->sourceCurrent());
}

// A message that is one attachment as a whole (no multipart around it) is
// stripped too: the rules' strip action must not let it through.
TEST(MsgMarks, StripRemovesAWholeMessageAttachment) {
  // Two ways a whole body is an attachment: a named octet-stream, or a Content-Disposition of
  // attachment.
  for (const char* type : {"Content-Type: application/octet-stream; name=\"run.exe\"\r\n",
                           "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"}) {
    TRef<TMessage> m = FromSource(std::string("From: a@b.test\r\nSubject: one part\r\n") + type +
                                  "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA//8AALgAAAA=\r\n");
    ASSERT_EQ(m->get_Attachments()->get_Count(), 1) << type;
    m->StripAllAttachment();
    EXPECT_FALSE(m->sourceCurrent());
    EXPECT_EQ(m->get_Attachments()->get_Count(), 0) << type;
    m->EncodeToSource();
    const std::string out = m->get_Source();
    // The base64 payload must be gone from the written text, not just hidden from the collection.
    EXPECT_EQ(out.find("TVqQ"), std::string::npos) << out;
    TRef<TMessage> again = FromSource(out);
    EXPECT_EQ(again->get_Attachments()->get_Count(), 0);
    EXPECT_EQ(again->get_Subject(), "one part");
  }
}

TEST(MsgWrite, FieldOrderCrLfAndByteIdentity) {
  std::string text = Fixture("mixed.eml");
  TRef<TMessage> m = FromSource(text);
  // Putting the same Subject back still clears the mark, which forces a full rewrite of the
  // headers.
  m->put_Subject(m->get_Subject());
  m->EncodeToSource();
  std::string out = m->get_Source();
  const std::vector<std::string> order = {
      "Return-Path", "Received",    "Message-ID", "Disposition-Notification-To",
      "Reply-To",    "From",        "To",         "Subject",
      "Date",        "Cc",          "X-LastHopIP", "X-Priority",
      "X-Mailer",    "MIME-Version", "Content-Type"};
  // Headers are written in this fixed order, whatever order the fixture uses.
  EXPECT_EQ(HeaderNames(out), order);
  // Untouched headers keep their folding; every line ends in CR LF.
  EXPECT_NE(out.find("Received: from mail.example.com (mail.example.com [192.0.2.7])\r\n\tby "),
            std::string::npos);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\n') {
      // The check on i > 0 keeps a leading LF from reading before the start of the string.
      ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << "bare LF at " << i;
    }
  EXPECT_EQ(Body(out), Body(text));

  // A message already in this order is written back byte for byte.
  TRef<TMessage> canonical = FromSource(out);
  canonical->put_Subject(canonical->get_Subject());
  canonical->EncodeToSource();
  // A second pass over text already in canonical order is byte-identical, so the rewrite is
  // stable.
  EXPECT_EQ(canonical->get_Source(), out);

  // LF-only input comes out with CR LF.
  TRef<TMessage> lf = FromSource("From: a@b.c\nSubject: s\n\nline\n");
  lf->put_Subject("t");
  lf->EncodeToSource();
  // MIME-Version is added after the headers that were given.
  EXPECT_EQ(lf->get_Source(), "From: a@b.c\r\nSubject: t\r\nMIME-Version: 1.0\r\n\r\nline\r\n");
}

// Four threads each parse, strip and encode 20 times. Each writes only its own slot of results,
// and all outputs must be equal.
TEST(MsgWrite, ParallelParsesAndWritesAgree) {
  std::string text = Fixture("mixed.eml");
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        TRef<TMessage> m = FromSource(text);
        m->put_Subject("thread");
        m->StripAllAttachment();
        m->EncodeToSource();
        results[t] = m->get_Source();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& r : results) EXPECT_EQ(r, results[0]);
}

TEST(MsgWrite, UserTextNeverBreaksHeaderLines) {
  TRef<TMessage> m = FromSource("From: a@b.c\r\nSubject: s\r\n\r\nbody\r\n");
  m->put_Subject("hello\r\nBcc: victim@example.com");
  m->put_ReplyTo("r@example.com\nX-Evil: 1");
  m->put_From("x@example.com\r\n\r\nbody injection");
  // CR and LF in a put value become a space, so user text cannot start a new header or end the
  // header block.
  EXPECT_EQ(m->get_Subject(), "hello Bcc: victim@example.com");
  m->EncodeToSource();
  std::vector<std::string> names = HeaderNames(m->get_Source());
  for (const std::string& n : names) {
    EXPECT_NE(n, "Bcc");
    EXPECT_NE(n, "X-Evil");
  }
  EXPECT_EQ(Body(m->get_Source()), "body\r\n");
}

TEST(MsgWrite, RecipientsAndCcReplaceTheLists) {
  TRef<TMessage> m = FromSource("From: a@b.c\r\nTo: old@example.com\r\nSubject: s\r\n\r\nx\r\n");
  m->put_Recipients("\"Doe, John\" <j@example.com>\r\nk@example.net\r\n\r\n");
  m->put_Cc("张三 <zs@example.com>");
  // An empty entry from the trailing blank line is dropped. Each address is read back ending in CR
  // LF.
  EXPECT_EQ(m->get_Recipients(), "\"Doe, John\" <j@example.com>\r\nk@example.net\r\n");
  m->put_Subject("s2");
  m->EncodeToSource();
  TRef<TMessage> again = FromSource(m->get_Source());
  EXPECT_EQ(again->get_Recipients(), "\"Doe, John\" <j@example.com>\r\nk@example.net\r\n");
  EXPECT_EQ(again->get_Cc(), "张三 <zs@example.com>\r\n");
  // put_Recipients replaces the old To list instead of adding to it.
  EXPECT_EQ(m->get_Source().find("old@example.com"), std::string::npos);
}

// ---- Store-facing members --------------------------------------------------------

TEST_F(MsgStoreTest, UnreadIsTheOwnerExecuteBit) {
  TRef<TMessage> m = Stored("u1", "Subject: s\r\n\r\nx\r\n");
  std::string path = inbox() + "/u1";
  EXPECT_TRUE(m->get_Unread());
  m->put_Unread(false);
  EXPECT_FALSE(store::IsUnread(path));
  EXPECT_FALSE(m->get_Unread());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Clearing the unread bit leaves exactly kFileMode, so no other permission bit changes.
  EXPECT_EQ(st.st_mode & 0777, store::kFileMode);  // other bits kept
  // The late-bound property setter sets the bit on the file too.
  PutProp(*m, "Unread", true);
  EXPECT_TRUE(store::IsUnread(path));
  EXPECT_FALSE(Stored("u2", "Subject: s\r\n\r\nx\r\n", false)->get_Unread());
}

TEST_F(MsgStoreTest, OwnerAndSaveToPath) {
  auto m = MakeRef<TMessage>();
  ASSERT_TRUE(store::ForceDirectories(store.path("Domains/example.com/Users/zs")));
  // Each of these is refused: no domain, no local part, a user with no folder, and ".." in either
  // half. A refused value leaves Owner empty.
  for (const char* bad : {"zs", "@example.com", "nobody@example.com", "../zs@example.com",
                          "zs@../example.com"}) {
    m->put_Owner(bad);
    EXPECT_EQ(m->get_Owner(), "") << bad;
  }
  m->put_Owner("ZS@Example.com");
  // Accepted although it differs in case from the zs folder, and kept exactly as given.
  EXPECT_EQ(m->get_Owner(), "ZS@Example.com");

  m->put_Source("Subject: saved\r\n\r\nbody\r\n");
  // A missing target folder writes nothing and raises no error.
  m->SaveToPath(store.path("nowhere"));
  EXPECT_FALSE(store.exists("nowhere"));
  ASSERT_TRUE(store::ForceDirectories(store.path("out")));
  m->SaveToPath(store.path("out"));
  std::string file = store.path("out/" + m->get_id());
  EXPECT_EQ(store::ReadFile(file), "Subject: saved\r\n\r\nbody\r\n");
  // The saved file is named by the message id, holds Source exactly, and is marked unread.
  EXPECT_TRUE(store::IsUnread(file));
}

// ---- Late binding ----------------------------------------------------------------

TEST(MsgLateBound, MessageAttachmentsAndInertRecipients) {
  // Created by name through late binding, so only the automation layer's properties and calls are
  // used.
  TRef<TAutoObject> m = CreateObject("Quorvex.Message");
  PutProp(*m, "Source", Fixture("mixed.eml"));
  Call(*m, "DecodeFromSource");
  EXPECT_EQ(GetProp(*m, "Subject").AsString(), "测试邮件 report");
  EXPECT_EQ(GetProp(*m, "Header", "X-Priority").AsString(), "1");
  TRef<TAutoObject> list = GetProp(*m, "Attachments").AsObject();
  EXPECT_EQ(GetProp(*list, "Count").AsInt(), 2);
  std::vector<std::string> names;
  ForEach(*list, [&](const TVariant& a) { names.push_back(GetProp(*a.AsObject(), "Name").AsString()); });
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "张三.txt"}));
  // An index past the end gives Nothing here too, not an error.
  EXPECT_TRUE(GetProp(*list, "Item", 2).IsNothing());
  EXPECT_TRUE(Call(*list, "GetAttachment", "nothing").IsNothing());
  PutProp(*m, "Subject", "new");
  Call(*m, "EncodeToSource");
  EXPECT_NE(GetProp(*m, "Source").AsString().find("Subject: new\r\n"), std::string::npos);
  // A message created this way starts out unread.
  EXPECT_TRUE(GetProp(*m, "Unread").AsBool());

  TRef<TAutoObject> r = CreateObject("Quorvex.Recipients");
  EXPECT_EQ(GetProp(*r, "Count").AsInt(), 0);
  EXPECT_TRUE(GetProp(*r, "Item", 0).IsNothing());
  // Recipients never gains an entry: Count stays 0 and Add returns Nothing.
  EXPECT_TRUE(Call(*r, "Add").IsNothing());
  TRef<TAutoObject> one = CreateObject("Quorvex.Recipient");
  PutProp(*one, "Address", "a@b.c");
  // A Recipient ignores the value put into Address.
  EXPECT_EQ(GetProp(*one, "Address").AsString(), "");
  TRef<TAutoObject> a = CreateObject("Quorvex.Attachment");
  EXPECT_EQ(GetProp(*a, "Name").AsString(), "");
  // An Attachment created alone has an empty Name and 0 for ContentLocaion.
  EXPECT_EQ(GetProp(*a, "ContentLocaion").AsInt(), 0);
}

}  // namespace
}  // namespace qv
