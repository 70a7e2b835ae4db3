// The automation classes Folders and Folder (interfaces IFolders, IFolder):
// the folders of one mailbox (<account>/Mail, one subdirectory per folder)
// and one folder with its counters.
//
// Everything works on the directory tree at the moment of the call; a
// Folder's counters are taken once, when it is made. Folder names from
// callers pass the path guard: a name that fails it names no folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "messages/ucMessages.h"

namespace qv {

class TFolder : public TAutoObject {
 public:
  TFolder() = default;  // created by identifier: no folder, counters zero
  TFolder(std::string domain, std::string user, std::string mailboxDir, std::string name);

  const TInterfaceInfo& Interface() const override;

  std::string get_Name() const { return name_; }
  // Renames the folder directory; on failure nothing changes and nothing is reported.
  void put_Name(const std::string& value);
  TRef<TMessages> get_Messages() const;
  void put_Messages(const TVariant&) {}
  std::int32_t get_MessagesCount() const { return messagesCount_; }
  double get_UsedSpace() const { return static_cast<double>(usedSpace_); }
  std::int32_t get_UnreadMessagesCount() const { return unreadCount_; }

  // The folder directory; empty when unbound or the name fails the path guard.
  std::string FolderDir() const;

 private:
  std::string domain_, user_, mailboxDir_, name_;
  std::int32_t messagesCount_ = 0;
  std::int32_t unreadCount_ = 0;
  std::int64_t usedSpace_ = 0;
};

class TFolders : public TAutoObject {
 public:
  TFolders() = default;  // created by identifier: no mailbox, no folders

  // The folders of the account domain/user: creates the account's Mail
  // directory when the account directory exists and Mail does not. An account
  // that does not exist (or an unsafe name) gives an empty collection that
  // never writes anything.
  static TRef<TFolders> ForMailbox(const std::string& domain, const std::string& user);

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const { return static_cast<std::int32_t>(names_.size()); }
  TRef<TFolder> get_Item(std::int32_t index) const;
  TRef<TEnumVariant> get__NewEnum();
  TRef<TFolder> Add(const std::string& folderName);
  bool Delete(const std::string& folderName);
  void Sort() {}
  TRef<TFolder> GetFolder(const std::string& folderName) const;

  const std::string& mailboxDir() const { return mailboxDir_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  void Rebuild();

  std::string domain_, user_, mailboxDir_;
  std::vector<std::string> names_;
};

// The standard folders, in their spelling and list order.
inline constexpr const char* kStandardFolders[] = {"Inbox", "Sent", "Trash", "Draft"};

}  // namespace qv
