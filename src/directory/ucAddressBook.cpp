/*
 * Keeps a directory's Address.ini as an in-memory INI copy and hands out contact objects that read
 * and write through the book by section id. Reads use the held copy. Every write passes the name
 * and value checks first and then goes through Change, which edits the file under its lock and
 * adopts the result. Contacts are made fresh on each lookup and hold a reference back to the book,
 * so the book outlives them.
 */
#include "directory/ucAddressBook.h"

#include <optional>
#include <utility>
#include <vector>

#include "automation/Registry.h"
#include "directory/ucContact.h"
#include "store/uCommon.h"
#include "store/uEncoding.h"
#include "store/uStore.h"

namespace qv {

// Refuses any character that would end a section header or split a key from its value when written
// to the INI text; for example "a=b" or "x]" is refused.
bool IsContactName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '=' || c == '[' || c == ']' || c == '\r' || c == '\n') return false;
  return true;
}

bool IsContactValue(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos;
}

namespace {

// Line breaks become spaces only in the message text, so "x\ny" is reported as "[x y]" and the
// error stays on one line.
void RequireName(std::string_view name) {
  if (IsContactName(name)) return;
  std::string shown(name);
  for (char& c : shown)
    if (c == '\r' || c == '\n') c = ' ';
  throw EQuorvexError("无效的联系人名字 [" + shown + "]");
}

void RequireValue(std::string_view value) {
  if (!IsContactValue(value)) throw EQuorvexError("联系人资料不能含有换行符");
}

}  // namespace

// ---- Member table ------------------------------------------------------------------

const TInterfaceInfo& TAddressBook::Interface() const {
  using B = TAddressBook;
  // Built once on first use and shared by every instance.
  static const TInterfaceInfo info =
      TInterfaceBuilder<B>("IAddressBook", "{2C3A7E9E-E66C-4218-923D-16B6D6167B11}")
          .Get<&B::get_Count>("Count")
          .Get<&B::get_Item>("Item", {P("Index")})
          .NewEnum<&B::get__NewEnum>()
          .Get<&B::GetContact>("GetContact", {P("aContactID")})
          .Method<&B::Add>("Add")
          .Method<&B::Delete>("Delete", {P("Value")})
          .Build();
  return info;
}

// ---- Binding and the held file -----------------------------------------------------

TAddressBook::TAddressBook() : ini_(TIniFile32::FromText({})) {}

void TAddressBook::BindTo(const std::string& ownerDir) {
  ownerDir_ = ownerDir;
  // Cleared before loading, so rebinding to an empty directory drops the contents of the previous
  // file.
  ini_ = TIniFile32::FromText({});
  // The file text is copied into a pathless INI, so later edits to ini_ never write to disk by
  // themselves.
  if (IsBound()) ini_ = TIniFile32::FromText(TIniFile32(FilePath()).Text());
}

std::string TAddressBook::FilePath() const {
  return IsBound() ? store::Resolve(ownerDir_, {"Address.ini"}) : std::string();
}

void TAddressBook::Change(const std::function<void(TIniFile32&)>& edit) {
  if (IsBound()) {
    std::optional<std::string> written;
    const store::IoResult ok = store::UpdateFile(
        FilePath(), [&](const std::string& current, bool) -> std::optional<std::string> {
          // The file is held in GBK on disk and edited as UTF-8; it is converted back below so it
          // can be compared with the raw bytes read.
          TIniFile32 ini = TIniFile32::FromText(GbkToUtf8(current));
          edit(ini);
          written = ini.Text();
          std::string next = Utf8ToGbk(*written);
          if (next == current) return std::nullopt;  // unchanged: a missing file stays missing
          return next;
        });
    // `written` is set only when the callback ran, so a failed update, or one that never reached
    // the callback, falls through to the in-memory edit.
    if (ok && written) {
      // Taking the re-read text picks up sections that other objects wrote to the file since this
      // book loaded it.
      ini_ = TIniFile32::FromText(*written);
      return;
    }
  }
  // No file, or one that cannot be written: the change is kept in memory.
  edit(ini_);
}

// A missing section or key reads as empty text, and ReadNumber reads it as 0.
std::string TAddressBook::ReadValue(const std::string& contactId, std::string_view key) const {
  return ini_.ReadString(contactId, key, {});
}

double TAddressBook::ReadNumber(const std::string& contactId, std::string_view key) const {
  return ini_.ReadFloat(contactId, key, 0);
}

void TAddressBook::WriteValue(const std::string& contactId, std::string_view key,
                              const std::string& value) {
  // All checks run before Change, so a refused write leaves both the file and the held copy
  // untouched.
  RequireName(contactId);
  RequireName(key);
  RequireValue(value);
  Change([&](TIniFile32& ini) { ini.WriteString(contactId, key, value); });
}

void TAddressBook::WriteNumber(const std::string& contactId, std::string_view key, double value) {
  RequireName(contactId);
  RequireName(key);
  // Only the names are checked here; the number itself is formatted by WriteFloat.
  Change([&](TIniFile32& ini) { ini.WriteFloat(contactId, key, value); });
}

// ---- Members -----------------------------------------------------------------------

std::int32_t TAddressBook::get_Count() const {
  // Counts the held copy, which can lag behind the file until the next write through this book.
  return static_cast<std::int32_t>(ini_.ReadSections().size());
}

TRef<TContact> TAddressBook::ContactFor(const std::string& id) {
  // A new object on every call; no section is created until a property is written.
  auto contact = MakeRef<TContact>();
  contact->BindTo(TRef<TAddressBook>(this), id);
  return contact;
}

TRef<TContact> TAddressBook::get_Item(std::int32_t index) {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  // The sections are listed again on each call, so the index follows the held copy as it is now.
  std::vector<std::string> sections = ini_.ReadSections();
  if (static_cast<std::size_t>(index) >= sections.size()) return {};
  return ContactFor(sections[static_cast<std::size_t>(index)]);
}

TRef<TEnumVariant> TAddressBook::get__NewEnum() {
  TRef<TAddressBook> self(this);  // the enumerator keeps the book alive
  // The count is asked again by the enumerator, so writes made during enumeration can change how
  // far it goes.
  return TEnumVariant::FromCallback([self] { return self->get_Count(); },
                                    [self](std::int32_t i) {
                                      return TVariant(TRef<TAutoObject>(self->get_Item(i)));
                                    });
}

TRef<TContact> TAddressBook::GetContact(const std::string& aContactID) {
  if (aContactID.empty()) return {};
  return ContactFor(aContactID);
}

// The new id is only used for naming; Address.ini is unchanged until the contact's first property
// is set.
TRef<TContact> TAddressBook::Add() { return ContactFor(NewGuidName()); }

void TAddressBook::Delete(const std::string& value) {
  // An empty id returns at once and neither reads nor writes the file.
  if (value.empty()) return;
  // Looked up in the file as it is now (the held copy may be older); a
  // missing section changes nothing and writes nothing.
  Change([&](TIniFile32& ini) { ini.EraseSection(value); });
}

}  // namespace qv

// Makes the class creatable under the name "AddressBook".
QV_REGISTER_CLASS(qv::TAddressBook, "AddressBook");
