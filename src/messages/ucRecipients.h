// The automation classes Recipients and Recipient (interfaces IRecipients,
// IRecipient). They exist in the object model but hold nothing: every getter
// yields zero, empty or null and every setter and method is ignored.
#pragma once

#include <cstdint>
#include <string>

#include "automation/Automation.h"

namespace qv {

class TRecipient : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  std::string get_Address() const { return {}; }
  void put_Address(const std::string&) {}
  std::string get_Name() const { return {}; }
  void put_Name(const std::string&) {}
  std::int32_t get_RecipientType() const { return 0; }
  void put_RecipientType(std::int32_t) {}
};

class TRecipients : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  std::int32_t get_Count() const { return 0; }
  TRef<TRecipient> get_Item(std::int32_t) const { return {}; }
  TRef<TAutoObject> get__NewEnum() const { return {}; }
  TRef<TRecipient> Add() { return {}; }
  void Delete(const TVariant&) {}
};

}  // namespace qv
