// The automation class Aliases (interface IAliases): the aliases of one
// domain, the files of Domains/<domain>/Aliases.
//
// The collection holds the domain it is bound to and the alias names, read
// when it is bound and again after its own successful Add and Delete: the
// plain files of the Aliases directory whose names can name an alias, in
// ascending order without regard to case. An object made by the class factory
// is unbound: it is empty, and Add and GetAlias fail with "别名必须带有域名!".
//
//   Add(AliasName, UserNames)   creates (or replaces) the alias file under the
//       lower-case name. A new alias is claimed with an exclusive create, so
//       two creators never overwrite each other's file.
//   Delete(aAliasName)          removes exactly one alias file; a name that is
//       not one plain component (or holds "..") removes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucAlias.h"

namespace qv {

class TAliases : public TAutoObject {
 public:
  TAliases() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to `domain` (the domain object has tested it) and reads the names.
  // A name that fails the path guard leaves the collection unbound and empty.
  void BindTo(const std::string& domain);
  bool IsBound() const { return !aliasesDir_.empty(); }
  const std::vector<std::string>& Names() const { return names_; }

  // ---- IAliases -----------------------------------------------------------

  std::int32_t get_Count() const { return static_cast<std::int32_t>(names_.size()); }
  TRef<TAlias> get_Item(std::int32_t index) const;
  TRef<TEnumVariant> get__NewEnum();
  TRef<TAlias> Add(const std::string& aliasName, const std::string& userNames);
  bool Delete(const std::string& aliasName);
  TRef<TAlias> GetAlias(const std::string& aliasName) const;

 private:
  void Reload();

  std::string domainName_;
  std::string aliasesDir_;  // resolved; empty while unbound
  std::vector<std::string> names_;
};

// Replaces every CR LF CR LF by CR LF in one pass from left to right (the
// replaced text is not scanned again).
std::string CollapseAliasBlankLines(std::string_view text);

}  // namespace qv
