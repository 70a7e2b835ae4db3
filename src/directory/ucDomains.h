// The automation class Domains (interface IDomains): all mail domains of the
// store, the directories of Domains/ under the store root.
//
// The collection holds the domain names (ascending without regard to case)
// and an enumeration cursor. The names are read when the object is created
// and again after its own successful Add and Delete (the cursor then goes back
// to the first name); domains made or removed elsewhere appear in a new
// collection object. A store without a Domains directory gives an empty list.
//
//   Add(dn)       creates the domain: its directory tree, Domain.ini, the
//       administrator account "admin" (password: the server setting
//       NewDomainAdminPassword), the aliases webmaster and postmaster, the
//       first settings from the server's NewDomain* settings, and the welcome
//       mail when the server allows it. The domain directory is claimed with
//       one mkdir: a name that exists in any letter case fails with
//       "域 [%s] 已存在!" and nothing of the existing domain is touched.
//   Delete(name)  removes exactly one domain directory; a name that is not one
//       plain path component (or holds "..") removes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucDomain.h"
#include "directory/ucUsers.h"

namespace qv {

class TDomains : public TAutoObject {
 public:
  TDomains();

  const TInterfaceInfo& Interface() const override;

  const std::vector<std::string>& Names() const { return names_; }

  // ---- IDomains, in member-table order ------------------------------------

  std::int32_t get_Count() const { return static_cast<std::int32_t>(names_.size()); }
  TRef<TDomain> get_Item(std::int32_t index) const;
  TRef<TCursorEnumerator> get__NewEnum();
  bool get_DomainExists(const std::string& dn) const;
  TRef<TDomain> Add(const std::string& dn);
  bool Delete(const std::string& domainName);
  TRef<TDomain> GetDomain(const std::string& dn) const;

 private:
  void Reload();
  static void SendWelcome(const std::string& dn, const std::string& subject,
                          const std::string& defaultDomain);

  std::vector<std::string> names_;
  std::int32_t cursor_ = 0;
};

}  // namespace qv
