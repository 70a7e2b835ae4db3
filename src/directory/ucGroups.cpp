/*
 * Builds the IGroups member table over the stub members of TGroups, giving Count, Item,
 * enumeration and three methods, and registers the class under the name Groups.
 */
#include "directory/ucGroups.h"

#include "automation/Registry.h"

namespace qv {

const TInterfaceInfo& TGroups::Interface() const {
  using G = TGroups;
  static const TInterfaceInfo info =
      TInterfaceBuilder<G>("IGroups", "{5731D4FD-E385-4577-8970-8B96B2559E01}")
          .Get<&G::get_Count>("Count")
          .Get<&G::get_Item>("Item", {P("Index")})
          .NewEnum<&G::get__NewEnum>()
          .Method<&G::Add>("Add", {P("GroupName")})
          .Method<&G::Delete>("Delete", {P("GroupName")})
          .Method<&G::GetGroup>("GetGroup", {P("GroupName")})
          .Build();
  return info;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TGroups, "Groups");
