// The automation class Message (interface IMessage): one mail message, either
// travelling through the mail path (raw text in Source, parsed on demand,
// written back after rules changed it) or loaded from a message file of a
// mailbox folder.
//
// Two marks tell which form is authoritative:
//   parsed-current  the parsed message reflects Source
//   source-current  Source reflects the parsed message
// Mail path: put Source, DecodeFromSource, change, EncodeToSource, read Source.
//
// The unread state of a stored message is the owner-execute bit of its file
// (set = unread).
#pragma once

#include <atomic>
#include <climits>
#include <memory>
#include <cstdint>
#include <string>

#include "automation/Automation.h"
#include "messages/ucAttachments.h"
#include "messages/uMime.h"

namespace qv {

class TMessage : public TAutoObject {
 public:
  // An empty message with a fresh id (parsed-current clear, source-current set).
  TMessage();
  // A stored message: loads directory/fileName; a file that cannot be read or
  // parsed still gives a message, with the Subject "Load message error!".
  TMessage(std::string domain, std::string user, std::string directory, std::string fileName);

  const TInterfaceInfo& Interface() const override;

  std::string get_ContentBase() const { return {}; }
  void put_ContentBase(const std::string&) {}
  std::string get_ContentID() const;
  void put_ContentID(const std::string&) {}
  std::string get_ContentLocation() const { return {}; }
  void put_ContentLocation(const std::string&) {}
  std::string get_HTMLText() const { return htmlText_; }
  void put_HTMLText(const std::string&) {}
  std::int32_t get_Importance() const;
  void put_Importance(std::int32_t) {}
  std::int32_t get_MessageFormat() const { return 0; }
  void put_MessageFormat(std::int32_t) {}
  std::string get_Recipients() const;
  void put_Recipients(const std::string& value);
  std::string get_From() const;
  void put_From(const std::string& value);
  std::string get_FromName() const;
  void put_FromName(const std::string&) {}
  std::string get_FromAddress() const;
  void put_FromAddress(const std::string&) {}
  std::string get_Sender() const;
  void put_Sender(const std::string&) {}
  std::int32_t get_Size() const { return size_; }
  void put_Size(std::int32_t) {}
  std::string get_Subject() const;
  void put_Subject(const std::string& value);
  std::string get_Text() const { return text_; }
  void put_Text(const std::string&) {}
  TDate get_TimeReceived() const { return TDate{timeReceived_}; }
  void put_TimeReceived(TDate) {}
  TDate get_TimeSent() const;
  void put_TimeSent(TDate) {}
  std::string get_ReplyToName() const;
  void put_ReplyToName(const std::string&) {}
  std::string get_ReplyToAddress() const;
  void put_ReplyToAddress(const std::string&) {}
  bool get_Unread() const;
  // Reading a stored message for the first time (false while it is unread)
  // sends the read receipt it asks for, when its domain allows them.
  void put_Unread(bool value);
  std::string get_id() const { return id_; }
  // Delivery gives copies of one message the same id (C++ only; the id names
  // message files, so it must be a safe file name).
  void SetId(std::string id) { id_ = std::move(id); }
  bool get_SMTP_AuthPassed() const { return smtpAuthPassed_; }
  void put_SMTP_AuthPassed(bool v) { smtpAuthPassed_ = v; }
  std::string get_SMTP_SenderIP() const { return smtpSenderIP_; }
  void put_SMTP_SenderIP(const std::string& v) { smtpSenderIP_ = v; }
  std::string get_SMTP_HELO() const { return smtpHelo_; }
  void put_SMTP_HELO(const std::string& v) { smtpHelo_ = v; }
  std::string get_SMTP_From() const { return smtpFrom_; }
  void put_SMTP_From(const std::string& v) { smtpFrom_ = v; }
  // Source: the text put, or the bytes of the source file (read each time it
  // is asked for: a message received into a file is held whole in memory
  // only where a caller needs the text).
  std::string get_Source() const;
  void put_Source(const std::string& value);
  TRef<TAttachments> get_Attachments() const;
  void put_Attachments(const TVariant&) {}
  std::string GetEmailName(const std::string& addr) const;
  std::string GetEmailAddress(const std::string& addr) const;
  std::string get_Cc() const;
  void put_Cc(const std::string& value);
  std::string get_LastHopIP() const;
  std::string get_ReturnPath() const;
  void put_ReturnPath(const std::string&) {}
  std::string get_SMTP_FromDomain() const { return smtpFromDomain_; }
  void put_SMTP_FromDomain(const std::string& v) { smtpFromDomain_ = v; }
  bool get_IsSystemMessage() const { return isSystemMessage_; }
  void put_IsSystemMessage(bool v) { isSystemMessage_ = v; }
  void DecodeFromSource();
  void EncodeToSource();
  std::string GenNewID();
  bool get_Deleted() const { return deleted_; }
  void put_Deleted(bool v) { deleted_ = v; }
  std::string get_ReplyTo() const;
  void put_ReplyTo(const std::string& value);
  std::string get_Header(const std::string& name) const;
  void put_Header(const std::string&, const std::string&) {}
  void DeleteHeader(const std::string& name);
  void SaveToPath(const std::string& path);
  // Passing the message on (the rules' actions). SaveToBox and ForwardMessage
  // send this message as it now stands (written out first), with its envelope
  // fields; Repost sends the stored file's bytes in a new message with an
  // empty envelope. All three, and ReplyMessage, pass it on with filters off
  // and the forward count of the delivery running the rules plus one, so the
  // loop limit and the auto-reply and auto-forward rules of delivery apply.
  void SaveToBox(const std::string& aFolder);
  void ForwardMessage(const std::string& aForwardTo);
  void ReplyMessage(const std::string& aMsgText);
  std::string get_Owner() const { return owner_; }
  void put_Owner(const std::string& value);
  void StripAllAttachment();
  void Repost(const std::string& aForwardTo);

  // The mail path: Source is the file at `path` (`size` bytes), which stays
  // in place while the message is in use. put_Source or a rebuilt Source
  // replaces it.
  // The message begins `offset` bytes into the file (what comes before it is
  // not part of Source).
  void SetSourceFile(const std::string& path, std::int64_t size, std::int64_t offset = 0);
  const std::string& SourceFile() const { return sourceFile_; }
  std::int64_t SourceOffset() const { return sourceFile_.empty() ? 0 : sourceOffset_; }
  // The received file can itself become one message file: its first
  // SourceOffset() bytes are `head` (what a message file puts before the
  // message), and `claim` is shared by every copy of this message made for
  // delivery, so only the first delivery that wants the file as it is takes
  // it (ClaimSourceFile) and the others copy it. A new source file or Source
  // forgets it.
  void SetSourceFileHead(std::string head, std::shared_ptr<std::atomic<bool>> claim);
  const std::string& SourceFileHead() const { return sourceFileHead_; }
  const std::shared_ptr<std::atomic<bool>>& SourceFileClaim() const { return sourceFileClaim_; }
  // True once for the file: the caller may make it a message file.
  bool ClaimSourceFile();
  std::int64_t SourceSize() const;
  // The header block (the text before the first empty line) read from the
  // start of the message only, never the whole of a large one. `complete` is
  // false when no empty line came within `maxBytes` (all that was read is
  // returned then).
  std::string HeadText(bool* complete = nullptr, std::size_t maxBytes = 256 * 1024) const;

  // The forward count of the delivery whose rules act on this message (set by
  // delivery before it runs them; 0 otherwise). C++ only.
  void SetForwardCount(std::int32_t n) { forwardCount_ = n; }
  std::int32_t ForwardCount() const { return forwardCount_; }

  // For the objects of this module and the mail path.
  const mime::TMimeMessage& Parsed() const { return parsed_; }
  const std::string& directory() const { return directory_; }
  const std::string& domain() const { return domain_; }
  const std::string& user() const { return user_; }
  bool parsedCurrent() const { return parsedCurrent_; }
  bool sourceCurrent() const { return sourceCurrent_; }

 private:
  // The forward count of what the actions pass on.
  std::int32_t PassOnCount() const {
    return forwardCount_ <= 0 ? 1 : (forwardCount_ < INT32_MAX ? forwardCount_ + 1 : INT32_MAX);
  }
  void LoadBodies();
  void DeriveBodies();
  std::string FilePath() const;
  void SendReadReceipt() const;

  std::string domain_, user_, directory_, id_;
  mime::TMimeMessage parsed_;
  std::string bodyText_, text_, htmlText_;
  std::int32_t size_ = 0;
  TDateTime timeReceived_ = 0;
  std::string source_;
  std::string sourceFile_;  // when set, Source is this file's bytes
  std::int64_t sourceFileSize_ = 0;
  std::int64_t sourceOffset_ = 0;
  std::string sourceFileHead_;
  std::shared_ptr<std::atomic<bool>> sourceFileClaim_;
  std::string smtpFrom_, smtpSenderIP_, smtpHelo_, smtpFromDomain_;
  bool smtpAuthPassed_ = false;
  bool isSystemMessage_ = false;
  bool deleted_ = false;
  std::int32_t forwardCount_ = 0;
  std::string owner_;
  std::string receiptAddress_;
  bool parsedCurrent_ = false;
  bool sourceCurrent_ = true;
  // Loaded from a file and Source never built or put: EncodeToSource must
  // build it even though the source-current mark is set.
  bool sourceMissing_ = false;
};

}  // namespace qv
