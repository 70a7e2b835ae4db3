#include "directory/ucAlias.h"
#include "messages/ucMessage.h"

#include <optional>

#include "automation/Registry.h"
#include "store/uEncoding.h"
#include "store/uSettings.h"
#include "store/uStore.h"

namespace qv {

bool IsAliasOrListName(std::string_view name) {
  return store::IsSafePathName(name) && name.find("..") == std::string_view::npos;
}

namespace {

[[noreturn]] void ThrowNoDomain() { throw EQuorvexError("别名必须带有域名!"); }

}  // namespace

// ---- Member table -------------------------------------------------------------------
// Dispatch ids follow the positions of the type library.

const TInterfaceInfo& TAlias::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TAlias>("IAlias", "{3A93A3C4-9885-4C9B-9FEB-CF376391E29F}")
          .Property<&TAlias::get_Name, &TAlias::put_Name>("Name", 1)
          .Property<&TAlias::get_UserNames, &TAlias::put_UserNames>("UserNames", 2)
          .Method<&TAlias::DeliverMail>("DeliverMail", {P("MessageInfo"), P("NoFilter"), P("ForwardCount"), P("ErrNo"), P("ErrMsg")}, 3)
          .Method<&TAlias::BindAlias>("BindAlias", {P("Alias")}, 4)
          .Build();
  return info;
}

// ---- Binding -------------------------------------------------------------------------

void TAlias::BindTo(const std::string& domain, const std::string& alias) {
  aliasesDir_.clear();  // unbound until every test has passed
  domainName_ = domain;
  aliasName_ = alias;
  if (domain.empty()) ThrowNoDomain();
  if (alias.empty()) throw EQuorvexError("别名是空?");
  // A name that is not one plain component names no alias file.
  std::string dir;
  if (store::IsSafePathName(domain) && IsAliasOrListName(alias))
    dir = store::Path({"Domains", domain, "Aliases"});
  if (dir.empty() || !store::FileExists(store::Resolve(dir, {alias})))
    throw EQuorvexError("别名 [" + alias + "] 不存在!");
  aliasesDir_ = std::move(dir);
}

void TAlias::BindAlias(const std::string& alias) {
  std::size_t at = alias.find('@');
  if (at == std::string::npos) {
    BindTo(std::string(), alias);
  } else {
    BindTo(alias.substr(at + 1), alias.substr(0, at));
  }
}

void TAlias::RequireBound() const {
  if (!IsBound()) ThrowNoDomain();
}

std::string TAlias::FilePath() const {
  if (!IsBound()) return {};
  return store::Resolve(aliasesDir_, {aliasName_});
}

// ---- Name and user names ---------------------------------------------------------------

void TAlias::put_Name(const std::string& value) {
  RequireBound();
  // The new name stays inside the Aliases directory; any failure leaves the
  // alias as it is, without an error.
  if (!IsAliasOrListName(value)) return;
  const std::string from = FilePath();
  if (!store::FileExists(from)) return;
  if (from.substr(aliasesDir_.size() + 1) == value) {
    aliasName_ = value;  // already the file's name
    return;
  }
  // Never replaces another alias; a change of letter case of this one is allowed.
  if (!store::RenameNoReplace(from, aliasesDir_ + "/" + value)) return;
  aliasName_ = value;
}

std::string TAlias::get_UserNames() const {
  if (!IsBound()) return {};
  return LoadTextFile(FilePath());
}

void TAlias::put_UserNames(const std::string& value) {
  RequireBound();
  // Written whole under the file's lock; an alias deleted meanwhile stays deleted.
  const std::string data = Utf8ToGbk(value);
  ThrowIfFailed(store::UpdateFile(FilePath(), [&](const std::string&, bool exists) -> std::optional<std::string> {
    if (!exists) return std::nullopt;
    return data;
  }));
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TAlias, "Alias");
