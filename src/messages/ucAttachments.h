// The automation classes Attachments and Attachment (interfaces IAttachments,
// IAttachment): the attachment parts of a parsed message, found by a
// pre-order walk that tests the top-level part too. The collection refers to
// the parts of the message (it does not copy them) and keeps the parsed
// message alive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "messages/uMime.h"

namespace qv {

class TAttachment : public TAutoObject {
 public:
  TAttachment() = default;  // created by identifier: no part, every getter empty
  explicit TAttachment(mime::TPart part) : part_(std::move(part)) {}

  const TInterfaceInfo& Interface() const override;

  std::string get_ContentDisposition() const { return part_.Disposition(); }
  void put_ContentDisposition(const std::string&) {}
  std::string get_ContentID() const { return part_.ContentId(); }
  void put_ContentID(const std::string&) {}
  std::int32_t get_ContentLocaion() const { return 0; }
  void put_ContentLocaion(std::int32_t) {}
  // The file name, else the name parameter; trimmed, encoded words decoded.
  std::string get_Name() const;
  void put_Name(const std::string&) {}
  std::string get_Source() const { return {}; }
  void put_Source(const std::string&) {}
  // The media type only ("image" for image/jpeg).
  std::string get_ContentType() const { return part_.MediaType(); }
  // The whole media type in lower case ("application/octet-stream"): what a
  // content-type rule naming a full type compares with.
  std::string get_MediaType() const;
  void put_ContentType(const std::string&) {}
  // Writes the decoded bytes to the current web response.
  void GetData();
  // Creates or truncates the file and writes the decoded bytes; false on failure.
  bool SaveToFile(const std::string& fileName);

  const mime::TPart& part() const { return part_; }

 private:
  mime::TPart part_;
};

class TAttachments : public TAutoObject {
 public:
  TAttachments() = default;  // created by identifier: empty
  explicit TAttachments(const mime::TMimeMessage& message);

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const { return static_cast<std::int32_t>(parts_.size()); }
  TRef<TAttachment> get_Item(std::int32_t index) const;
  TRef<TEnumVariant> get__NewEnum();
  TRef<TAttachment> Add() { return {}; }
  void Delete(const TVariant&) {}
  TRef<TAttachment> GetAttachment(const std::string& name) const;

 private:
  std::vector<mime::TPart> parts_;
};

}  // namespace qv
