// The automation class NewMail (interface INewMail): composes outgoing mail
// and hands it to the delivery engine.
//
// Web composition acts for the user logged in to the web session (session
// values "DomainName" and "UserName"): the page fills the fields, puts the
// attachment files into the account's "temp" directory (every file directly
// in it is an attachment of the message being composed) and calls Send,
// SaveToFile or LoadFromFile. The envelope sender of Send is always the
// logged-in account; the From header stays as the page typed it.
//
// QuickSend builds a minimal plain message from four strings and delivers it
// at once; it is the one way every notice of the system leaves
// (QuickSendNotice is the same for C++ callers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "messages/uMime.h"
#include "store/ucLog.h"

namespace qv {

class TMessage;

class TNewMail : public TAutoObject {
 public:
  TNewMail();

  const TInterfaceInfo& Interface() const override;

  // A new NewMail's QuickSend; never raises (failures are logged). True when
  // the notice was stored or queued for every recipient.
  static bool QuickSendNotice(const std::string& mailTo, const std::string& mailFrom,
                              const std::string& subject, const std::string& content,
                              bool isSystemMessage = false, std::int32_t forwardCount = 0,
                              bool noFilter = false);

  // ---- INewMail, in member-table order -----------------------------------------
  std::string get_Bcc() const { return bcc_; }
  void put_Bcc(const std::string& v) { bcc_ = v; }
  std::string get_Cc() const { return cc_; }
  void put_Cc(const std::string& v) { cc_ = v; }
  std::string get_MailTo() const { return mailTo_; }
  void put_MailTo(const std::string& v) { mailTo_ = v; }
  std::string get_From() const { return from_; }
  void put_From(const std::string& v) { from_ = v; }
  std::string get_BodyText() const { return bodyText_; }
  void put_BodyText(const std::string& v) { bodyText_ = v; }
  std::string get_References() const { return references_; }
  void put_References(const std::string& v) { references_ = v; }
  std::string get_Organization() const { return organization_; }
  void put_Organization(const std::string& v) { organization_ = v; }
  std::string get_Subject() const { return subject_; }
  void put_Subject(const std::string& v) { subject_ = v; }
  std::string get_ReplyTo() const { return replyTo_; }
  void put_ReplyTo(const std::string& v) { replyTo_ = v; }
  std::string get_BodyHTML() const { return bodyHTML_; }
  void put_BodyHTML(const std::string& v) { bodyHTML_ = v; }
  std::string get_ContentLocation() const { return {}; }
  void put_ContentLocation(const std::string&) {}
  std::int32_t get_Importance() const { return 0; }
  void put_Importance(std::int32_t) {}  // no priority header is ever written
  std::int32_t get_MailFormat() const { return mailFormat_; }
  void put_MailFormat(std::int32_t v) { mailFormat_ = v; }
  std::string get_Head(const std::string&) const { return {}; }
  void put_Head(const std::string&, const std::string&) {}
  bool Send();
  std::int32_t AttachUserFile(const std::string&, const std::string&) { return 0; }
  TVariant get_Attachments() const;
  void DeleteAttachment(const std::string& aAttachName);
  bool LoadFromFile(const std::string& aFolder, const std::string& aID);
  std::int32_t SaveToFile(const std::string& aFolder);
  void Clear();
  std::string GetEmailName(const std::string& aAddr) const;
  std::string GetEmailAddress(const std::string& aAddr) const;
  void LogEvent(const std::string& msg) const;
  void ClearAttachments();
  double get_AttachmentsSize() const;
  std::int32_t get_AttachmentsCount() const;
  void QuickSend(const std::string& mailTo, const std::string& mailFrom, const std::string& subject,
                 const std::string& content, bool isSystemMessage, std::int32_t forwardCount,
                 bool noFilter);
  bool get_AllowDispositionNotification() const { return allowDisposition_; }
  void put_AllowDispositionNotification(bool v) { allowDisposition_ = v; }

  // ---- For tests and the mail path ---------------------------------------------
  // The message as last built (by Send, SaveToFile, LoadFromFile or QuickSend).
  const mime::TMimeMessage& Parsed() const { return parsed_; }

 private:
  // QuickSend's work; true when the delivery engine took the message.
  bool Compose(const std::string& mailTo, const std::string& mailFrom, const std::string& subject,
               const std::string& content, bool isSystemMessage, std::int32_t forwardCount, bool noFilter);

  struct TAccount;

  // Builds the parsed message from the fields, the attachment files of
  // `tempDir` (none when empty), the extra text and the receipt flag.
  void Build(const std::string& tempDir, const std::string& extra, bool receipt, bool withBcc);

  mime::TMimeMessage parsed_;
  std::string mailTo_, cc_, bcc_, from_, replyTo_, subject_, organization_, references_;
  std::string bodyText_, bodyHTML_;
  std::int32_t mailFormat_ = 0;
  bool allowDisposition_ = false;
  TinternalLog log_;
};

}  // namespace qv
