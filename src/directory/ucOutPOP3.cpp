/*
 * Encodes and decodes the records of OutPOP3List.ini and implements the OutPOP3 object over one
 * record. BindTo decodes the record once into the held fields. The put_ setters check their value
 * and change only those fields, and SetInfo encodes the fields, Enabled included, and replaces the
 * named line through UpdateSettingsFile. Between BindTo and SetInfo the file is neither read nor
 * written.
 */
#include "directory/ucOutPOP3.h"

#include "automation/Registry.h"
#include "store/uCommon.h"
#include "store/uSettings.h"

namespace qv {

// ---- Records -----------------------------------------------------------------------

std::string EncodeOutPOP3Record(const TOutPOP3Entry& entry, bool withEnabled) {
  TSettingsFile inner;
  // The collection's Add passes false here, so its record has no Enabled line and decodes as
  // disabled.
  if (withEnabled) inner.SetBool("Enabled", entry.enabled);
  inner.SetString("Server", entry.server);  // an empty value adds no line
  inner.SetString("Account", entry.account);
  inner.SetString("Password", entry.password);
  // The inner text spans several CR LF lines; the dollar escape lets it stand as the single value
  // after "name=".
  return DollarEncode(inner.Text());
}

TOutPOP3Entry DecodeOutPOP3Record(std::string_view name, std::string_view stored) {
  TSettingsFile inner = TSettingsFile::FromText(DollarDecode(stored));
  TOutPOP3Entry e;
  e.name = std::string(name);
  // When the Enabled line is absent, the record decodes as disabled.
  e.enabled = inner.GetBool("Enabled", false);
  e.server = inner.GetString("Server");
  e.account = inner.GetString("Account");
  e.password = inner.GetString("Password");
  return e;
}

bool IsOutPOP3RecordName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '=' || c == '[' || c == ']' || c == '\r' || c == '\n') return false;
  return true;
}

bool IsOutPOP3Value(std::string_view value) {
  // The empty value passes; the encoder then leaves its line out.
  return value.find_first_of("\r\n") == std::string_view::npos;
}

namespace {

void RequireValue(const std::string& value) {
  if (!IsOutPOP3Value(value)) throw EQuorvexError(kOutPOP3ValueHasLineBreak);
}

}  // namespace

// ---- Member table ------------------------------------------------------------------

const TInterfaceInfo& TOutPOP3::Interface() const {
  using O = TOutPOP3;
  static const TInterfaceInfo info =
      TInterfaceBuilder<O>("IOutPOP3", "{F5199F34-42B5-4905-8480-6EAAABC3C3DF}")
          .Get<&O::get_Name>("Name")
          .Property<&O::get_Server, &O::put_Server>("Server")
          .Property<&O::get_Account, &O::put_Account>("Account")
          .Property<&O::get_Password, &O::put_Password>("Password")
          .Property<&O::get_Enabled, &O::put_Enabled>("Enabled")
          .Method<&O::SetInfo>("SetInfo")
          .Build();
  return info;
}

// ---- Binding and values ------------------------------------------------------------

void TOutPOP3::BindTo(const std::string& path, const std::string& name) {
  path_ = path;
  TOutPOP3Entry e;
  // With no path or no name, the fields keep their defaults, but the name is still stored.
  if (!path.empty() && !name.empty()) {
    TSettingsFile file = TSettingsFile::Load(path);
    // A name holding "=" never matches a line (names end at the first "=").
    e = DecodeOutPOP3Record(name, file.Has(name) ? file.GetString(name) : std::string());
  }
  name_ = name;
  enabled_ = e.enabled;
  server_ = std::move(e.server);
  account_ = std::move(e.account);
  password_ = std::move(e.password);
}

void TOutPOP3::put_Server(const std::string& value) {
  RequireValue(value);
  server_ = value;
}

void TOutPOP3::put_Account(const std::string& value) {
  RequireValue(value);
  account_ = value;
}

void TOutPOP3::put_Password(const std::string& value) {
  RequireValue(value);
  password_ = value;
}

void TOutPOP3::SetInfo() {
  // A factory-made object returns here without raising, even for an invalid name. Names are
  // checked only at write time, so BindTo accepts any name.
  if (path_.empty()) return;
  if (!IsOutPOP3RecordName(name_)) throw EQuorvexError(kInvalidOutPOP3Name);
  // Unlike the collection's Add, this always writes the Enabled line.
  const std::string record = EncodeOutPOP3Record(Entry(), true);
  // The first line of the name is replaced, a new name appended; the other
  // lines keep their order. A file that cannot be read or written is left alone.
  ThrowIfFailed(UpdateSettingsFile(path_, [&](TSettingsFile& f) { f.SetString(name_, record); }));
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TOutPOP3, "OutPOP3");
