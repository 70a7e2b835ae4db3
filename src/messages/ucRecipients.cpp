#include "messages/ucRecipients.h"

#include "automation/Registry.h"

namespace qv {

const TInterfaceInfo& TRecipient::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TRecipient>("IRecipient", "{8E9BD9E6-AD2E-418A-814A-277E85C08C43}")
          .Property<&TRecipient::get_Address, &TRecipient::put_Address>("Address")
          .Property<&TRecipient::get_Name, &TRecipient::put_Name>("Name")
          .Property<&TRecipient::get_RecipientType, &TRecipient::put_RecipientType>(
              "RecipientType")
          .Build();
  return info;
}

const TInterfaceInfo& TRecipients::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TRecipients>("IRecipients", "{04CDF6BC-47EE-4012-9FCF-4227C5938552}")
          .Get<&TRecipients::get_Count>("Count")
          .Get<&TRecipients::get_Item>("Item", {P("Index")})
          .NewEnum<&TRecipients::get__NewEnum>()
          .Method<&TRecipients::Add>("Add")
          .Method<&TRecipients::Delete>("Delete", {P("Value")})
          .Build();
  return info;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TRecipients, "Recipients");
QV_REGISTER_CLASS(qv::TRecipient, "Recipient");
