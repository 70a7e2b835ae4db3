// The automation class Maillists (interface IMaillists): the mail lists of one
// domain, the directories of Domains/<domain>/Maillists.
//
// The collection holds the domain it is bound to and the list names, read when
// it is bound and again after its own successful Add and Delete: the
// subdirectories of Maillists whose names can name a list, in ascending order
// without regard to case. An object made by the class factory is unbound: it
// is empty, and Add and GetMaillist fail with "邮件列表名必须带有域名!".
//
//   _NewEnum                 yields no enumerator (for-each over the lists
//       fails); Count and Item walk them.
//   Add(MaillistName)        claims the lower-case name with an exclusive
//       directory create, or returns the existing list unchanged. A name that
//       is not one plain component (or holds "..") gives no object, as does a
//       domain directory that is gone; Add never creates a domain directory.
//   Delete(MaillistName)     removes exactly one list directory tree; any other
//       name removes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucMaillist.h"

namespace qv {

class TMaillists : public TAutoObject {
 public:
  TMaillists() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to `domain` (the domain object has tested it) and reads the names.
  // A name that fails the path guard leaves the collection unbound and empty.
  void BindTo(const std::string& domain);
  bool IsBound() const { return !domainDir_.empty(); }
  const std::vector<std::string>& Names() const { return names_; }

  // ---- IMaillists ---------------------------------------------------------

  std::int32_t get_Count() const { return static_cast<std::int32_t>(names_.size()); }
  TRef<TMaillist> get_Item(std::int32_t index) const;
  TRef<TEnumVariant> get__NewEnum();
  TRef<TMaillist> Add(const std::string& maillistName);
  bool Delete(const std::string& maillistName);
  TRef<TMaillist> GetMaillist(const std::string& maillistName) const;

 private:
  std::string MaillistsDir() const;
  void Reload();

  std::string domainName_;
  std::string domainDir_;  // resolved; empty while unbound
  std::vector<std::string> names_;
};

}  // namespace qv
