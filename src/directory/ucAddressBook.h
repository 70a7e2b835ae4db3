// The automation class AddressBook (interface IAddressBook): the contacts of
// the file Address.ini of a domain directory (the shared address book) or of
// an account directory (the personal one).
//
// Address.ini is a sectioned INI file with one section per contact, named by
// the contact id (a new id is a fresh GUID as 32 upper-case hex digits); the
// keys are Display, FirstName, LastName, Nickname, Gender, Birth (a day
// number), Email, AdditionalEmail, QQ, ICQ, MMS, Phone and any further names
// of ExProperty. Values are read trimmed; absent keys read as empty text.
//
// The book holds the file as loaded when it was made and reads from that copy.
// Every change is written at once: the file is read again under its lock, the
// change applied to it and the whole file written back, which becomes the held
// copy (so contacts written meanwhile through other objects survive). Nothing
// is written before a property of a contact is set; lookups never create the
// file. A book made by the class factory has no file: it is empty and its
// changes stay in memory.
//
//   Count                  the number of sections
//   Item(Index)            a Contact for the Index-th section in file order;
//       Index >= Count gives no object, a negative Index fails
//   _NewEnum               a Contact per section in file order, from the
//       first (each enumerator keeps its own position)
//   GetContact(aContactID) no object for the empty id; otherwise a Contact for
//       that id, whether or not its section exists
//   Add()                  a Contact with a new id (its section appears with
//       its first property)
//   Delete(Value)          erases that section; nothing when it is missing
//
// Refusals: a contact id or property name that is empty or holds "=", "[",
// "]", CR or LF raises "无效的联系人名字 [<name>]" (line breaks shown as
// spaces), a value holding CR or LF raises "联系人资料不能含有换行符", instead
// of writing something that would read back as other sections or keys.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "automation/Automation.h"
#include "store/uIniFile32.h"

namespace qv {

class TContact;

class TAddressBook : public TAutoObject {
 public:
  TAddressBook();

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to the owner directory (a resolved domain or account directory;
  // empty for none) and loads its Address.ini.
  void BindTo(const std::string& ownerDir);
  bool IsBound() const { return !ownerDir_.empty(); }
  // The full path of Address.ini; empty while unbound.
  std::string FilePath() const;

  // The contacts' access to the held file.
  std::string ReadValue(const std::string& contactId, std::string_view key) const;
  double ReadNumber(const std::string& contactId, std::string_view key) const;
  void WriteValue(const std::string& contactId, std::string_view key, const std::string& value);
  void WriteNumber(const std::string& contactId, std::string_view key, double value);

  // ---- IAddressBook -------------------------------------------------------

  std::int32_t get_Count() const;
  TRef<TContact> get_Item(std::int32_t index);
  TRef<TEnumVariant> get__NewEnum();
  TRef<TContact> GetContact(const std::string& aContactID);
  TRef<TContact> Add();
  void Delete(const std::string& value);

 private:
  // Applies `edit` to the file re-read under its lock and writes it back; the
  // result becomes the held copy. Without a file (or when it cannot be
  // written) the edit applies to the held copy only.
  void Change(const std::function<void(TIniFile32&)>& edit);
  TRef<TContact> ContactFor(const std::string& id);

  std::string ownerDir_;  // empty: made by the class factory
  TIniFile32 ini_;        // held copy, never backed by a path (all writes go through Change)
};

// Whether a text may be a contact id / property name, and a property value.
bool IsContactName(std::string_view name);
bool IsContactValue(std::string_view value);

}  // namespace qv
