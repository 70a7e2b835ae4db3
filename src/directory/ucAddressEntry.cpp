/*
 * Publishes TAddressEntry's three no-op properties through the automation member table and
 * registers the class under the name "AddressEntry".
 */
#include "directory/ucAddressEntry.h"

#include "automation/Registry.h"

namespace qv {

const TInterfaceInfo& TAddressEntry::Interface() const {
  using A = TAddressEntry;
  static const TInterfaceInfo info =
      TInterfaceBuilder<A>("IAddressEntry", "{F0E37A66-C165-4F9F-8111-284AE4184879}")
          .Property<&A::get_Address, &A::put_Address>("Address")
          .Property<&A::get_Name, &A::put_Name>("Name")
          .Property<&A::get_AddressType, &A::put_AddressType>("AddressType")
          .Build();
  return info;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TAddressEntry, "AddressEntry");
