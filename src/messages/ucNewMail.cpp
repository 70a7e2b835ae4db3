#include "messages/ucNewMail.h"

#include <stdexcept>

#include "automation/Registry.h"
#include "automation/WebHost.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "messages/ucMessage.h"
#include "messages/uServerLink.h"
#include "store/uCommon.h"
#include "store/uFunction.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {

// A normalised recipient ("<user@domain>") that can go somewhere: one "@"
// with a user part before it and a domain part after it ("<@x>" and "<x@>"
// name no mailbox).
bool IsDeliverableAddress(std::string_view address) {
  if (!IsValidAddress(address)) return false;
  std::string_view a = address;
  if (!a.empty() && a.front() == '<') a.remove_prefix(1);
  if (!a.empty() && a.back() == '>') a.remove_suffix(1);
  const std::size_t at = a.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < a.size();
}


constexpr const char* kLogTag = "NewMail";
constexpr const char* kMailer = "Brelkin Quorvex 5.2.2 CHS";
constexpr const char* kPreamble = "This is a multi-part message in MIME format.\r\n";
constexpr const char* kLocalIP = "127.0.0.1";
constexpr const char* kLocalHelo = "interal";

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// A comma-separated list from the page, each entry without line breaks.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> entries = Split(text, ',');
  for (std::string& e : entries) e = NoBreaks(e);
  return entries;
}

// A recipient as the engine takes it: the text from the first "<" through
// the next ">" when there is a "<", then "<" and ">" added where missing.
std::string NormaliseRecipient(std::string_view entry) {
  std::string t(entry);
  if (std::size_t lt = t.find('<'); lt != std::string::npos) {
    t.erase(0, lt);
    if (std::size_t gt = t.find('>'); gt != std::string::npos) t.erase(gt + 1);
  }
  if (t.empty() || t.front() != '<') t.insert(t.begin(), '<');
  if (t.back() != '>') t.push_back('>');
  return t;
}

// The message ids of a References value (in angle brackets when there are
// any, else the entries between blanks and commas).
std::vector<std::string> ReferenceIds(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = value.find('<', pos)) != std::string_view::npos) {
    std::size_t gt = value.find('>', pos);
    if (gt == std::string_view::npos) break;
    out.emplace_back(value.substr(pos, gt - pos + 1));
    pos = gt + 1;
  }
  if (!out.empty()) return out;
  std::string item;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!item.empty()) out.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(std::move(item));
  return out;
}

// The file name an attachment of a stored message is restored under: trimmed,
// encoded words decoded, its base name only, control characters dropped.
// Empty when nothing usable is left.
std::string RestoredAttachmentName(const std::string& raw) {
  std::string name = Trim(raw);
  try {
    name = Trim(DecodeMimeWords(name));
  } catch (const std::runtime_error&) {
  }
  if (std::size_t sep = name.find_last_of("/\\"); sep != std::string::npos) name.erase(0, sep + 1);
  std::string clean;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) clean += c;
  }
  clean = Trim(clean);
  return store::IsSafePathName(clean) ? clean : std::string();
}

// The whole text with every line, the last one included, ending in CR LF.
std::string CrLfText(std::string_view text) {
  std::string out = mime::ToCrLf(text);
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

void DeleteFilesIn(const std::string& dir) {
  for (const std::string& name : store::ListFiles(dir)) ThrowIfFailed(store::DeleteFile(dir + "/" + name));
}

}  // namespace

// The user logged in to the current web session. Names that fail the path
// guard name no account: such a session counts as not logged in.
struct TNewMail::TAccount {
  std::string domain, user;
  std::string dir;  // the account directory; empty when nobody is logged in

  static TAccount FromSession() {
    IWebSession& session = CurrentWebHost().Session();
    auto value = [&](std::string_view name) {
      TVariant v = session.Get(name);
      return (v.IsEmpty() || v.IsNull()) ? std::string() : v.AsString();
    };
    TAccount a;
    a.domain = value("DomainName");
    a.user = value("UserName");
    if (store::IsSafePathName(a.domain) && store::IsSafePathName(a.user))
      a.dir = store::Path({"Domains", a.domain, "Users", a.user});
    return a;
  }

  bool LoggedIn() const { return !dir.empty(); }
  std::string Address() const { return user + "@" + domain; }
  std::string TempDir() const { return dir.empty() ? std::string() : store::Resolve(dir, {"temp"}); }
};

TNewMail::TNewMail() = default;

const TInterfaceInfo& TNewMail::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TNewMail>("INewMail", "{7FE64580-81E1-4201-8BC3-94690437886B}")
          .Property<&TNewMail::get_Bcc, &TNewMail::put_Bcc>("Bcc")
          .Property<&TNewMail::get_Cc, &TNewMail::put_Cc>("Cc")
          .Property<&TNewMail::get_MailTo, &TNewMail::put_MailTo>("MailTo")
          .Property<&TNewMail::get_From, &TNewMail::put_From>("From")
          .Property<&TNewMail::get_BodyText, &TNewMail::put_BodyText>("BodyText")
          .Property<&TNewMail::get_References, &TNewMail::put_References>("References")
          .Property<&TNewMail::get_Organization, &TNewMail::put_Organization>("Organization")
          .Property<&TNewMail::get_Subject, &TNewMail::put_Subject>("Subject")
          .Property<&TNewMail::get_ReplyTo, &TNewMail::put_ReplyTo>("ReplyTo")
          .Property<&TNewMail::get_BodyHTML, &TNewMail::put_BodyHTML>("BodyHTML")
          .Property<&TNewMail::get_ContentLocation, &TNewMail::put_ContentLocation>(
              "ContentLocation")
          .Property<&TNewMail::get_Importance, &TNewMail::put_Importance>("Importance")
          .Property<&TNewMail::get_MailFormat, &TNewMail::put_MailFormat>("MailFormat")
          .Property<&TNewMail::get_Head, &TNewMail::put_Head>("Head", {P("Name")})
          .Method<&TNewMail::Send>("Send")
          .Method<&TNewMail::AttachUserFile>("AttachUserFile", {P("aDomainName"), P("AUserName")})
          .Get<&TNewMail::get_Attachments>("Attachments")
          .Method<&TNewMail::DeleteAttachment>("DeleteAttachment", {P("aAttachName")})
          .Method<&TNewMail::LoadFromFile>("LoadFromFile", {P("aFolder"), P("aID")})
          .Method<&TNewMail::SaveToFile>("SaveToFile", {P("aFolder")})
          .Method<&TNewMail::Clear>("Clear")
          .Method<&TNewMail::GetEmailName>("GetEmailName", {P("aAddr")})
          .Method<&TNewMail::GetEmailAddress>("GetEmailAddress", {P("aAddr")})
          .Method<&TNewMail::LogEvent>("LogEvent", {P("Msg")})
          .Method<&TNewMail::ClearAttachments>("ClearAttachments")
          .Get<&TNewMail::get_AttachmentsSize>("AttachmentsSize")
          .Get<&TNewMail::get_AttachmentsCount>("AttachmentsCount")
          .Method<&TNewMail::QuickSend>("QuickSend",
                                         {P("MailTo"), P("MailFrom"), P("Subject"), P("Content"),
                                          P("IsSystemMessage", false), P("ForwardCount", 0),
                                          P("NoFilter", false)})
          .Property<&TNewMail::get_AllowDispositionNotification,
                    &TNewMail::put_AllowDispositionNotification>("AllowDispositionNotification")
          .Build();
  return info;
}

// ---- Building the message --------------------------------------------------------

void TNewMail::Build(const std::string& tempDir, const std::string& extra, bool receipt,
                     bool withBcc) {
  parsed_ = mime::TMimeMessage();
  parsed_.SetAddressList("To", SplitList(mailTo_));
  if (withBcc) parsed_.SetAddressList("Bcc", SplitList(bcc_));
  parsed_.SetAddressList("Cc", SplitList(cc_));
  std::vector<std::string> refs;
  for (const std::string& r : SplitList(references_))
    if (!Trim(r).empty()) refs.push_back(Trim(r));
  parsed_.SetHeader("References", Join(refs, " "));

  const std::string from = NoBreaks(from_);
  parsed_.SetHeader("Subject", NoBreaks(subject_));
  parsed_.SetHeader("Date", Rfc822DateNow());
  parsed_.SetHeader("Reply-To", NoBreaks(replyTo_));
  parsed_.SetHeader("From", from);
  if (receipt) parsed_.SetHeader("Disposition-Notification-To", from);
  parsed_.SetHeader("Organization", NoBreaks(organization_));

  while (parsed_.DeleteHeader("X-Mailer")) {
  }
  parsed_.SetHeader("X-Mailer", kMailer);

  std::vector<std::string> files;
  if (!tempDir.empty()) files = store::ListFiles(tempDir);

  if (files.empty() && mailFormat_ >= 1) {
    parsed_.SetTextBody(bodyText_ + extra);
    return;
  }
  const bool html = mailFormat_ == 0;
  // A negative MailFormat without attachments gives multipart/mixed with the
  // plain-text part only.
  const char* subtype = (files.empty() && html) ? "alternative" : "mixed";
  mime::TPart top = parsed_.SetMultipartBody(subtype, html ? kPreamble : "");
  top.AddTextPart("plain", bodyText_ + extra);
  if (html) {
    std::string htmlExtra = ReplaceAll(ReplaceAll(extra, "\r\n", "<br>"), " ", "&nbsp;");
    top.AddTextPart("html", bodyHTML_ + htmlExtra);
  }
  for (const std::string& name : files) {
    store::ReadResult file = store::ReadFileEx(tempDir + "/" + name);
    if (!file.ok()) throw EQuorvexError("无法读取附件 [" + name + "]");
    top.AddAttachment(name, file.data);
  }
}

// ---- Sending ---------------------------------------------------------------------

bool TNewMail::Send() {
  const TAccount account = TAccount::FromSession();
  if (account.domain.empty() || account.user.empty() || !account.LoggedIn())
    throw EQuorvexError("请先登录! 只有登录后才能发送邮件");

  TRef<TAutoObject> server = LoadedServer();
  TRef<TMessage> message = MakeRef<TMessage>();
  TRef<TUser> user = MakeRef<TUser>();
  user->BindUser(account.Address());
  TRef<TDomain> domain = MakeRef<TDomain>();
  domain->BindDomain(account.domain);

  std::string signature;
  if (user->get_AllowSignature()) signature += user->get_Signature();
  if (domain->get_AllowSignature()) signature += "\r\n\r\n" + domain->get_Signature();
  if (!signature.empty()) signature = "\r\n\r\n" + signature;

  // The Bcc addresses are recipients only: they never appear in the text.
  Build(account.TempDir(), signature, allowDisposition_, false);
  message->put_Source(CrLfText(parsed_.Write()));

  // The envelope sender is the account that is logged in, whatever the From
  // header says.
  message->put_SMTP_From(account.Address());
  message->put_SMTP_FromDomain(account.domain);
  message->put_SMTP_SenderIP(kLocalIP);
  message->put_SMTP_HELO(kLocalHelo);

  struct TList {
    const std::string* text;
    const char* invalid;
  };
  const TList lists[] = {{&mailTo_, "收件人之一的邮件地址是无效的"},
                         {&cc_, "抄送收件人之一的邮件地址是无效的"},
                         {&bcc_, "暗送收件人之一的邮件地址是无效的"}};
  std::vector<std::string> recipients;
  for (const TList& list : lists) {
    for (const std::string& entry : SplitList(*list.text)) {
      std::string address = NormaliseRecipient(entry);
      if (!IsDeliverableAddress(address)) throw EQuorvexError(list.invalid);
      recipients.push_back(std::move(address));
    }
  }

  std::int32_t errNo = 0;
  std::string errMsg;
  if (!ServerDeliverMail(*server, Join(recipients, "\r\n"), message, false, 0, errNo, errMsg))
    throw EQuorvexError("邮件发送失败, 错误信息: " + errMsg);
  return true;
}

void TNewMail::QuickSend(const std::string& mailTo, const std::string& mailFrom,
                         const std::string& subject, const std::string& content,
                         bool isSystemMessage, std::int32_t forwardCount, bool noFilter) {
  static_cast<void>(Compose(mailTo, mailFrom, subject, content, isSystemMessage, forwardCount, noFilter));
}

bool TNewMail::Compose(const std::string& mailTo, const std::string& mailFrom,
                       const std::string& subject, const std::string& content,
                       bool isSystemMessage, std::int32_t forwardCount, bool noFilter) {
  TRef<TAutoObject> server = LoadedServer();
  TRef<TMessage> message = MakeRef<TMessage>();

  // A plain message: no MIME headers, nothing encoded.
  message->put_Source("Date: " + Rfc822DateNow() + "\r\n" + "From: " + NoBreaks(mailFrom) +
                      "\r\n" + "To: " + NoBreaks(mailTo) + "\r\n" + "Subject: " +
                      NoBreaks(subject) + "\r\n\r\n" + content);
  message->put_SMTP_SenderIP(kLocalIP);
  message->put_SMTP_HELO(kLocalHelo);
  message->put_IsSystemMessage(isSystemMessage);
  // A system message goes out with an empty envelope sender.
  if (!isSystemMessage) {
    std::string from = AddressPart(NoBreaks(mailFrom));
    message->put_SMTP_From(from);
    message->put_SMTP_FromDomain(DomainPart(from));
  }

  std::vector<std::string> entries = SplitList(mailTo);
  std::vector<std::string> recipients;
  for (const std::string& entry : entries) {
    std::string address = NormaliseRecipient(entry);
    if (IsDeliverableAddress(address)) recipients.push_back(std::move(address));
  }
  parsed_ = mime::TMimeMessage();
  parsed_.SetAddressList("To", entries);

  // A notice that cannot be delivered is logged; the caller learns it from
  // the result.
  try {
    std::int32_t errNo = 0;
    std::string errMsg;
    if (recipients.empty()) return false;
    if (ServerDeliverMail(*server, Join(recipients, "\r\n"), message, noFilter, forwardCount, errNo, errMsg))
      return true;
    log_.Write(kLogTag, "QuickSend [" + NoBreaks(subject) + "]: " + errMsg);
  } catch (const std::exception& e) {
    log_.Write(kLogTag, "QuickSend [" + NoBreaks(subject) + "]: " + e.what());
  }
  return false;
}

bool TNewMail::QuickSendNotice(const std::string& mailTo, const std::string& mailFrom,
                               const std::string& subject, const std::string& content,
                               bool isSystemMessage, std::int32_t forwardCount, bool noFilter) {
  try {
    TRef<TNewMail> mail = MakeRef<TNewMail>();
    return mail->Compose(mailTo, mailFrom, subject, content, isSystemMessage, forwardCount, noFilter);
  } catch (const std::exception& e) {
    TinternalLog().Write(kLogTag, "QuickSend [" + NoBreaks(subject) + "]: " + e.what());
    return false;
  }
}

// ---- Saved copies and reopened messages -----------------------------------------

std::int32_t TNewMail::SaveToFile(const std::string& aFolder) {
  const TAccount account = TAccount::FromSession();
  if (!account.LoggedIn()) return 0;
  if (!store::IsSafePathName(aFolder)) throw EQuorvexError("邮件夹名 [" + aFolder + "] 无效");
  const std::string folder = store::Resolve(account.dir, {"Mail", aFolder});
  if (!store::DirectoryExists(folder)) throw EQuorvexError("邮件夹 [" + aFolder + "] 不存在!");

  Build(account.TempDir(), std::string(), false, true);
  const std::string text = CrLfText(parsed_.Write());
  // A new message file, like one delivered: unread, under a fresh id that no
  // existing file may hold.
  store::WriteOptions opt;
  opt.mode = store::kFileMode | store::kUnreadBit;
  opt.exclusive = true;
  opt.mailbox = store::Resolve(account.dir, {"Mail"});
  if (!store::WriteFile(folder + "/" + NewMessageId(), text, opt))
    throw EQuorvexError("无法保存邮件到邮件夹 [" + aFolder + "]");
  return 0;
}

bool TNewMail::LoadFromFile(const std::string& aFolder, const std::string& aID) {
  const TAccount account = TAccount::FromSession();
  if (!account.LoggedIn() || !store::IsSafePathName(aFolder) || !store::IsSafePathName(aID))
    return false;
  const std::string folder = store::Resolve(account.dir, {"Mail", aFolder});
  if (!store::FileExists(folder + "/" + aID)) return false;

  const std::string temp = account.TempDir();
  DeleteFilesIn(temp);

  TRef<TMessage> stored = MakeRef<TMessage>(account.domain, account.user, folder, aID);
  parsed_ = stored->Parsed();
  mailTo_ = Join(parsed_.AddressList("To"), ",");
  bcc_ = Join(parsed_.AddressList("Bcc"), ",");
  cc_ = Join(parsed_.AddressList("Cc"), ",");
  references_ = Join(ReferenceIds(parsed_.Header("References")), ",");
  from_ = parsed_.Header("From");
  organization_ = parsed_.Header("Organization");
  subject_ = parsed_.Header("Subject");
  replyTo_ = parsed_.Header("Reply-To");
  bodyText_ = stored->get_Text();
  bodyHTML_ = stored->get_HTMLText();

  // The attachments directly under the top-level part go back into the
  // temporary directory; the names come from the message, so only a plain
  // base name is ever used.
  bool haveTemp = store::DirectoryExists(temp);
  for (const mime::TPart& part : parsed_.Top().Children()) {
    if (part.FileName().empty()) continue;
    std::string name = RestoredAttachmentName(part.FileName());
    if (name.empty()) continue;
    if (!haveTemp) haveTemp = store::ForceDirectories(temp).ok();
    if (!store::WriteFile(temp + "/" + name, part.DecodedBytes()))
      log_.Write(kLogTag, "无法恢复附件 [" + name + "]");
  }
  return false;
}

// ---- Attachments in the temporary directory --------------------------------------

TVariant TNewMail::get_Attachments() const {
  TVariant::TArray names;
  const TAccount account = TAccount::FromSession();
  if (account.LoggedIn())
    for (std::string& name : store::ListFiles(account.TempDir())) names.emplace_back(std::move(name));
  return TVariant(std::move(names));
}

void TNewMail::DeleteAttachment(const std::string& aAttachName) {
  const TAccount account = TAccount::FromSession();
  if (!account.LoggedIn() || !store::IsSafePathName(aAttachName)) return;
  const std::string path = store::Resolve(account.TempDir(), {aAttachName});
  if (store::FileExists(path)) ThrowIfFailed(store::DeleteFile(path));
}

void TNewMail::ClearAttachments() {
  const TAccount account = TAccount::FromSession();
  if (account.LoggedIn()) DeleteFilesIn(account.TempDir());
}

void TNewMail::Clear() {
  const TAccount account = TAccount::FromSession();
  if (account.LoggedIn()) DeleteFilesIn(account.TempDir());
  parsed_ = mime::TMimeMessage();
  for (std::string* s : {&mailTo_, &cc_, &bcc_, &from_, &replyTo_, &subject_, &organization_,
                         &references_, &bodyText_, &bodyHTML_})
    s->clear();
  mailFormat_ = 0;
}

double TNewMail::get_AttachmentsSize() const {
  const TAccount account = TAccount::FromSession();
  if (!account.LoggedIn()) return 0;
  return static_cast<double>(store::MeasureTree(account.TempDir()).bytes);
}

std::int32_t TNewMail::get_AttachmentsCount() const {
  const TAccount account = TAccount::FromSession();
  if (!account.LoggedIn()) return 0;
  return static_cast<std::int32_t>(store::MeasureTree(account.TempDir()).files);
}

// ---- Helpers ---------------------------------------------------------------------

std::string TNewMail::GetEmailName(const std::string& aAddr) const {
  return Trim(DisplayName(Trim(aAddr)));
}

std::string TNewMail::GetEmailAddress(const std::string& aAddr) const {
  return Trim(AddressPart(Trim(aAddr)));
}

void TNewMail::LogEvent(const std::string& msg) const { log_.Write(kLogTag, msg); }

}  // namespace qv

QV_REGISTER_CLASS(qv::TNewMail, "NewMail");
