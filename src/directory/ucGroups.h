// The automation class Groups (interface IGroups): part of the object model
// without behaviour. The collection is always empty: Count is 0, Item,
// _NewEnum, GetGroup and Add give no object, Delete gives false; nothing is
// read or stored.
#pragma once

#include <cstdint>
#include <string>

#include "automation/Automation.h"
#include "directory/ucGroup.h"

namespace qv {

class TGroups : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const { return 0; }
  TRef<TGroup> get_Item(std::int32_t) const { return {}; }
  TRef<TEnumVariant> get__NewEnum() const { return {}; }
  TRef<TGroup> Add(const std::string&) { return {}; }
  bool Delete(const std::string&) { return false; }
  TRef<TGroup> GetGroup(const std::string&) const { return {}; }
};

}  // namespace qv
