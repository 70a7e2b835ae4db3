// The automation class OutPOP3 (interface IOutPOP3): one external POP3 account
// whose mail the service fetches into the store, a record of OutPOP3List.ini.
//
// OutPOP3List.ini (in a domain directory or in an account directory) is a
// settings file whose every line is `<name>=<record>`: the record is the
// dollar escape of a small settings text with the lines Enabled ("True" /
// "False"), Server, Account and Password, in this order, each ended by CR LF,
// a line with an empty value left out. Names match without regard to case;
// the first line of a name wins. The mail service reads the same file (see
// ReadOutPOP3List in ucOutPOP3s.h).
//
// The object holds the file's path, the record name and the four values, read
// when it is bound; the setters change only the held values and SetInfo writes
// the record back (re-reading the file under its lock, so records written
// meanwhile survive). An object made by the class factory has no file: it
// holds the defaults and SetInfo does nothing.
//
// Refusals: values holding CR or LF (they would add lines to the record) raise
// "外部POP3设置不能含有换行符"; SetInfo of a name that is empty or holds "=",
// "[", "]", CR or LF raises "无效的外部POP3名字, 请不要在名字中使用特殊符号".
// Passwords are never logged or put into an error text.
#pragma once

#include <string>
#include <string_view>

#include "automation/Automation.h"

namespace qv {

// One record of OutPOP3List.ini, decoded.
struct TOutPOP3Entry {
  std::string name;
  bool enabled = false;
  std::string server;
  std::string account;
  std::string password;
};

// The record of `entry` as stored after "name=": the inner settings text
// (Enabled only when `withEnabled`, empty values left out), dollar-escaped.
std::string EncodeOutPOP3Record(const TOutPOP3Entry& entry, bool withEnabled);
// The values of a stored record (the text after the name's "="); absent lines
// take the defaults (disabled, empty texts).
TOutPOP3Entry DecodeOutPOP3Record(std::string_view name, std::string_view stored);

// Whether a text may be a record name / a record value without corrupting the
// file (see the refusals above).
bool IsOutPOP3RecordName(std::string_view name);
bool IsOutPOP3Value(std::string_view value);

inline constexpr const char* kInvalidOutPOP3Name =
    "无效的外部POP3名字, 请不要在名字中使用特殊符号";
inline constexpr const char* kOutPOP3ValueHasLineBreak = "外部POP3设置不能含有换行符";

class TOutPOP3 : public TAutoObject {
 public:
  TOutPOP3() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to the record `name` of the file at `path` (a full path; empty for
  // no file) and reads its values. Reading never creates the file.
  void BindTo(const std::string& path, const std::string& name);
  const std::string& FilePath() const { return path_; }
  TOutPOP3Entry Entry() const { return {name_, enabled_, server_, account_, password_}; }

  // ---- IOutPOP3 -----------------------------------------------------------

  std::string get_Name() const { return name_; }
  std::string get_Server() const { return server_; }
  void put_Server(const std::string& value);
  std::string get_Account() const { return account_; }
  void put_Account(const std::string& value);
  std::string get_Password() const { return password_; }
  void put_Password(const std::string& value);
  bool get_Enabled() const { return enabled_; }
  void put_Enabled(bool value) { enabled_ = value; }
  void SetInfo();

 private:
  std::string path_;  // empty: made by the class factory, writes nothing
  std::string name_;
  bool enabled_ = false;
  std::string server_;
  std::string account_;
  std::string password_;
};

}  // namespace qv
