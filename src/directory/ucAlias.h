// The automation class Alias (interface IAlias): one alias of a domain, the
// list file Domains/<domain>/Aliases/<alias> holding one user name of the same
// domain per line.
//
// Binding. An object made by the class factory is unbound: Name and UserNames
// read empty and the writers raise "别名必须带有域名!". BindAlias("alias@domain")
// takes both names over and then binds, or fails with "别名必须带有域名!",
// "别名是空?" or "别名 [%s] 不存在!". A name that is not one plain path component
// (or holds "..") never exists. The collection hands out objects through BindTo.
//
//   Name        get: the alias name; put: renames the alias file in place. The
//               rename never replaces another alias (a change of letter case of
//               the same file is allowed); when it cannot be done nothing
//               changes and no error is raised.
//   UserNames   get: the whole alias file (empty when missing); put: writes the
//               whole file at once. A file removed meanwhile is not made again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/Automation.h"

namespace qv {

class TMessage;

// The name rule for aliases and mail lists that become a path component: one
// plain component (store::IsSafePathName) without "..".
bool IsAliasOrListName(std::string_view name);

class TAlias : public TAutoObject {
 public:
  TAlias() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to `alias` of `domain` with the binding tests (collections, delivery).
  void BindTo(const std::string& domain, const std::string& alias);
  bool IsBound() const { return !aliasesDir_.empty(); }
  const std::string& DomainName() const { return domainName_; }
  // The alias file as it is found now (any letter case); empty while unbound.
  std::string FilePath() const;

  // ---- IAlias -------------------------------------------------------------

  // Expands the alias to its enabled accounts (mail not yet passed on only).
  // Defined with the delivery engine, in core/uDelivery.cpp.
  bool DeliverMail(const TRef<TMessage>& messageInfo, bool noFilter, std::int32_t forwardCount,
                   std::int32_t& errNo, std::string& errMsg);
  std::string get_Name() const { return aliasName_; }
  void put_Name(const std::string& value);
  std::string get_UserNames() const;
  void put_UserNames(const std::string& value);
  void BindAlias(const std::string& alias);

 private:
  void RequireBound() const;

  std::string domainName_;
  std::string aliasName_;
  std::string aliasesDir_;  // Domains/<domain>/Aliases, resolved; empty while unbound
};

}  // namespace qv
