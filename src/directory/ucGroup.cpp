/*
 * Builds the IGroup member table and registers the class as Group. All eight named properties are
 * bound to the same getter and setter pair, so each one reads 0 and drops any write.
 */
#include "directory/ucGroup.h"

#include "automation/Registry.h"

namespace qv {

const TInterfaceInfo& TGroup::Interface() const {
  using G = TGroup;
  // Every member is the same inert I4 property.
  static const TInterfaceInfo info =
      TInterfaceBuilder<G>("IGroup", "{DEB58417-F0AC-4FA3-95B9-B923A31223CB}")
          .Property<&G::get_Value, &G::put_Value>("GroupName")
          .Property<&G::get_Value, &G::put_Value>("Enabled")
          .Property<&G::get_Value, &G::put_Value>("AllowPOP3")
          .Property<&G::get_Value, &G::put_Value>("AllowSMTP")
          .Property<&G::get_Value, &G::put_Value>("AllowWeb")
          .Property<&G::get_Value, &G::put_Value>("AllowSend")
          .Property<&G::get_Value, &G::put_Value>("SpaceQuota")
          .Property<&G::get_Value, &G::put_Value>("MessageNumQuota")
          .Build();
  return info;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TGroup, "Group");
