// The automation class Contact (interface IContact): one contact of an address
// book, the section of Address.ini named by its contact id (see
// ucAddressBook.h). Every property is read from and written to the book's file
// at once; the book stays alive as long as any of its contacts. A contact made
// by the class factory belongs to no book: it reads empty and keeps nothing.
#pragma once

#include <string>

#include "automation/Automation.h"
#include "directory/ucAddressBook.h"

namespace qv {

class TContact : public TAutoObject {
 public:
  TContact() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  void BindTo(TRef<TAddressBook> book, std::string contactId);
  const TRef<TAddressBook>& Book() const { return book_; }

  // ---- IContact -----------------------------------------------------------

  std::string get_Display() const { return Read("Display"); }
  void put_Display(const std::string& v) { Write("Display", v); }
  std::string get_FirstName() const { return Read("FirstName"); }
  void put_FirstName(const std::string& v) { Write("FirstName", v); }
  std::string get_LastName() const { return Read("LastName"); }
  void put_LastName(const std::string& v) { Write("LastName", v); }
  std::string get_Nickname() const { return Read("Nickname"); }
  void put_Nickname(const std::string& v) { Write("Nickname", v); }
  std::string get_Gender() const { return Read("Gender"); }
  void put_Gender(const std::string& v) { Write("Gender", v); }
  TDate get_Birth() const;
  void put_Birth(TDate v);
  std::string get_Email() const { return Read("Email"); }
  void put_Email(const std::string& v) { Write("Email", v); }
  std::string get_AdditionalEmail() const { return Read("AdditionalEmail"); }
  void put_AdditionalEmail(const std::string& v) { Write("AdditionalEmail", v); }
  std::string get_QQ() const { return Read("QQ"); }
  void put_QQ(const std::string& v) { Write("QQ", v); }
  std::string get_ICQ() const { return Read("ICQ"); }
  void put_ICQ(const std::string& v) { Write("ICQ", v); }
  std::string get_MMS() const { return Read("MMS"); }
  void put_MMS(const std::string& v) { Write("MMS", v); }
  std::string get_Phone() const { return Read("Phone"); }
  void put_Phone(const std::string& v) { Write("Phone", v); }
  std::string get_ExProperty(const std::string& propertyName) const { return Read(propertyName); }
  void put_ExProperty(const std::string& propertyName, const std::string& v) {
    Write(propertyName, v);
  }
  std::string get_ContactID() const { return id_; }

 private:
  std::string Read(const std::string& key) const;
  void Write(const std::string& key, const std::string& value);

  TRef<TAddressBook> book_;
  std::string id_;
};

}  // namespace qv
