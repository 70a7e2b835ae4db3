/*
 * Keeps a case-insensitively sorted list of the alias files of one domain and builds TAlias
 * objects by name. Add and Delete change the files and then call Reload, so Count and Item follow
 * the directory from that point on. Each Item is bound anew through GetAlias, which runs
 * TAlias::BindTo's existence test, so an alias removed since the last Reload makes Item throw.
 */
#include "directory/ucAliases.h"

#include <algorithm>
#include <cerrno>

#include "automation/Registry.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

// Worked example: "a\r\n\r\n\r\nb" copies 'a', replaces the first four characters of the break run
// with "\r\n", then copies the remaining "\r\n" and 'b', giving "a\r\n\r\nb".
std::string CollapseAliasBlankLines(std::string_view text) {
  static constexpr std::string_view kDouble = "\r\n\r\n";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kDouble.size()) == kDouble) {
      out += "\r\n";
      i += kDouble.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

const TInterfaceInfo& TAliases::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TAliases>("IAliases", "{0638FD81-EBC2-48ED-A5A5-5B70B7D94629}")
          .Get<&TAliases::get_Count>("Count")
          .Get<&TAliases::get_Item>("Item", {P("Index")})
          .NewEnum<&TAliases::get__NewEnum>()
          .Method<&TAliases::Add>("Add", {P("AliasName"), P("UserNames")})
          .Method<&TAliases::Delete>("Delete", {P("aAliasName")})
          .Method<&TAliases::GetAlias>("GetAlias", {P("AliasName")})
          .Build();
  return info;
}

void TAliases::BindTo(const std::string& domain) {
  domainName_ = domain;
  aliasesDir_.clear();
  // A domain that is not one safe path component leaves aliasesDir_ empty, so Reload yields no
  // names.
  if (store::IsSafePathName(domain)) aliasesDir_ = store::Path({"Domains", domain, "Aliases"});
  Reload();
}

void TAliases::Reload() {
  names_.clear();
  if (!IsBound()) return;
  for (std::string& name : store::ListFiles(aliasesDir_))
    if (IsAliasOrListName(name)) names_.push_back(std::move(name));
  // A stable sort keeps the listing order for names that differ only in letter case.
  std::stable_sort(names_.begin(), names_.end(), [](const std::string& a, const std::string& b) {
    return LowerAscii(a) < LowerAscii(b);
  });
}

TRef<TAlias> TAliases::get_Item(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  // The bound is the name list read at the last Reload, not the directory as it is now.
  if (index >= get_Count()) return {};
  return GetAlias(names_[static_cast<std::size_t>(index)]);
}

TRef<TEnumVariant> TAliases::get__NewEnum() {
  TRef<TAliases> self(this);
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

TRef<TAlias> TAliases::GetAlias(const std::string& aliasName) const {
  auto alias = MakeRef<TAlias>();
  alias->BindTo(domainName_, aliasName);
  return alias;
}

TRef<TAlias> TAliases::Add(const std::string& aliasName, const std::string& userNames) {
  // Lower-cased before any test, so an error message shows the lower-case name.
  const std::string name = LowerAscii(aliasName);
  // The empty name is exempt from the path rule here, so it reaches the more specific "别名是空?"
  // message below.
  if (!IsSafeName(name) || (!name.empty() && !IsAliasOrListName(name)))
    throw EQuorvexError("别名 [" + name + "] 是无效的!");
  if (name.empty()) throw EQuorvexError("别名是空?");
  if (!IsBound()) throw EQuorvexError("别名必须带有域名!");

  const std::string data = Utf8ToGbk(CollapseAliasBlankLines(userNames));
  const std::string existing = store::Resolve(aliasesDir_, {name});
  if (store::FileExists(existing)) {
    ThrowIfFailed(store::WriteFile(existing, data));  // an existing alias gets the new user names
  } else {
    // A new alias claims its name: when someone else created it meanwhile,
    // theirs stays and this call returns it.
    store::WriteOptions claim;
    claim.exclusive = true;
    // A file that could not be written fails below with "别名 [%s] 不存在!".
    static_cast<void>(store::WriteFile(aliasesDir_ + "/" + name, data, claim));
  }
  // Reloaded before the lookup, so the new name is counted even when the returned alias is one
  // that another creator made.
  Reload();
  // A file that could not be written fails here with "别名 [%s] 不存在!".
  return GetAlias(name);
}

bool TAliases::Delete(const std::string& aliasName) {
  if (!IsBound() || !IsAliasOrListName(aliasName)) return false;
  const std::string path = store::Resolve(aliasesDir_, {aliasName});
  if (!store::FileExists(path)) return false;
  ThrowIfFailed(store::DeleteFile(path));
  Reload();
  // Reports whether the file is really gone after the delete and the reload.
  return !store::FileExists(path);
}

}  // namespace qv

// Makes the class creatable under the name "Aliases".
QV_REGISTER_CLASS(qv::TAliases, "Aliases");
