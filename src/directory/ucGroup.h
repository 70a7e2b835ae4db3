// The automation class Group (interface IGroup): part of the object model
// without behaviour. Accounts carry no group; every property reads 0 and
// writing one changes and stores nothing.
#pragma once

#include <cstdint>

#include "automation/Automation.h"

namespace qv {

class TGroup : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Value() const { return 0; }
  void put_Value(std::int32_t) {}
};

}  // namespace qv
