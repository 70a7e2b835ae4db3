// Fuzz target: MIME parsing through the Message object, the way rules, the
// web pages and POP3 clients' read receipts see a message. The bytes are a
// message source: it is parsed, every property read, every attachment
// decoded, the message changed (subject, attachments stripped) and written
// out, and the written text parsed again. The same bytes are also loaded as a
// stored message file. Every failure must be an EQuorvexError.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzStore.h"
#include "automation/Errors.h"
#include "messages/ucAttachments.h"
#include "messages/ucMessage.h"
#include "store/uEncoding.h"

namespace {

void ReadAll(qv::TMessage& m) {
  (void)m.get_Subject();
  (void)m.get_From();
  (void)m.get_FromName();
  (void)m.get_FromAddress();
  (void)m.get_Sender();
  (void)m.get_Recipients();
  (void)m.get_Cc();
  (void)m.get_ReplyTo();
  (void)m.get_ReplyToName();
  (void)m.get_ReplyToAddress();
  (void)m.get_ReturnPath();
  (void)m.get_LastHopIP();
  (void)m.get_Importance();
  (void)m.get_TimeSent();
  (void)m.get_ContentID();
  (void)m.get_Header("Received");
  (void)m.get_Header("Content-Type");
  (void)m.GetEmailName(m.get_From());
  (void)m.GetEmailAddress(m.get_From());
  QV_FUZZ_CHECK(qv::IsValidUtf8(m.get_Subject()));
  QV_FUZZ_CHECK(qv::IsValidUtf8(m.get_Text()));
  QV_FUZZ_CHECK(qv::IsValidUtf8(m.get_HTMLText()));
  const qv::TRef<qv::TAttachments> attachments = m.get_Attachments();
  for (std::int32_t i = 0; attachments && i < attachments->get_Count(); ++i) {
    const qv::TRef<qv::TAttachment> a = attachments->get_Item(i);
    if (!a) continue;
    QV_FUZZ_CHECK(qv::IsValidUtf8(a->get_Name()));
    (void)a->get_ContentType();
    (void)a->get_ContentDisposition();
    (void)a->part().DecodedBytes();
    (void)a->part().DecodedText();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string source(reinterpret_cast<const char*>(data), size);
  qv::fuzz::StoreRoot();
  try {
    qv::TRef<qv::TMessage> m = qv::MakeRef<qv::TMessage>();
    m->put_Source(source);
    QV_FUZZ_CHECK(m->get_Source() == source);
    m->DecodeFromSource();
    ReadAll(*m);
    m->put_Subject("changed \xe4\xb8\xad\xe6\x96\x87");
    m->DeleteHeader("Received");
    m->StripAllAttachment();
    m->EncodeToSource();
    const std::string written = m->get_Source();
    QV_FUZZ_CHECK(m->get_Attachments()->get_Count() == 0);

    qv::TRef<qv::TMessage> again = qv::MakeRef<qv::TMessage>();
    again->put_Source(written);
    again->DecodeFromSource();
    ReadAll(*again);
    QV_FUZZ_CHECK(again->get_Subject() == "changed \xe4\xb8\xad\xe6\x96\x87");
  } catch (const qv::EQuorvexError&) {
  }

  // The same bytes as a message file of a mailbox.
  qv::fuzz::PutFile("Domains/fuzz.test/Users/u/Mail/Inbox/m1", source);
  try {
    qv::TRef<qv::TMessage> stored = qv::MakeRef<qv::TMessage>("fuzz.test", "u", "Inbox", "m1");
    ReadAll(*stored);
  } catch (const qv::EQuorvexError&) {
  }
  return 0;
}
