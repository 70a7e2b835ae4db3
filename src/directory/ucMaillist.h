// The automation class Maillist (interface IMaillist): one mail list of a
// domain, the directory Domains/<domain>/Maillists/<list> with
//   Maillist.ini        settings, section General
//   Members.ini         one section per member address: Active, IsAdmin, JoinDate
//   PendingMembers.ini  one section per pending request: RequestDate
//   Signature.ini, WelcomeMessage.ini, ByeMessage.ini   the list's texts
//
// The three sectioned files are loaded when the object is bound and kept in
// memory; every change writes its file at once. The texts go to their files at
// each call. Two list objects on one list do not see each other's changes.
//
// Member addresses are section names, matched without regard to case and kept
// in file order. An address that cannot be a section header (empty, or holding
// a line break or another control character) never names a member: getters
// answer the defaults, setters and the membership methods do nothing (false).
// Renaming a member section onto another existing member is refused, so a
// file never holds two sections of one address.
//
// An object made by the class factory is unbound: getters answer the defaults
// and the writers raise "邮件列表名必须带有域名!". Nothing is ever created
// outside the list's directory; a list removed meanwhile is not made again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation/Automation.h"
#include "store/uIniFile32.h"

namespace qv {

class TMessage;

class TMaillist : public TAutoObject {
 public:
  TMaillist() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to list `name` of `domain`: "邮件列表名必须带有域名!", "邮件列表名是空?",
  // "邮件列表不存在!" (also for a name that is not one plain component).
  void BindTo(const std::string& domain, const std::string& name);
  bool IsBound() const { return !listDir_.empty(); }
  const std::string& DomainName() const { return domainName_; }
  const std::string& ListDir() const { return listDir_; }

  // ---- IMaillist ----------------------------------------------------------

  // Delivers nothing (lists have no fan-out): clears ErrMsg, answers false.
  bool DeliverMail(const TRef<TMessage>& messageInfo, bool noFilter, std::int32_t forwardCount,
                   std::int32_t& errNo, std::string& errMsg);
  std::string get_Name() const { return listName_; }
  void put_Name(const std::string&) {}  // inert

  bool get_AllowPublicSubscription() const;
  void put_AllowPublicSubscription(bool v);
  bool get_ForceRepliesToList() const;
  void put_ForceRepliesToList(bool v);
  std::int32_t get_WhoCanSubmission() const;
  void put_WhoCanSubmission(std::int32_t v);
  bool get_Archive() const;
  void put_Archive(bool v);
  bool get_AllowWebAccess() const;
  void put_AllowWebAccess(bool v);

  std::string get_MemberAddress(std::int32_t index) const;
  void put_MemberAddress(std::int32_t index, const std::string& value);
  std::string get_PendingMembers() const { return {}; }  // inert
  void put_PendingMembers(const std::string&) {}         // inert

  std::string get_Signature() const { return LoadText("Signature.ini"); }
  void put_Signature(const std::string& v) { SaveText("Signature.ini", v); }
  std::string get_WelcomeMessage() const { return LoadText("WelcomeMessage.ini"); }
  void put_WelcomeMessage(const std::string& v) { SaveText("WelcomeMessage.ini", v); }
  std::string get_ByeMessage() const { return LoadText("ByeMessage.ini"); }
  void put_ByeMessage(const std::string& v) { SaveText("ByeMessage.ini", v); }

  std::int32_t get_MemberCount() const;
  void put_MemberCount(std::int32_t) {}  // inert
  TDate get_MemberJoinDate(const std::string& ma) const;
  void put_MemberJoinDate(const std::string& ma, TDate v);
  bool get_MemberIsAdmin(const std::string& ma) const;
  void put_MemberIsAdmin(const std::string& ma, bool v);
  bool get_MemberActive(const std::string& ma) const;
  void put_MemberActive(const std::string& ma, bool v);

  std::int32_t get_PendingMemberCount() const;
  void put_PendingMemberCount(std::int32_t) {}  // inert
  std::string get_PendingMemberAddress(std::int32_t index) const;
  void put_PendingMemberAddress(std::int32_t index, const std::string& value);
  TDate get_PendingMemberRequestDate(const std::string& ma) const;
  void put_PendingMemberRequestDate(const std::string& ma, TDate v);

  bool MemberAdd(const std::string& ma, bool active, bool isAdmin);
  bool MemberDelete(const std::string& ma);
  bool PendingMemberAdd(const std::string& ma);
  bool PendingMemberActive(const std::string& ma);
  bool PendingMemberDelete(const std::string& ma);

 private:
  void RequireBound() const;
  std::string FilePath(std::string_view name) const;
  std::string LoadText(std::string_view file) const;
  void SaveText(std::string_view file, const std::string& text);
  // Keeps the held lines equal to the file: after a failed write the file is
  // read again. Returns `ok`.
  static bool Settle(std::optional<TIniFile32>& ini, bool ok);
  static std::string SectionName(const std::optional<TIniFile32>& ini, std::int32_t index);
  static void RenameSection(std::optional<TIniFile32>& ini, std::int32_t index,
                            const std::string& value);
  bool WriteMember(const std::string& ma, bool active, bool isAdmin);

  std::string domainName_;
  std::string listName_;
  std::string listDir_;                 // resolved; empty while unbound
  std::optional<TIniFile32> settings_;  // Maillist.ini
  std::optional<TIniFile32> members_;   // Members.ini
  std::optional<TIniFile32> pending_;   // PendingMembers.ini
};

// True when `address` can be a section name of Members.ini / PendingMembers.ini.
bool IsMemberAddress(std::string_view address);

}  // namespace qv
