#include "messages/ucMessages.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "automation/Registry.h"
#include "messages/ucMessage.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uMailbox.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {

constexpr std::size_t kHeadBytes = 10240;

std::string Decode(std::string_view value) {
  std::string t = Trim(value);
  try {
    return DecodeMimeWords(t);
  } catch (const std::runtime_error&) {
    return AnyToUtf8(t);
  }
}

// The header block of a message head, split into lines.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::size_t end = head.find("\r\n\r\n");
  if (end != std::string_view::npos) head = head.substr(0, end);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= head.size(); ++i) {
    if (i == head.size() || head[i] == '\r' || head[i] == '\n') {
      if (i < head.size() || start < i) lines.push_back(head.substr(start, i - start));
      if (i + 1 < head.size() && head[i] == '\r' && head[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  return lines;
}

// The first line that begins with the name (any case); the rest after one
// more character, trimmed. Folded continuation lines are not joined.
std::string HeadValue(const std::vector<std::string_view>& lines, std::string_view name) {
  for (std::string_view line : lines)
    if (StartsWithNoCase(line, name))
      return line.size() > name.size() ? Trim(line.substr(name.size() + 1)) : std::string();
  return {};
}

std::string PersonText(std::string_view raw) {
  std::string decoded = Decode(raw);
  std::string text = Trim(DisplayName(decoded));
  return text.empty() ? Trim(AddressPart(decoded)) : text;
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The ascending comparison under one key character; equal keys by file time,
// then by name so that the order is total.
int Compare(const TMessages::TEntry& a, const TMessages::TEntry& b, char key) {
  int c = 0;
  switch (key) {
    case 'S': c = Cmp(a.size, b.size); break;
    case 'T': c = Cmp(a.subjectKey, b.subjectKey); break;
    case 'F': c = Cmp(a.fromKey, b.fromKey); break;
    case 'R': c = Cmp(a.toKey, b.toKey); break;
    case 'A': c = Cmp(a.attachment, b.attachment); break;
    case 'O': c = Cmp(a.read, b.read); break;
    default: break;
  }
  if (c == 0) c = Cmp(a.time, b.time);
  if (c == 0) c = Cmp(a.name, b.name);
  return c;
}

// The first character of a text (a whole UTF-8 sequence).
std::string FirstChar(std::string_view text) {
  if (text.empty()) return {};
  unsigned char c = static_cast<unsigned char>(text[0]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::string(text.substr(0, std::min(n, text.size())));
}

}  // namespace

TMessages::TMessages(std::string domain, std::string user, std::string mailboxDir,
                     std::string folder)
    : domain_(std::move(domain)),
      user_(std::move(user)),
      mailboxDir_(std::move(mailboxDir)),
      folder_(std::move(folder)) {
  Scan();
}

const TInterfaceInfo& TMessages::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TMessages>("IMessages", "{FFC08D92-74E6-476B-B37C-E6A720A2384C}")
          .Get<&TMessages::get_Count>("Count")
          .Get<&TMessages::get_Item>("Item", {P("Index")})
          .NewEnum<&TMessages::get__NewEnum>()
          .Method<&TMessages::Add>("Add")
          .Method<&TMessages::Delete>("Delete", {P("MsgID")})
          .Method<&TMessages::ItemFileName>("ItemFileName", {P("Index")})
          .Method<&TMessages::GetMail>("GetMail", {P("id")})
          .Method<&TMessages::Move>("Move", {P("MsgID"), P("DestFolder")})
          .Property<&TMessages::get_SortMode, &TMessages::put_SortMode>("SortMode")
          .Method<&TMessages::MessageSubject>("MessageSubject", {P("Index")})
          .Method<&TMessages::MessageID>("MessageID", {P("Index")})
          .Method<&TMessages::MessageDate>("MessageDate", {P("Index")})
          .Method<&TMessages::MessageSize>("MessageSize", {P("Index")})
          .Method<&TMessages::MessageFrom>("MessageFrom", {P("Index")})
          .Method<&TMessages::MessageTo>("MessageTo", {P("Index")})
          .Method<&TMessages::MessageAttachment>("MessageAttachment", {P("Index")})
          .Method<&TMessages::MessageUnread>("MessageUnread", {P("Index")})
          .Build();
  return info;
}

std::string TMessages::FolderDir() const {
  if (mailboxDir_.empty() || !store::IsSafePathName(folder_)) return {};
  return store::Resolve(mailboxDir_, {folder_});
}

void TMessages::Scan() {
  entries_.clear();
  std::string dir = FolderDir();
  if (dir.empty()) return;
  for (const store::FileEntry& f : store::ListFilesWithTime(dir)) {
    TEntry e;
    e.name = f.name;
    e.time = f.time;
    e.size = static_cast<std::int32_t>(
        std::min<std::int64_t>(f.size, std::numeric_limits<std::int32_t>::max()));
    e.read = !f.unread;
    std::string head = store::ReadFileHead(dir + "/" + f.name, kHeadBytes);
    std::vector<std::string_view> lines = HeadLines(head);
    e.from = PersonText(HeadValue(lines, "From"));
    e.to = PersonText(HeadValue(lines, "To"));
    e.subject = Trim(Decode(HeadValue(lines, "Subject")));
    std::string type = Decode(HeadValue(lines, "Content-Type"));
    e.attachment = type.find("multipart/related") != std::string::npos ||
                   type.find("multipart/mixed") != std::string::npos;
    e.subjectKey = Utf8ToGbk(e.subject);
    e.fromKey = Utf8ToGbk(e.from);
    e.toKey = Utf8ToGbk(e.to);
    entries_.push_back(std::move(e));
  }
  SortEntries();
}

void TMessages::SortEntries() {
  char c = sortMode_.size() == 1 ? sortMode_[0] : '\0';
  char key = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  bool byTime = std::string_view("STFRAO").find(key) == std::string_view::npos || key == '\0';
  bool descending = byTime ? c == 'd' : (c >= 'a' && c <= 'z');
  if (byTime) key = '\0';
  std::sort(entries_.begin(), entries_.end(), [key, descending](const TEntry& a, const TEntry& b) {
    return descending ? Compare(b, a, key) < 0 : Compare(a, b, key) < 0;
  });
}

void TMessages::put_SortMode(const std::string& value) {
  sortMode_ = value.empty() ? std::string("d") : FirstChar(value);
  SortEntries();
}

const TMessages::TEntry* TMessages::At(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return nullptr;
  return &entries_[static_cast<std::size_t>(index)];
}

TRef<TMessage> TMessages::get_Item(std::int32_t index) const {
  const TEntry* e = At(index);
  if (!e) return {};
  return MakeRef<TMessage>(domain_, user_, FolderDir(), e->name);
}

TRef<TEnumVariant> TMessages::get__NewEnum() {
  TRef<TMessages> self(this);
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

bool TMessages::Delete(const std::string& msgId) {
  std::string dir = FolderDir();
  if (dir.empty() || !store::IsSafePathName(msgId)) return false;
  std::string path = store::Resolve(dir, {msgId});
  if (!store::FileExists(path) || !store::DeleteMessageFile(mailboxDir_, path)) return false;
  Scan();
  return true;
}

std::string TMessages::ItemFileName(std::int32_t index) const {
  const TEntry* e = At(index);
  return e ? e->name : std::string();
}

TRef<TMessage> TMessages::GetMail(const std::string& id) const {
  // An id that is not a plain file name names no message.
  if (!store::IsSafePathName(id)) return {};
  return MakeRef<TMessage>(domain_, user_, FolderDir(), id);
}

bool TMessages::Move(const std::string& msgId, const std::string& destFolder) {
  std::string dir = FolderDir();
  if (dir.empty() || !store::IsSafePathName(msgId) || !store::IsSafePathName(destFolder))
    return false;
  std::string from = store::Resolve(dir, {msgId});
  if (!store::FileExists(from)) return false;
  std::string destDir = store::Resolve(mailboxDir_, {destFolder});
  if (!store::DirectoryExists(destDir)) return false;
  bool unread = store::IsUnread(from);
  std::string to = destDir + "/" + from.substr(from.rfind('/') + 1);
  if (!store::MoveMessageFile(mailboxDir_, from, to)) return false;
  // The message has moved; a mark that could not be carried over is not
  // worth failing the move for (it shows as read).
  static_cast<void>(store::SetUnread(to, unread));
  Scan();
  return true;
}

std::string TMessages::MessageSubject(std::int32_t index) const {
  const TEntry* e = At(index);
  return e ? e->subject : std::string();
}

std::string TMessages::MessageID(std::int32_t index) const { return ItemFileName(index); }

TDate TMessages::MessageDate(std::int32_t index) const {
  const TEntry* e = At(index);
  return TDate{e ? e->time : 0};
}

std::int32_t TMessages::MessageSize(std::int32_t index) const {
  const TEntry* e = At(index);
  return e ? e->size : 0;
}

std::string TMessages::MessageFrom(std::int32_t index) const {
  const TEntry* e = At(index);
  return e ? e->from : std::string();
}

std::string TMessages::MessageTo(std::int32_t index) const {
  const TEntry* e = At(index);
  return e ? e->to : std::string();
}

bool TMessages::MessageAttachment(std::int32_t index) const {
  const TEntry* e = At(index);
  return e && e->attachment;
}

bool TMessages::MessageUnread(std::int32_t index) const {
  const TEntry* e = At(index);
  return e && !e->read;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TMessages, "Messages");
