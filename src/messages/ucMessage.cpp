#include "messages/ucMessage.h"

#include <algorithm>
#include <climits>

#include <charconv>

#include "automation/Registry.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "messages/ucAttachments.h"
#include "messages/ucNewMail.h"
#include "messages/uServerLink.h"
#include "store/uCommon.h"
#include "store/uFunction.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {

constexpr const char* kLoadError = "Load message error!";

// Lines split at CR LF, CR or LF.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out.push_back(std::move(line));
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string AddressLines(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& a : list) out += a + "\r\n";
  return out;
}

bool IsTextPart(const mime::TPart& p, std::string_view subtype) {
  return SameText(p.MediaType(), "text") && SameText(p.SubType(), subtype);
}

mime::TPart FindPart(const mime::TPart& part, bool (*match)(const mime::TPart&, std::string_view),
                     std::string_view arg) {
  if (!part) return {};
  if (match(part, arg)) return part;
  for (const mime::TPart& child : part.Children())
    if (mime::TPart found = FindPart(child, match, arg)) return found;
  return {};
}

bool IsAlternative(const mime::TPart& p, std::string_view) {
  return p.IsMultipart() && SameText(p.SubType(), "alternative");
}

// A body part: text of that subtype that is not marked as an attachment.
bool IsBodyPart(const mime::TPart& p, std::string_view subtype) {
  return IsTextPart(p, subtype) && !SameText(p.Disposition(), "attachment");
}

// The plain-text or HTML part: inside the first multipart/alternative part
// when there is one, else anywhere in the message.
mime::TPart FindBodyPart(const mime::TMimeMessage& msg, std::string_view subtype) {
  mime::TPart top = msg.Top();
  mime::TPart root = FindPart(top, &IsAlternative, {});
  return FindPart(root ? root : top, &IsBodyPart, subtype);
}

void Strip(const mime::TPart& part, bool& changed) {
  std::vector<mime::TPart> children = part.Children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    Strip(*it, changed);
    if (it->IsAttachment()) {
      part.RemoveChild(*it);
      changed = true;
    }
  }
}

}  // namespace

TMessage::TMessage() : id_(NewMessageId()) {}

TMessage::TMessage(std::string domain, std::string user, std::string directory,
                   std::string fileName)
    : domain_(std::move(domain)),
      user_(std::move(user)),
      directory_(std::move(directory)),
      id_(std::move(fileName)) {
  std::string path = FilePath();
  bool loaded = false;
  if (!path.empty()) {
    store::ReadResult file = store::ReadFileEx(path);
    loaded = file.ok() && parsed_.Parse(file.data);
  }
  if (!loaded) parsed_.SetHeader("Subject", kLoadError);
  LoadBodies();
  receiptAddress_ = AddressPart(parsed_.Header("Disposition-Notification-To"));
  if (!path.empty()) {
    size_ = static_cast<std::int32_t>(store::FileSize(path));
    timeReceived_ = store::FileTime(path);
  }
  parsedCurrent_ = true;
  sourceCurrent_ = true;
  sourceMissing_ = true;
}

const TInterfaceInfo& TMessage::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TMessage>("IMessage", "{EE0FD86E-CCEB-443B-A0D3-CA4A8AC575DF}")
          .Property<&TMessage::get_ContentBase, &TMessage::put_ContentBase>("ContentBase")
          .Property<&TMessage::get_ContentID, &TMessage::put_ContentID>("ContentID")
          .Property<&TMessage::get_ContentLocation, &TMessage::put_ContentLocation>(
              "ContentLocation")
          .Property<&TMessage::get_HTMLText, &TMessage::put_HTMLText>("HTMLText")
          .Property<&TMessage::get_Importance, &TMessage::put_Importance>("Importance")
          .Property<&TMessage::get_MessageFormat, &TMessage::put_MessageFormat>("MessageFormat")
          .Property<&TMessage::get_Recipients, &TMessage::put_Recipients>("Recipients")
          .Property<&TMessage::get_From, &TMessage::put_From>("From")
          .Property<&TMessage::get_FromName, &TMessage::put_FromName>("FromName")
          .Property<&TMessage::get_FromAddress, &TMessage::put_FromAddress>("FromAddress")
          .Property<&TMessage::get_Sender, &TMessage::put_Sender>("Sender")
          .Property<&TMessage::get_Size, &TMessage::put_Size>("Size")
          .Property<&TMessage::get_Subject, &TMessage::put_Subject>("Subject")
          .Property<&TMessage::get_Text, &TMessage::put_Text>("Text")
          .Property<&TMessage::get_TimeReceived, &TMessage::put_TimeReceived>("TimeReceived")
          .Property<&TMessage::get_TimeSent, &TMessage::put_TimeSent>("TimeSent")
          .Property<&TMessage::get_ReplyToName, &TMessage::put_ReplyToName>("ReplyToName")
          .Property<&TMessage::get_ReplyToAddress, &TMessage::put_ReplyToAddress>(
              "ReplyToAddress")
          .Property<&TMessage::get_Unread, &TMessage::put_Unread>("Unread")
          .Get<&TMessage::get_id>("id")
          .Property<&TMessage::get_SMTP_AuthPassed, &TMessage::put_SMTP_AuthPassed>(
              "SMTP_AuthPassed")
          .Property<&TMessage::get_SMTP_SenderIP, &TMessage::put_SMTP_SenderIP>("SMTP_SenderIP")
          .Property<&TMessage::get_SMTP_HELO, &TMessage::put_SMTP_HELO>("SMTP_HELO")
          .Property<&TMessage::get_SMTP_From, &TMessage::put_SMTP_From>("SMTP_From")
          .Property<&TMessage::get_Source, &TMessage::put_Source>("Source")
          .Property<&TMessage::get_Attachments, &TMessage::put_Attachments>("Attachments")
          .Method<&TMessage::GetEmailName>("GetEmailName", {P("aAddr")})
          .Method<&TMessage::GetEmailAddress>("GetEmailAddress", {P("aAddr")})
          .Property<&TMessage::get_Cc, &TMessage::put_Cc>("Cc")
          .Get<&TMessage::get_LastHopIP>("LastHopIP")
          .Property<&TMessage::get_ReturnPath, &TMessage::put_ReturnPath>("ReturnPath")
          .Property<&TMessage::get_SMTP_FromDomain, &TMessage::put_SMTP_FromDomain>(
              "SMTP_FromDomain")
          .Property<&TMessage::get_IsSystemMessage, &TMessage::put_IsSystemMessage>(
              "IsSystemMessage")
          .Method<&TMessage::DecodeFromSource>("DecodeFromSource")
          .Method<&TMessage::EncodeToSource>("EncodeToSource")
          .Method<&TMessage::GenNewID>("GenNewID")
          .Property<&TMessage::get_Deleted, &TMessage::put_Deleted>("Deleted")
          .Property<&TMessage::get_ReplyTo, &TMessage::put_ReplyTo>("ReplyTo")
          .Property<&TMessage::get_Header, &TMessage::put_Header>("Header", {P("aName")})
          .Method<&TMessage::DeleteHeader>("DeleteHeader", {P("aName")})
          .Method<&TMessage::SaveToPath>("SaveToPath", {P("aPath")})
          .Method<&TMessage::SaveToBox>("SaveToBox", {P("aFolder")})
          .Method<&TMessage::ForwardMessage>("ForwardMessage", {P("aForwardTo")})
          .Method<&TMessage::ReplyMessage>("ReplyMessage", {P("aMsgText")})
          .Property<&TMessage::get_Owner, &TMessage::put_Owner>("Owner")
          .Method<&TMessage::StripAllAttachment>("StripAllAttachment")
          .Method<&TMessage::Repost>("Repost", {P("aForwardTo")})
          .Build();
  return info;
}

std::string TMessage::FilePath() const {
  if (directory_.empty() || !store::IsSafePathName(id_)) return {};
  return directory_ + "/" + id_;
}

void TMessage::LoadBodies() {
  mime::TPart top = parsed_.Top();
  bodyText_ = (top && !top.IsMultipart()) ? top.DecodedText() : std::string();
  mime::TPart plain = FindBodyPart(parsed_, "plain");
  mime::TPart html = FindBodyPart(parsed_, "html");
  text_ = plain ? plain.DecodedText() : std::string();
  htmlText_ = html ? html.DecodedText() : std::string();
  DeriveBodies();
}

void TMessage::DeriveBodies() {
  mime::TPart top = parsed_.Top();
  if (!top.IsMultipart()) {
    text_ = bodyText_;
    if (IsTextPart(top, "html")) {
      htmlText_ = bodyText_;
      text_.clear();
    }
  }
  if (htmlText_.empty()) htmlText_ = ReplaceAll(ReplaceAll(text_, "\r\n", "<br>"), " ", "&nbsp;");
}

std::string TMessage::get_ContentID() const { return parsed_.Top().ContentId(); }

std::int32_t TMessage::get_Importance() const {
  std::string value = parsed_.Header("X-Priority");
  std::int32_t n = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, n);
  if (value.empty() || ec != std::errc() || end != last) return 3;
  return n;
}

std::string TMessage::get_Recipients() const { return AddressLines(parsed_.AddressList("To")); }

void TMessage::put_Recipients(const std::string& value) {
  parsed_.SetAddressList("To", Lines(value));
}

std::string TMessage::get_From() const { return parsed_.Header("From"); }

void TMessage::put_From(const std::string& value) { parsed_.SetHeader("From", NoBreaks(value)); }

std::string TMessage::get_FromName() const { return DisplayName(get_From()); }

std::string TMessage::get_FromAddress() const { return AddressPart(get_From()); }

std::string TMessage::get_Sender() const { return parsed_.Header("Sender"); }

std::string TMessage::get_Subject() const { return parsed_.Header("Subject"); }

void TMessage::put_Subject(const std::string& value) {
  parsed_.SetHeader("Subject", NoBreaks(value));
  sourceCurrent_ = false;
}

TDate TMessage::get_TimeSent() const { return TDate{ParseDate(parsed_.Header("Date"))}; }

std::string TMessage::get_ReplyToName() const { return parsed_.Header("Reply-To"); }

std::string TMessage::get_ReplyToAddress() const { return parsed_.Header("Reply-To"); }

bool TMessage::get_Unread() const {
  if (directory_.empty()) return true;
  std::string path = FilePath();
  return !path.empty() && store::IsUnread(path);
}

void TMessage::put_Unread(bool value) {
  if (directory_.empty()) return;
  std::string path = FilePath();
  if (path.empty()) return;
  // First read of a message whose From is the address that asked for the
  // receipt.
  if (!value && store::IsUnread(path) && SameText(AddressPart(get_From()), receiptAddress_)) {
    try {
      SendReadReceipt();
    } catch (const std::exception&) {
      // A receipt that cannot be prepared or sent never stops the reading.
    }
  }
  ThrowIfFailed(store::SetUnread(path, value));
}

void TMessage::SendReadReceipt() const {
  TRef<TDomain> domain = MakeRef<TDomain>();
  domain->BindDomain(domain_);
  if (!domain->get_AllowAutoDispositionNotification()) return;
  const std::string address = user_ + "@" + domain_;
  TRef<TUser> user = MakeRef<TUser>();
  user->BindUser(address);
  const std::string fullName = user->get_FullName();
  const std::string subject = get_Subject();
  const std::string receiptSubject = fullName + " 已读: " + subject;
  const std::string body = "这是邮件收条\r\n收件人: \"" + fullName + "\" <" + address +
                           ">\r\n原邮件主题: " + subject +
                           "\r\n此收条表明收件人的电脑上曾显示过此邮件, 显示时间: " +
                           FormatDateTime(Now()) + "\r\n";
  TNewMail::QuickSendNotice(receiptAddress_, address, receiptSubject, body, true, 1, false);
}

std::string TMessage::get_Source() const {
  if (sourceFile_.empty()) return source_;
  if (sourceOffset_ <= 0) return store::ReadFile(sourceFile_);
  std::string text;
  store::TFd fd = store::OpenReadOnly(sourceFile_);
  if (!fd.valid() || !store::ReadAt(fd.get(), sourceOffset_, static_cast<std::size_t>(sourceFileSize_), text))
    text.clear();
  return text;
}

void TMessage::SetSourceFile(const std::string& path, std::int64_t size, std::int64_t offset) {
  source_.clear();
  sourceFile_ = path;
  sourceFileSize_ = size;
  sourceOffset_ = offset;
  sourceFileHead_.clear();
  sourceFileClaim_.reset();
  parsedCurrent_ = false;
  sourceCurrent_ = true;
  sourceMissing_ = false;
  size_ = static_cast<std::int32_t>(std::min<std::int64_t>(size, INT32_MAX));
}

std::int64_t TMessage::SourceSize() const {
  return sourceFile_.empty() ? static_cast<std::int64_t>(source_.size()) : sourceFileSize_;
}

void TMessage::SetSourceFileHead(std::string head, std::shared_ptr<std::atomic<bool>> claim) {
  if (sourceFile_.empty()) return;
  sourceFileHead_ = std::move(head);
  sourceFileClaim_ = std::move(claim);
}

bool TMessage::ClaimSourceFile() {
  return !sourceFile_.empty() && sourceFileClaim_ &&
         static_cast<std::int64_t>(sourceFileHead_.size()) == sourceOffset_ && !sourceFileClaim_->exchange(true);
}

std::string TMessage::HeadText(bool* complete, std::size_t maxBytes) const {
  std::string text;
  if (sourceFile_.empty()) {
    text = source_.substr(0, maxBytes);
  } else if (sourceOffset_ <= 0) {
    text = store::ReadFileHead(sourceFile_, maxBytes);
  } else {
    std::size_t want = maxBytes;
    if (sourceFileSize_ >= 0 && static_cast<std::uint64_t>(sourceFileSize_) < want)
      want = static_cast<std::size_t>(sourceFileSize_);
    store::TFd fd = store::OpenReadOnly(sourceFile_);
    if (!fd.valid() || !store::ReadAt(fd.get(), sourceOffset_, want, text)) text.clear();
  }
  const std::size_t cut = text.find("\r\n\r\n");
  if (complete) *complete = cut != std::string::npos;
  if (cut != std::string::npos) text.resize(cut);
  return text;
}

void TMessage::put_Source(const std::string& value) {
  sourceFile_.clear();
  sourceFileHead_.clear();
  sourceFileClaim_.reset();
  source_ = value;
  parsedCurrent_ = false;
  sourceCurrent_ = true;
  sourceMissing_ = false;
  size_ = static_cast<std::int32_t>(value.size());
}

TRef<TAttachments> TMessage::get_Attachments() const { return MakeRef<TAttachments>(parsed_); }

std::string TMessage::GetEmailName(const std::string& addr) const {
  return Trim(DisplayName(Trim(addr)));
}

std::string TMessage::GetEmailAddress(const std::string& addr) const {
  return Trim(AddressPart(Trim(addr)));
}

std::string TMessage::get_Cc() const { return AddressLines(parsed_.AddressList("Cc")); }

void TMessage::put_Cc(const std::string& value) { parsed_.SetAddressList("Cc", Lines(value)); }

std::string TMessage::get_LastHopIP() const {
  for (const std::string& line : parsed_.ExtraLines()) {
    std::string t = Trim(line);
    if (t.size() >= 13 && LowerAscii(t.substr(0, 13)) == "x-lasthopip: ") return t.substr(13, 256);
  }
  return {};
}

std::string TMessage::get_ReturnPath() const { return AddressPart(parsed_.Header("Return-Path")); }

void TMessage::DecodeFromSource() {
  if (parsedCurrent_) return;
  parsedCurrent_ = true;
  sourceCurrent_ = true;
  mime::TMimeMessage parsed;
  // A message in a file is parsed from it: its parts are read from the file
  // when needed, a large attachment is never held in memory whole.
  if (sourceFile_.empty() || !parsed.ParseFile(sourceFile_, sourceOffset_)) parsed.Parse(sourceFile_.empty() ? source_ : get_Source());
  parsed_ = std::move(parsed);
  LoadBodies();
}

void TMessage::EncodeToSource() {
  // A message loaded from its file has no Source yet: build it even though the
  // parsed form is marked as written out.
  if (sourceCurrent_ && !sourceMissing_) return;
  sourceCurrent_ = true;
  sourceMissing_ = false;
  source_ = parsed_.Write();
  sourceFile_.clear();
  sourceFileHead_.clear();
  sourceFileClaim_.reset();
}

std::string TMessage::GenNewID() {
  id_ = NewMessageId();
  return id_;
}

std::string TMessage::get_ReplyTo() const { return parsed_.Header("Reply-To"); }

void TMessage::put_ReplyTo(const std::string& value) {
  parsed_.SetHeader("Reply-To", NoBreaks(value));
}

std::string TMessage::get_Header(const std::string& name) const { return parsed_.Header(name); }

void TMessage::DeleteHeader(const std::string& name) {
  // The delivered text must lose the header too.
  if (parsed_.DeleteHeader(name)) sourceCurrent_ = false;
}

void TMessage::SaveToPath(const std::string& path) {
  if (path.empty() || !store::DirectoryExists(path) || !store::IsSafePathName(id_)) return;
  store::WriteOptions opt;
  opt.mode = store::kFileMode | store::kUnreadBit;
  ThrowIfFailed(store::WriteFile(path + "/" + id_, get_Source(), opt));
}

void TMessage::SaveToBox(const std::string& aFolder) {
  EncodeToSource();
  if (aFolder.empty() || owner_.empty()) return;
  TRef<TUser> user = MakeRef<TUser>();
  user->BindUser(owner_);
  std::int32_t errNo = 0;
  std::string errMsg;
  user->DeliverMail(TRef<TMessage>(this), aFolder, true, PassOnCount(), errNo, errMsg);
}

void TMessage::ForwardMessage(const std::string& aForwardTo) {
  EncodeToSource();
  TRef<TAutoObject> server = LoadedServer();
  std::int32_t errNo = 0;
  std::string errMsg;
  ServerDeliverMail(*server, aForwardTo, TRef<TMessage>(this), true, PassOnCount(), errNo, errMsg);
}

void TMessage::Repost(const std::string& aForwardTo) {
  // The stored bytes, not the parsed (and possibly changed) message.
  TRef<TMessage> copy = MakeRef<TMessage>();
  std::string path = FilePath();
  copy->put_Source(path.empty() ? std::string() : store::ReadFile(path));
  TRef<TAutoObject> server = LoadedServer();
  std::int32_t errNo = 0;
  std::string errMsg;
  ServerDeliverMail(*server, aForwardTo, copy, true, PassOnCount(), errNo, errMsg);
}

void TMessage::ReplyMessage(const std::string& aMsgText) {
  static constexpr std::string_view kDaemon = " Mailer-Daemon@Quorvex";
  std::string target = get_ReplyTo();
  if (target.empty()) target = get_From();
  // Header values are read trimmed, so the daemon's own address is also
  // recognised without its leading blank: no reply to our own replies.
  if (target.empty() || target == kDaemon || target == kDaemon.substr(1)) return;
  const std::string from = owner_.empty() ? std::string(kDaemon) : owner_;
  // A reply counts as passed on, as an auto-reply does: the receiving
  // account's auto-reply does not answer it, and replies between rules end
  // at the loop limit.
  MakeRef<TNewMail>()->QuickSend(target, from, "Re: " + get_Subject(), aMsgText, false, PassOnCount(), true);
}

void TMessage::put_Owner(const std::string& value) {
  auto [user, domain] = SplitAddress(value);
  if (user.empty() || domain.empty()) return;
  if (!store::IsSafePathName(user) || !store::IsSafePathName(domain)) return;
  if (!store::DirectoryExists(store::Path({"Domains", domain, "Users", user}))) return;
  owner_ = value;
}

void TMessage::StripAllAttachment() {
  bool changed = false;
  // A message that is one attachment as a whole (a single part with a file
  // name, say) keeps its header fields and loses that part for an empty text.
  if (parsed_.Top().IsAttachment()) {
    parsed_.SetTextBody("");
    changed = true;
  } else {
    Strip(parsed_.Top(), changed);
  }
  // The delivered text must lose the attachments too.
  if (changed) sourceCurrent_ = false;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TMessage, "Message");
