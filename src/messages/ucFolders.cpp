#include "messages/ucFolders.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "automation/Registry.h"
#include "messages/ucMessages.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uStore.h"
#include "store/uTextCache.h"
#include "store/uText.h"

namespace qv {

namespace {

std::int32_t Clamp32(std::int64_t n) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

bool IsStandardFolder(std::string_view name) {
  for (const char* f : kStandardFolders)
    if (SameText(f, name)) return true;
  return false;
}

// Subdirectory names: the standard folders first (in their own spelling),
// then the rest without regard to case (GBK byte order for other text).
std::vector<std::string> FolderOrder(const std::string& mailboxDir) {
  std::vector<std::string> names = store::ListSubdirectories(mailboxDir);
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& n : names) keyed.emplace_back(LowerAscii(Utf8ToGbk(n)), std::move(n));
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (const char* f : kStandardFolders) {
    auto match = [&](const auto& k) { return SameText(k.second, f); };
    if (std::any_of(keyed.begin(), keyed.end(), match)) {
      out.emplace_back(f);
      keyed.erase(std::remove_if(keyed.begin(), keyed.end(), match), keyed.end());
    }
  }
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

}  // namespace

// ---- Folder ----------------------------------------------------------------------

TFolder::TFolder(std::string domain, std::string user, std::string mailboxDir, std::string name)
    : domain_(std::move(domain)),
      user_(std::move(user)),
      mailboxDir_(std::move(mailboxDir)),
      name_(std::move(name)) {
  std::string dir = FolderDir();
  if (!dir.empty() && store::DirectoryExists(dir)) {
    store::TreeMeasure m = store::MeasureTree(dir);
    messagesCount_ = Clamp32(m.files);
    unreadCount_ = Clamp32(m.unreadFiles);
    usedSpace_ = m.bytes;
  }
}

const TInterfaceInfo& TFolder::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TFolder>("IFolder", "{141644A0-0321-4743-82F2-C94A970C466D}")
          .Property<&TFolder::get_Name, &TFolder::put_Name>("Name")
          .Property<&TFolder::get_Messages, &TFolder::put_Messages>("Messages")
          .Get<&TFolder::get_MessagesCount>("MessagesCount")
          .Get<&TFolder::get_UsedSpace>("UsedSpace")
          .Get<&TFolder::get_UnreadMessagesCount>("UnreadMessagesCount")
          .Build();
  return info;
}

std::string TFolder::FolderDir() const {
  if (mailboxDir_.empty() || !store::IsSafePathName(name_)) return {};
  return store::Resolve(mailboxDir_, {name_});
}

void TFolder::put_Name(const std::string& value) {
  std::string from = FolderDir();
  if (from.empty() || !store::IsSafePathName(value) || !store::DirectoryExists(from)) return;
  if (store::RenameNoReplace(from, mailboxDir_ + "/" + value)) name_ = value;
}

TRef<TMessages> TFolder::get_Messages() const {
  if (mailboxDir_.empty()) return MakeRef<TMessages>();
  return MakeRef<TMessages>(domain_, user_, mailboxDir_, name_);
}

// ---- Folders ---------------------------------------------------------------------

TRef<TFolders> TFolders::ForMailbox(const std::string& domain, const std::string& user) {
  TRef<TFolders> folders = MakeRef<TFolders>();
  if (!store::IsSafePathName(domain) || !store::IsSafePathName(user)) return folders;
  std::string account = store::Path({"Domains", domain, "Users", user});
  if (!store::DirectoryExists(account)) return folders;
  std::string mail = store::Resolve(account, {"Mail"});
  if (!store::DirectoryExists(mail) && !store::ForceDirectories(mail)) return folders;
  folders->domain_ = domain;
  folders->user_ = user;
  folders->mailboxDir_ = mail;
  folders->Rebuild();
  return folders;
}

const TInterfaceInfo& TFolders::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TFolders>("IFolders", "{86F9BC0A-21AD-4DB0-BD01-7EF37F9EDB9B}")
          .Get<&TFolders::get_Count>("Count")
          .Get<&TFolders::get_Item>("Item", {P("Index")})
          .NewEnum<&TFolders::get__NewEnum>()
          .Method<&TFolders::Add>("Add", {P("aFolderName")})
          .Method<&TFolders::Delete>("Delete", {P("aFolderName")})
          .Method<&TFolders::Sort>("Sort")
          .Method<&TFolders::GetFolder>("GetFolder", {P("FolderName")})
          .Build();
  return info;
}

void TFolders::Rebuild() { names_ = mailboxDir_.empty() ? std::vector<std::string>() : FolderOrder(mailboxDir_); }

TRef<TFolder> TFolders::get_Item(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return {};
  return MakeRef<TFolder>(domain_, user_, mailboxDir_, names_[static_cast<std::size_t>(index)]);
}

TRef<TEnumVariant> TFolders::get__NewEnum() {
  TRef<TFolders> self(this);
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

TRef<TFolder> TFolders::Add(const std::string& folderName) {
  std::string name = StripPathChars(folderName);
  if (mailboxDir_.empty() || !store::IsSafePathName(name)) return {};
  if (store::DirectoryExists(store::Resolve(mailboxDir_, {name}))) return {};
  std::string dir = mailboxDir_ + "/" + name;
  if (!store::CreateDirectoryExclusive(dir) || !store::DirectoryExists(dir)) return {};
  Rebuild();
  return MakeRef<TFolder>(domain_, user_, mailboxDir_, name);
}

bool TFolders::Delete(const std::string& folderName) {
  std::string name = StripPathChars(folderName);
  // The cleaned name can be empty ("..."): it would name the mailbox itself.
  if (mailboxDir_.empty() || !store::IsSafePathName(name) || IsStandardFolder(name)) return false;
  std::string dir = store::Resolve(mailboxDir_, {name});
  if (!store::DirectoryExists(dir)) return false;
  ::rmdir(dir.c_str());  // only an empty folder goes; a failure is not an error
  store::ForgetResolvedPath();  // the look above no longer holds
  return !store::DirectoryExists(dir);
}

TRef<TFolder> TFolders::GetFolder(const std::string& folderName) const {
  return MakeRef<TFolder>(domain_, user_, mailboxDir_, folderName);
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TFolders, "Folders");
QV_REGISTER_CLASS(qv::TFolder, "Folder");
