/*
 * Implements the mail-list collection of one domain. BindTo resolves the domain directory, and
 * Reload rebuilds the cached, case-insensitively sorted name list from the subdirectories of
 * Maillists. Item and GetMaillist make a new TMaillist bound by name on each call. Add and Delete
 * change the directory tree and then call Reload, so Count and Item follow their changes but not
 * changes made elsewhere.
 */
#include "directory/ucMaillists.h"

#include <algorithm>
#include <cerrno>

#include "automation/Registry.h"
#include "directory/ucAlias.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

const TInterfaceInfo& TMaillists::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TMaillists>("IMaillists", "{7FC66B26-0DC7-42F9-8D0B-645587CF8E2E}")
          .Get<&TMaillists::get_Count>("Count")
          .Get<&TMaillists::get_Item>("Item", {P("Index")})
          .NewEnum<&TMaillists::get__NewEnum>()
          .Method<&TMaillists::Add>("Add", {P("MaillistName")})
          .Method<&TMaillists::Delete>("Delete", {P("MaillistName")})
          .Method<&TMaillists::GetMaillist>("GetMaillist", {P("MaillistName")})
          .Build();
  return info;
}

void TMaillists::BindTo(const std::string& domain) {
  domainName_ = domain;
  domainDir_.clear();
  // For a name that fails the path guard, domainDir_ stays empty, so IsBound is false and Reload
  // leaves names_ empty.
  if (store::IsSafePathName(domain)) domainDir_ = store::Path({"Domains", domain});
  Reload();
}

std::string TMaillists::MaillistsDir() const { return store::Resolve(domainDir_, {"Maillists"}); }

void TMaillists::Reload() {
  names_.clear();
  if (!IsBound()) return;
  for (std::string& name : store::ListSubdirectories(MaillistsDir()))
    if (IsAliasOrListName(name)) names_.push_back(std::move(name));
  // Comparing lower-cased copies with a stable sort keeps names that differ only in case, such as
  // "Sales" and "sales", in the order the directory listing gave them.
  std::stable_sort(names_.begin(), names_.end(), [](const std::string& a, const std::string& b) {
    return LowerAscii(a) < LowerAscii(b);
  });
}

TRef<TMaillist> TMaillists::get_Item(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  // Only a negative index raises; an index at or past Count gives a null reference.
  if (index >= get_Count()) return {};
  // Binding happens by name at each call, so a list removed since the last Reload makes
  // TMaillist::BindTo raise "邮件列表不存在!".
  return GetMaillist(names_[static_cast<std::size_t>(index)]);
}

TRef<TEnumVariant> TMaillists::get__NewEnum() {
  // The lists are walked with Count and Item; there is no enumerator.
  return {};
}

TRef<TMaillist> TMaillists::GetMaillist(const std::string& maillistName) const {
  auto list = MakeRef<TMaillist>();
  list->BindTo(domainName_, maillistName);
  return list;
}

TRef<TMaillist> TMaillists::Add(const std::string& maillistName) {
  // The name is lower-cased first, so Add("Sales") claims the directory "sales". The unbound check
  // runs before the empty-name check.
  const std::string name = LowerAscii(maillistName);
  if (!IsBound()) throw EQuorvexError("邮件列表名必须带有域名!");
  if (name.empty()) throw EQuorvexError("邮件列表名是空?");
  // A name that cannot name a list gives a null reference rather than an error.
  if (!IsAliasOrListName(name)) return {};

  const std::string parent = MaillistsDir();
  if (!store::DirectoryExists(store::Resolve(parent, {name}))) {
    // Only the Maillists directory may be missing; a domain that is gone is not made again.
    if (!store::DirectoryExists(domainDir_)) return {};
    if (!store::DirectoryExists(parent) && !store::ForceDirectories(parent)) return {};
    // The exclusive create claims the name; when another caller created the
    // list meanwhile, that list is returned unchanged.
    if (store::IoResult r = store::CreateDirectoryExclusive(parent + "/" + name); !r && r.error != EEXIST)
      ThrowIfFailed(r);
    // After an EEXIST, this check makes sure the existing entry is a directory before a list
    // object is returned for it.
    if (!store::DirectoryExists(store::Resolve(parent, {name}))) return {};
  }
  auto list = MakeRef<TMaillist>();
  list->BindTo(domainName_, name);
  // The cache is rebuilt so that the new list shows in Count and Item.
  Reload();
  return list;
}

bool TMaillists::Delete(const std::string& maillistName) {
  // Unlike Add, Delete does not lower-case the name; it is resolved as given.
  if (!IsBound() || !IsAliasOrListName(maillistName)) return false;
  const std::string dir = store::Resolve(MaillistsDir(), {maillistName});
  // DeleteTree refuses a symbolic link, so only a real list directory goes.
  if (!store::DirectoryExists(dir) || !store::DeleteTree(dir)) return false;
  Reload();
  return true;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TMaillists, "Maillists");
