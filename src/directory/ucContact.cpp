/*
 * Registers the automation class Contact and builds its member table. Each text property passes
 * its key to Read or Write, which hand the bound contact id and that key to the address book.
 * Birth uses the book's number calls instead. Until BindTo gives it a book, reads return an empty
 * string or a zero date and writes do nothing.
 */
#include "directory/ucContact.h"

#include <utility>

#include "automation/Registry.h"

namespace qv {

const TInterfaceInfo& TContact::Interface() const {
  using C = TContact;
  // Built once on first use and shared by every Contact. ExProperty takes the key from its
  // PropertyName argument, so a script can read or write any key of the contact's section.
  // ContactID has no setter.
  static const TInterfaceInfo info =
      TInterfaceBuilder<C>("IContact", "{9D13F583-60F0-4F2D-BBBC-8DC37E527B62}")
          .Property<&C::get_Display, &C::put_Display>("Display")
          .Property<&C::get_FirstName, &C::put_FirstName>("FirstName")
          .Property<&C::get_LastName, &C::put_LastName>("LastName")
          .Property<&C::get_Nickname, &C::put_Nickname>("Nickname")
          .Property<&C::get_Gender, &C::put_Gender>("Gender")
          .Property<&C::get_Birth, &C::put_Birth>("Birth")
          .Property<&C::get_Email, &C::put_Email>("Email")
          .Property<&C::get_AdditionalEmail, &C::put_AdditionalEmail>("AdditionalEmail")
          .Property<&C::get_QQ, &C::put_QQ>("QQ")
          .Property<&C::get_ICQ, &C::put_ICQ>("ICQ")
          .Property<&C::get_MMS, &C::put_MMS>("MMS")
          .Property<&C::get_Phone, &C::put_Phone>("Phone")
          .Property<&C::get_ExProperty, &C::put_ExProperty>("ExProperty", {P("PropertyName")})
          .Get<&C::get_ContactID>("ContactID")
          .Build();
  return info;
}

void TContact::BindTo(TRef<TAddressBook> book, std::string contactId) {
  // Rebinding replaces both book and id; the old book is released once this reference lets go of
  // it.
  book_ = std::move(book);
  id_ = std::move(contactId);
}

std::string TContact::Read(const std::string& key) const {
  return book_ ? book_->ReadValue(id_, key) : std::string();
}

void TContact::Write(const std::string& key, const std::string& value) {
  if (book_) book_->WriteValue(id_, key, value);
}

// Birth is kept as a number, not text; an unbound contact gives TDate{0}.
TDate TContact::get_Birth() const { return TDate{book_ ? book_->ReadNumber(id_, "Birth") : 0}; }

void TContact::put_Birth(TDate v) {
  if (book_) book_->WriteNumber(id_, "Birth", v.value);
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TContact, "Contact");
