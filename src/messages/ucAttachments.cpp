#include "messages/ucAttachments.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <stdexcept>

#include "automation/Registry.h"
#include "automation/WebHost.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uText.h"

namespace qv {

namespace {

// Trimmed, encoded words decoded (a malformed word leaves the text as it is).
std::string DecodedName(const std::string& text) {
  std::string t = Trim(text);
  try {
    return Trim(DecodeMimeWords(t));
  } catch (const std::runtime_error&) {
    return t;
  }
}

void Walk(const mime::TPart& part, std::vector<mime::TPart>& out) {
  if (!part) return;
  if (part.IsAttachment()) out.push_back(part);
  for (const mime::TPart& child : part.Children()) Walk(child, out);
}

}  // namespace

// ---- Attachment ------------------------------------------------------------------

const TInterfaceInfo& TAttachment::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TAttachment>("IAttachment", "{D175F923-85AA-46A4-9BD9-5D464ED86199}")
          .Property<&TAttachment::get_ContentDisposition, &TAttachment::put_ContentDisposition>(
              "ContentDisposition")
          .Property<&TAttachment::get_ContentID, &TAttachment::put_ContentID>("ContentID")
          .Property<&TAttachment::get_ContentLocaion, &TAttachment::put_ContentLocaion>(
              "ContentLocaion")
          .Property<&TAttachment::get_Name, &TAttachment::put_Name>("Name")
          .Property<&TAttachment::get_Source, &TAttachment::put_Source>("Source")
          .Property<&TAttachment::get_ContentType, &TAttachment::put_ContentType>("ContentType")
          .Method<&TAttachment::GetData>("GetData")
          .Method<&TAttachment::SaveToFile>("SaveToFile", {P("FileName")})
          .Get<&TAttachment::get_MediaType>("MediaType")
          .Build();
  return info;
}

std::string TAttachment::get_MediaType() const {
  return LowerAscii(part_.MediaType() + "/" + part_.SubType());
}

std::string TAttachment::get_Name() const {
  std::string name = Trim(part_.FileName());
  if (name.empty()) name = Trim(part_.NameParam());
  return DecodedName(name);
}

void TAttachment::GetData() {
  // The host's response has no buffering switch of its own: bytes go straight
  // to it as one block.
  IWebResponse& response = CurrentWebHost().Response();
  response.BinaryWrite(part_.DecodedBytes());
}

bool TAttachment::SaveToFile(const std::string& fileName) {
  if (fileName.empty()) return false;
  std::string bytes = part_.DecodedBytes();
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  return (::close(fd) == 0) && ok;
}

// ---- Attachments -----------------------------------------------------------------

TAttachments::TAttachments(const mime::TMimeMessage& message) { Walk(message.Top(), parts_); }

const TInterfaceInfo& TAttachments::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TAttachments>("IAttachments", "{DEF3C352-4BBF-454F-ABAB-22E7D7DEA5B6}")
          .Get<&TAttachments::get_Count>("Count")
          .Get<&TAttachments::get_Item>("Item", {P("Index")})
          .NewEnum<&TAttachments::get__NewEnum>()
          .Method<&TAttachments::Add>("Add")
          .Method<&TAttachments::Delete>("Delete", {P("Value")})
          .Method<&TAttachments::GetAttachment>("GetAttachment", {P("aAttachmentName")})
          .Build();
  return info;
}

TRef<TAttachment> TAttachments::get_Item(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return {};
  return MakeRef<TAttachment>(parts_[static_cast<std::size_t>(index)]);
}

TRef<TEnumVariant> TAttachments::get__NewEnum() {
  TRef<TAttachments> self(this);
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

TRef<TAttachment> TAttachments::GetAttachment(const std::string& name) const {
  // An empty name names nothing (parts without a file name would all match it).
  std::string wanted = DecodedName(name);
  if (wanted.empty()) return {};
  for (const mime::TPart& part : parts_) {
    if (SameText(DecodedName(part.FileName()), wanted) ||
        SameText(DecodedName(part.NameParam()), wanted) || SameText(part.ContentId(), name))
      return MakeRef<TAttachment>(part);
  }
  return {};
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TAttachments, "Attachments");
QV_REGISTER_CLASS(qv::TAttachment, "Attachment");
