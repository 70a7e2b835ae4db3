// The automation class OutPOP3s (interface IOutPOP3s): the external POP3
// accounts of a domain (Domains/<domain>/OutPOP3List.ini) or of one account
// (Domains/<domain>/Users/<user>/OutPOP3List.ini). The record format is
// described in ucOutPOP3.h.
//
// The collection holds the file's path and its lines as loaded when it is
// bound, and again after its own Add and Delete.
//
//   Count                    the number of lines as loaded
//   Item(Index)              an OutPOP3 for the name of line Index (bound by
//       reading the file again); a line without a name, or Index >= Count,
//       gives no object; a negative Index fails
//   _NewEnum                 yields no enumerator (for-each fails); Count and
//       Item walk the records
//   GetOutPOP3(aName)        an OutPOP3 for aName; defaults when it has no line
//   Add(aName, aServer, aAccount, APassword)   writes the record (no Enabled
//       line: the account reads as disabled until its SetInfo), replacing the
//       first line of that name in place or appending a new one
//   Delete(aName)            removes the first line of that name (any case);
//       "没有这个外部POP3项目" when there is none
//
// Add refuses a name that fails the safe-name test, and the empty name, with
// "无效的外部POP3名字, 请不要在名字中使用特殊符号"; values with line breaks
// raise "外部POP3设置不能含有换行符". The file is written with the store's
// default mode (0660: it holds the remote passwords, which the service reads).
// Add and Delete re-read the file under its lock before they write, so records
// written meanwhile by others survive. An object made by the class factory has
// no file: it is empty and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucOutPOP3.h"

namespace qv {

// Every record of an OutPOP3List.ini in file order, for the mail service's
// collectors: one entry per line that has a name (the text before its first
// "="), values decoded; lines without a name are skipped. A missing or
// unreadable file gives no entries. Never creates anything.
std::vector<TOutPOP3Entry> ReadOutPOP3List(const std::string& path);

class TOutPOP3s : public TAutoObject {
 public:
  TOutPOP3s() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to the file at `path` (a full path, already resolved by the owner;
  // empty for none) and loads its lines. Loading never creates the file.
  void BindTo(const std::string& path);
  const std::string& FilePath() const { return path_; }
  const std::vector<std::string>& Lines() const { return lines_; }

  // ---- IOutPOP3s ----------------------------------------------------------

  std::int32_t get_Count() const { return static_cast<std::int32_t>(lines_.size()); }
  TRef<TOutPOP3> get_Item(std::int32_t index) const;
  TRef<TEnumVariant> get__NewEnum();
  TRef<TOutPOP3> GetOutPOP3(const std::string& aName) const;
  TRef<TOutPOP3> Add(const std::string& aName, const std::string& aServer,
                     const std::string& aAccount, const std::string& aPassword);
  void Delete(const std::string& aName);

 private:
  void Reload();

  std::string path_;  // empty: made by the class factory
  std::vector<std::string> lines_;
};

}  // namespace qv
