/*
 * Gives scripts one mail list, stored as the directory Domains/<domain>/Maillists/<name> with
 * three ini files. Maillist.ini holds the list settings in its General section, Members.ini one
 * section per member address with Active, IsAdmin and JoinDate, and PendingMembers.ini one section
 * per requested address with RequestDate. BindTo must succeed before any write: setters and
 * membership methods call RequireBound and throw otherwise, while getters answer their defaults on
 * an unbound list. Every write goes through Settle, which reopens the ini from its file when the
 * write fails. PendingMemberActive moves an address from the pending file to the members file, and
 * DeliverMail delivers nothing.
 */
#include "directory/ucMaillist.h"
#include "messages/ucMessage.h"

#include "automation/Registry.h"
#include "directory/ucAlias.h"
#include "store/uDateTime.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {

// Section of Maillist.ini that holds every list setting read or written below.
constexpr const char* kGeneral = "General";

}  // namespace

// Checks only that an address is non-empty and holds no control byte (below 32, or 127). Bytes
// from 128 up pass, so "a\tb" is refused while non-ASCII addresses and strings without "@" are
// accepted.
bool IsMemberAddress(std::string_view address) {
  if (address.empty()) return false;
  for (unsigned char c : address)
    if (c < 32 || c == 127) return false;
  return true;
}

// ---- Member table -------------------------------------------------------------------

const TInterfaceInfo& TMaillist::Interface() const {
  using L = TMaillist;
  // Built once on first call and shared by all TMaillist objects; indexed properties take either
  // Index or the member address ma as their parameter.
  static const TInterfaceInfo info =
      TInterfaceBuilder<L>("IMaillist", "{8678534E-9F97-409D-963F-BD3A470984E5}")
          .Property<&L::get_Name, &L::put_Name>("Name")
          .Property<&L::get_AllowPublicSubscription, &L::put_AllowPublicSubscription>(
              "AllowPublicSubscription")
          .Property<&L::get_ForceRepliesToList, &L::put_ForceRepliesToList>("ForceRepliesToList")
          .Property<&L::get_WhoCanSubmission, &L::put_WhoCanSubmission>("WhoCanSubmission")
          .Property<&L::get_Archive, &L::put_Archive>("Archive")
          .Property<&L::get_AllowWebAccess, &L::put_AllowWebAccess>("AllowWebAccess")
          .Property<&L::get_MemberAddress, &L::put_MemberAddress>("MemberAddress", {P("Index")})
          .Property<&L::get_PendingMembers, &L::put_PendingMembers>("PendingMembers")
          .Property<&L::get_Signature, &L::put_Signature>("Signature")
          .Property<&L::get_WelcomeMessage, &L::put_WelcomeMessage>("WelcomeMessage")
          .Property<&L::get_ByeMessage, &L::put_ByeMessage>("ByeMessage")
          .Property<&L::get_MemberCount, &L::put_MemberCount>("MemberCount")
          .Property<&L::get_MemberJoinDate, &L::put_MemberJoinDate>("MemberJoinDate", {P("ma")})
          .Property<&L::get_MemberIsAdmin, &L::put_MemberIsAdmin>("MemberIsAdmin", {P("ma")})
          .Property<&L::get_MemberActive, &L::put_MemberActive>("MemberActive", {P("ma")})
          .Property<&L::get_PendingMemberCount, &L::put_PendingMemberCount>("PendingMemberCount")
          .Property<&L::get_PendingMemberAddress, &L::put_PendingMemberAddress>(
              "PendingMemberAddress", {P("Index")})
          .Property<&L::get_PendingMemberRequestDate, &L::put_PendingMemberRequestDate>(
              "PendingMemberRequestDate", {P("ma")})
          .Method<&L::MemberAdd>("MemberAdd", {P("ma"), P("Active"), P("IsAdmin")})
          .Method<&L::MemberDelete>("MemberDelete", {P("ma")})
          .Method<&L::PendingMemberAdd>("PendingMemberAdd", {P("ma")})
          .Method<&L::PendingMemberActive>("PendingMemberActive", {P("ma")})
          .Method<&L::PendingMemberDelete>("PendingMemberDelete", {P("ma")})
          .Method<&L::DeliverMail>("DeliverMail", {P("MessageInfo"), P("NoFilter"), P("ForwardCount"), P("ErrNo"), P("ErrMsg")})
          .Build();
  return info;
}

// ---- Binding -------------------------------------------------------------------------

void TMaillist::BindTo(const std::string& domain, const std::string& name) {
  // State is cleared before any check, so a bind that throws leaves the object unbound rather than
  // still pointing at the previously bound list.
  listDir_.clear();  // unbound until every test has passed
  settings_.reset();
  members_.reset();
  pending_.reset();
  if (domain.empty()) throw EQuorvexError("邮件列表名必须带有域名!");
  if (name.empty()) throw EQuorvexError("邮件列表名是空?");
  // A name that is not one plain component names no list directory.
  std::string dir;
  // An unsafe domain or a name refused by IsAliasOrListName leaves dir empty and falls into the
  // same error as a missing directory.
  if (store::IsSafePathName(domain) && IsAliasOrListName(name))
    dir = store::Path({"Domains", domain, "Maillists", name});
  if (dir.empty() || !store::DirectoryExists(dir)) throw EQuorvexError("邮件列表不存在!");
  // Names and directory are stored only after the directory was found.
  domainName_ = domain;
  listName_ = name;
  listDir_ = std::move(dir);
  // Missing files open empty and are created by the first write.
  settings_.emplace(FilePath("Maillist.ini"));
  members_.emplace(FilePath("Members.ini"));
  pending_.emplace(FilePath("PendingMembers.ini"));
}

void TMaillist::RequireBound() const {
  // Writers throw with the same message as an empty domain name, whether the bind never ran or
  // failed.
  if (!IsBound()) throw EQuorvexError("邮件列表名必须带有域名!");
}

std::string TMaillist::FilePath(std::string_view name) const {
  return store::Resolve(listDir_, {name});
}

bool TMaillist::Settle(std::optional<TIniFile32>& ini, bool ok) {
  // The path is copied before emplace destroys the old object. The fresh object opened from that
  // path drops the failed change, so later reads match the file. The result is passed through for
  // callers that report it.
  if (!ok) ini.emplace(std::string(ini->path()));
  return ok;
}

// ---- Texts ---------------------------------------------------------------------------

std::string TMaillist::LoadText(std::string_view file) const {
  // Unlike SaveText, reading from an unbound list gives an empty string instead of throwing.
  if (!IsBound()) return {};
  return LoadTextFile(FilePath(file));
}

void TMaillist::SaveText(std::string_view file, const std::string& text) {
  RequireBound();
  // Fails (and creates nothing) when the list is gone.
  ThrowIfFailed(SaveTextFile(FilePath(file), text));
}

// ---- Settings of Maillist.ini ----------------------------------------------------------

bool TMaillist::get_AllowPublicSubscription() const {
  // Unbound and a missing key both read false.
  return settings_ && settings_->ReadBool(kGeneral, "AllowPublicSubscription", false);
}
void TMaillist::put_AllowPublicSubscription(bool v) {
  // RequireBound also guarantees settings_ is engaged before the dereference. The write's outcome
  // is not returned, so a failed write is only rolled back by Settle.
  RequireBound();
  Settle(settings_, settings_->WriteBool(kGeneral, "AllowPublicSubscription", v));
}

bool TMaillist::get_ForceRepliesToList() const {
  // Unlike the other flags this one defaults to true, both when unbound and when the key is
  // missing.
  return settings_ ? settings_->ReadBool(kGeneral, "ForceRepliesToList", true) : true;
}
void TMaillist::put_ForceRepliesToList(bool v) {
  RequireBound();
  Settle(settings_, settings_->WriteBool(kGeneral, "ForceRepliesToList", v));
}

std::int32_t TMaillist::get_WhoCanSubmission() const {
  return settings_ ? settings_->ReadInteger(kGeneral, "WhoCanSubmission", 0) : 0;
}
void TMaillist::put_WhoCanSubmission(std::int32_t v) {
  RequireBound();
  Settle(settings_, settings_->WriteInteger(kGeneral, "WhoCanSubmission", v));
}

bool TMaillist::get_Archive() const {
  return settings_ && settings_->ReadBool(kGeneral, "Archive", false);
}
void TMaillist::put_Archive(bool v) {
  RequireBound();
  Settle(settings_, settings_->WriteBool(kGeneral, "Archive", v));
}

bool TMaillist::get_AllowWebAccess() const {
  return settings_ && settings_->ReadBool(kGeneral, "AllowWebAccess", false);
}
void TMaillist::put_AllowWebAccess(bool v) {
  RequireBound();
  Settle(settings_, settings_->WriteBool(kGeneral, "AllowWebAccess", v));
}

// ---- Sections by position ------------------------------------------------------------------

std::string TMaillist::SectionName(const std::optional<TIniFile32>& ini, std::int32_t index) {
  // A negative index throws but one past the end gives an empty string: with 3 sections, index 3
  // reads "" and index -1 throws.
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (!ini) return {};
  // Sections are listed afresh on each call, so positions follow the file's current contents.
  std::vector<std::string> names = ini->ReadSections();
  if (static_cast<std::size_t>(index) >= names.size()) return {};
  return names[static_cast<std::size_t>(index)];
}

void TMaillist::RenameSection(std::optional<TIniFile32>& ini, std::int32_t index,
                              const std::string& value) {
  // Bad indexes and addresses are ignored without error. ini is dereferenced unchecked because
  // both callers run RequireBound first.
  if (index < 0 || !IsMemberAddress(value)) return;
  std::vector<std::string> names = ini->ReadSections();
  if (static_cast<std::size_t>(index) >= names.size()) return;
  const std::string& old = names[static_cast<std::size_t>(index)];
  // Another section of that name would hide one of the two.
  if (!SameText(old, value) && ini->SectionExists(value)) return;
  Settle(ini, ini->RenameSection(old, value));
}

std::string TMaillist::get_MemberAddress(std::int32_t index) const {
  return SectionName(members_, index);
}

void TMaillist::put_MemberAddress(std::int32_t index, const std::string& value) {
  RequireBound();
  RenameSection(members_, index, value);
}

std::string TMaillist::get_PendingMemberAddress(std::int32_t index) const {
  return SectionName(pending_, index);
}

void TMaillist::put_PendingMemberAddress(std::int32_t index, const std::string& value) {
  RequireBound();
  RenameSection(pending_, index, value);
}

// Counts by reading all sections each time; unbound reads 0.
std::int32_t TMaillist::get_MemberCount() const {
  return members_ ? static_cast<std::int32_t>(members_->ReadSections().size()) : 0;
}

std::int32_t TMaillist::get_PendingMemberCount() const {
  return pending_ ? static_cast<std::int32_t>(pending_->ReadSections().size()) : 0;
}

// ---- Member values ------------------------------------------------------------------------

TDate TMaillist::get_MemberJoinDate(const std::string& ma) const {
  // Unbound, an invalid address and a missing JoinDate all give date 0.
  if (!members_ || !IsMemberAddress(ma)) return TDate{0};
  return TDate{members_->ReadFloat(ma, "JoinDate", 0)};
}
void TMaillist::put_MemberJoinDate(const std::string& ma, TDate v) {
  RequireBound();
  // An invalid address is ignored silently rather than reported.
  if (IsMemberAddress(ma)) Settle(members_, members_->WriteFloat(ma, "JoinDate", v.value));
}

bool TMaillist::get_MemberIsAdmin(const std::string& ma) const {
  return members_ && IsMemberAddress(ma) && members_->ReadBool(ma, "IsAdmin", false);
}
void TMaillist::put_MemberIsAdmin(const std::string& ma, bool v) {
  RequireBound();
  if (IsMemberAddress(ma)) Settle(members_, members_->WriteBool(ma, "IsAdmin", v));
}

bool TMaillist::get_MemberActive(const std::string& ma) const {
  return members_ && IsMemberAddress(ma) && members_->ReadBool(ma, "Active", false);
}
void TMaillist::put_MemberActive(const std::string& ma, bool v) {
  RequireBound();
  if (IsMemberAddress(ma)) Settle(members_, members_->WriteBool(ma, "Active", v));
}

TDate TMaillist::get_PendingMemberRequestDate(const std::string& ma) const {
  if (!pending_ || !IsMemberAddress(ma)) return TDate{0};
  return TDate{pending_->ReadFloat(ma, "RequestDate", 0)};
}
void TMaillist::put_PendingMemberRequestDate(const std::string& ma, TDate v) {
  RequireBound();
  if (IsMemberAddress(ma)) Settle(pending_, pending_->WriteFloat(ma, "RequestDate", v.value));
}

// ---- Membership ---------------------------------------------------------------------------

bool TMaillist::WriteMember(const std::string& ma, bool active, bool isAdmin) {
  // The three writes stop at the first failure, after which Settle reopens Members.ini. JoinDate
  // always takes the current time.
  return Settle(members_, members_->WriteBool(ma, "Active", active) &&
                              members_->WriteBool(ma, "IsAdmin", isAdmin) &&
                              members_->WriteFloat(ma, "JoinDate", Now()));
}

bool TMaillist::MemberAdd(const std::string& ma, bool active, bool isAdmin) {
  RequireBound();
  // An existing member is refused rather than overwritten, keeping its flags and join date.
  if (!IsMemberAddress(ma) || members_->SectionExists(ma)) return false;
  return WriteMember(ma, active, isAdmin);
}

bool TMaillist::MemberDelete(const std::string& ma) {
  RequireBound();
  if (!IsMemberAddress(ma) || !members_->SectionExists(ma)) return false;
  return Settle(members_, members_->EraseSection(ma));
}

bool TMaillist::PendingMemberAdd(const std::string& ma) {
  RequireBound();
  if (!IsMemberAddress(ma) || pending_->SectionExists(ma)) return false;
  // The request is recorded only with its time. The member file is not consulted, so an address
  // can be pending while already a member.
  return Settle(pending_, pending_->WriteFloat(ma, "RequestDate", Now()));
}

bool TMaillist::PendingMemberActive(const std::string& ma) {
  RequireBound();
  // An address already in Members.ini is refused, so activation never resets an existing member's
  // flags.
  if (!IsMemberAddress(ma) || !pending_->SectionExists(ma) || members_->SectionExists(ma))
    return false;
  if (!WriteMember(ma, true, false)) return false;  // the request stays pending
  // The member is written before the request is erased, so a failure between the two leaves the
  // address in both files rather than in neither.
  return Settle(pending_, pending_->EraseSection(ma));
}

bool TMaillist::PendingMemberDelete(const std::string& ma) {
  RequireBound();
  // Erases the request only; no member entry is touched.
  if (!IsMemberAddress(ma) || !pending_->SectionExists(ma)) return false;
  return Settle(pending_, pending_->EraseSection(ma));
}

// ---- Delivery -------------------------------------------------------------------------

bool TMaillist::DeliverMail(const TRef<TMessage>&, bool, std::int32_t, std::int32_t&, std::string& errMsg) {
  // Lists receive no mail through delivery: nothing is fanned out to members.
  errMsg.clear();
  // ErrNo is left unchanged and only ErrMsg is cleared.
  return false;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TMaillist, "Maillist");
