// The automation class AddressEntry (interface IAddressEntry): part of the
// object model without behaviour. Address and Name read 0, AddressType reads
// empty text; writing them changes and stores nothing.
#pragma once

#include <cstdint>
#include <string>

#include "automation/Automation.h"

namespace qv {

class TAddressEntry : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Address() const { return 0; }
  void put_Address(std::int32_t) {}
  std::int32_t get_Name() const { return 0; }
  void put_Name(std::int32_t) {}
  std::string get_AddressType() const { return {}; }
  void put_AddressType(const std::string&) {}
};

}  // namespace qv
