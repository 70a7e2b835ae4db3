// The network storage of an account: the automation classes NSFolder,
// NSFolders, NSFiles and NSFile (interfaces INSFolder, INSFolders, INSFiles,
// INSFile) over the directory <account>/NetStorage, and the inert NetStorage
// class.
//
// Pages address the storage with "/" paths ("/" is the storage root, "/docs/2005"
// a folder in it). Every path from a caller goes through one guard: any ".."
// component is refused with the storage's own text, any other component that
// is not a safe name simply does not exist, and every directory on the way is
// opened without following a symbolic link (a link inside the storage is
// neither a folder nor a file). Nothing is ever reached outside the storage
// root. Components are resolved without regard to ASCII case, exact match first.
//
// Attributes follow the Windows numbers: 0x01 read-only (no owner write bit),
// 0x02 hidden (a name beginning with "."), 0x10 directory, 0x20 archive (every
// regular file). Setting them changes only the read-only bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"

namespace qv {

class TNSFolders;
class TNSFiles;

// A place in a storage: the storage root and the components below it.
struct TNSLocation {
  std::string root;                // full path of the storage directory
  std::vector<std::string> parts;  // actual names on disk, root first

  std::string TruePath() const;   // root + "/" + parts
  std::string SlashPath() const;  // "/docs/2005", "/" for the root
};

class TNSFolder : public TAutoObject {
 public:
  TNSFolder() = default;  // created by identifier: the root of no storage
  explicit TNSFolder(TNSLocation where) : where_(std::move(where)) {}

  // A folder object for path P of storage root R ("Making a folder object"):
  // refuses "..", creates R for the root path when it is missing, fails with
  // "文件夹不存在" when the folder is not there.
  static TRef<TNSFolder> Make(const std::string& storageRoot, const std::string& path);

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Attributes() const;
  void put_Attributes(std::int32_t value);
  std::string get_ParentFolder() const;  // "\docs\2005"; empty for the root
  void put_ParentFolder(const std::string&) {}
  std::string get_Path() const { return where_.SlashPath(); }
  void put_Path(const std::string&) {}
  std::string get_Name() const { return where_.parts.empty() ? std::string() : where_.parts.back(); }
  void put_Name(const std::string&) {}
  TRef<TNSFolders> get_Folders() const;
  void put_Folders(const TVariant&) {}
  TRef<TNSFiles> get_Files() const;
  void put_Files(const TVariant&) {}
  void CreateFolder(const std::string& name);
  void Rename(const std::string& newName);
  void DeleteFolder(const std::string& name);
  void DeleteFile(const std::string& name);
  TDate get_Date() const;
  std::string get_TruePath() const { return where_.TruePath(); }

  const TNSLocation& location() const { return where_; }

 private:
  TNSLocation where_;
};

class TNSFile : public TAutoObject {
 public:
  TNSFile() = default;  // created by identifier: bound by BindFile
  explicit TNSFile(TNSLocation where) : where_(std::move(where)) {}

  // A file object for path P of storage root R; R is never created; fails with
  // "文件不存在" when the file is not there.
  static TRef<TNSFile> Make(const std::string& storageRoot, const std::string& path);

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Attributes() const;
  void put_Attributes(std::int32_t value);
  std::string get_ParentFolder() const { return {}; }
  void put_ParentFolder(const std::string&) {}
  std::string get_Path() const { return where_.SlashPath(); }
  void put_Path(const std::string&) {}
  std::string get_Name() const { return where_.parts.empty() ? std::string() : where_.parts.back(); }
  void put_Name(const std::string&) {}
  double get_Size() const;  // 0 when the file is gone
  void put_Size(double) {}
  // Writes the file's bytes to the current web response.
  void GetData() const;
  void BindFile(const std::string& domainName, const std::string& userName,
                const std::string& filePath);
  TDate get_Date() const;

  const TNSLocation& location() const { return where_; }
  // The file's bytes; fails with "文件不存在" when it is gone.
  std::string ReadAll() const;

 private:
  TNSLocation where_;
};

class TNSFolders : public TAutoObject {
 public:
  TNSFolders() = default;
  TNSFolders(TNSLocation folder, std::vector<std::string> names)
      : folder_(std::move(folder)), names_(std::move(names)) {}

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const { return static_cast<std::int32_t>(names_.size()); }
  TRef<TNSFolder> get_Item(std::int32_t index) const;  // null at or beyond Count
  TRef<TEnumVariant> get__NewEnum();

 private:
  TNSLocation folder_;
  std::vector<std::string> names_;
};

class TNSFiles : public TAutoObject {
 public:
  TNSFiles() = default;
  TNSFiles(TNSLocation folder, std::vector<std::string> names)
      : folder_(std::move(folder)), names_(std::move(names)) {}

  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const { return static_cast<std::int32_t>(names_.size()); }
  TRef<TNSFile> get_Item(std::int32_t index) const;  // null at or beyond Count
  TRef<TEnumVariant> get__NewEnum();

 private:
  TNSLocation folder_;
  std::vector<std::string> names_;
};

// The creatable NetStorage class: every member does nothing.
class TNetStorage : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  TVariant GetFolder(const TVariant&) { return TVariant::Nothing(); }
  TVariant CreateFolder(const TVariant&) { return TVariant::Nothing(); }
  void DeleteFolder(const TVariant&) {}
  void MoveFolder(const TVariant&, const TVariant&) {}
  TVariant GetFile(const TVariant&) { return TVariant::Nothing(); }
  TVariant CreateFile(const TVariant&) { return TVariant::Nothing(); }
  void DeleteFile(const TVariant&) {}
  void MoveFile(const TVariant&, const TVariant&) {}
};

// The storage directory of an account directory.
std::string NetStorageRoot(const std::string& accountDir);

}  // namespace qv
