/*
 * Keeps the fixed table of 35 creatable classes with their identifiers, one factory slot per
 * class, and the type library's identity. Registrars fill the slots by class name at load time;
 * FindClass resolves a class identifier or a prefixed programmatic identifier to a table entry,
 * and CreateObject calls the factory in that entry's slot. Slots are atomic, written with release
 * and read with acquire, so lookups may run on any thread once registration has happened.
 */
#include "automation/Registry.h"

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

#include "automation/Errors.h"
#include "store/uStore.h"

namespace qv {

namespace {

// clang-format off
constexpr std::array<TClassInfo, 35> kClasses{{
    {"Server", "{BA786BEA-5BE8-4EB2-AC60-14EA9152230D}", "IServer", "{65D08C9F-2AAF-428D-A17E-8FC7FC357371}"},
    {"Domains", "{1563E69C-0FFB-4920-9DE5-1EBA8C680F0E}", "IDomains", "{E391CC85-AC0D-4261-B7D8-1F1889A3D5D2}"},
    {"Domain", "{DB741CC7-8A21-4045-855D-92477128337F}", "IDomain", "{1B9782A3-ABA3-4602-9D82-55FC1C74C7D6}"},
    {"Users", "{83F1CFB3-D7D2-49EF-979E-92C244BB9A64}", "IUsers", "{EB47AED4-77B3-4834-8D18-D28FED4C14FC}"},
    {"User", "{E21B60C4-C9EA-4736-AC65-C041B6906715}", "IUser", "{F2FF397D-8EBA-4D2E-BE87-C3905C128F77}"},
    {"OutPOP3s", "{784C3DC8-55D2-41B8-BD73-B868005195C8}", "IOutPOP3s", "{7D2D0D20-D462-4E73-B79B-CEFFC807A57B}"},
    {"OutPOP3", "{9FF2FDDB-98E7-4075-B567-7D357A4F10C3}", "IOutPOP3", "{F5199F34-42B5-4905-8480-6EAAABC3C3DF}"},
    {"AddressBook", "{B220A574-F1A4-4066-8E6B-88019DE08104}", "IAddressBook", "{2C3A7E9E-E66C-4218-923D-16B6D6167B11}"},
    {"Contact", "{40EB3C82-107B-4BBB-971E-3C6445450C94}", "IContact", "{9D13F583-60F0-4F2D-BBBC-8DC37E527B62}"},
    {"Filter", "{89048412-272A-48C9-9A76-07B4719771B7}", "IFilter", "{2DA67393-9505-43EF-B6EE-49501727DDED}"},
    {"Rule", "{B49F645E-D708-466E-8FA2-868C23512609}", "IRule", "{172C24A5-B025-4474-B2DA-54B6288E8D7E}"},
    {"Folder", "{5F9FF517-7576-4D70-A109-05C53E5FB7CF}", "IFolder", "{141644A0-0321-4743-82F2-C94A970C466D}"},
    {"Messages", "{18881B9F-A06B-4187-BE80-FD2051EE3359}", "IMessages", "{FFC08D92-74E6-476B-B37C-E6A720A2384C}"},
    {"Message", "{F96984DC-EBA6-4940-9B34-530D38978684}", "IMessage", "{EE0FD86E-CCEB-443B-A0D3-CA4A8AC575DF}"},
    {"AddressEntry", "{11E8ECB6-285B-484B-AAB9-7DE405997C46}", "IAddressEntry", "{F0E37A66-C165-4F9F-8111-284AE4184879}"},
    {"Attachments", "{4D41B152-03F5-45D9-9E82-529E1482A96E}", "IAttachments", "{DEF3C352-4BBF-454F-ABAB-22E7D7DEA5B6}"},
    {"Attachment", "{67DF7E51-77FC-444D-9D72-F9AE4A7FDFE6}", "IAttachment", "{D175F923-85AA-46A4-9BD9-5D464ED86199}"},
    {"Recipients", "{0808FC5A-6497-4FE0-9CBA-F095A4487066}", "IRecipients", "{04CDF6BC-47EE-4012-9FCF-4227C5938552}"},
    {"Recipient", "{0BC39CF0-25A6-48F1-A98B-337A768E387A}", "IRecipient", "{8E9BD9E6-AD2E-418A-814A-277E85C08C43}"},
    {"NewMail", "{9B50AFD1-06D1-459E-BE83-D0B950C0A2D7}", "INewMail", "{7FE64580-81E1-4201-8BC3-94690437886B}"},
    {"Folders", "{6FA8BB4B-0839-4E24-99E0-F1EBA59B6C28}", "IFolders", "{86F9BC0A-21AD-4DB0-BD01-7EF37F9EDB9B}"},
    {"FileUp", "{71ECCE96-8DA2-4D6A-B1C7-2007E7BFE678}", "IFileUp", "{1275AC8E-C308-471D-B289-B1C129465862}"},
    {"Aliases", "{F7D224A8-F231-4A91-8189-28F6C5E95506}", "IAliases", "{0638FD81-EBC2-48ED-A5A5-5B70B7D94629}"},
    {"Alias", "{85DF22AE-0A4C-411A-9A8F-A5AB79D1786D}", "IAlias", "{3A93A3C4-9885-4C9B-9FEB-CF376391E29F}"},
    {"Maillists", "{81407765-4202-4C05-BD38-980AD8B7256B}", "IMaillists", "{7FC66B26-0DC7-42F9-8D0B-645587CF8E2E}"},
    {"Maillist", "{8D02B37A-948B-467F-88D2-2E0F30877CE1}", "IMaillist", "{8678534E-9F97-409D-963F-BD3A470984E5}"},
    {"Log", "{44B4B29D-F9FC-4EB0-BEEA-28F14FCEADFC}", "ILog", "{C81BECA5-001A-4C5C-BBA6-FE5D26AC6165}"},
    {"NetStorage", "{472D1587-53DF-41F6-AE16-E88C9A657402}", "INetStorage", "{69B17188-11F2-4BDE-9E55-BDA0133B38D4}"},
    {"NSFolders", "{63B79809-6B52-4EB7-8E85-6DCBEBBF9AAA}", "INSFolders", "{03550468-7CEB-476D-9990-53F8A99DFD36}"},
    {"NSFolder", "{4B276341-396C-43D5-A432-1CC7854EB869}", "INSFolder", "{C9EE69C9-4AA6-4EF1-AF61-8696E7C71606}"},
    {"NSFiles", "{DEB803F8-E05A-48E2-B5D7-60FF08945C4B}", "INSFiles", "{0672DC89-988E-4FF6-A921-31E3D03628F5}"},
    {"NSFile", "{E0EF5D0E-5D8D-48C0-8FE9-ADE855552E6D}", "INSFile", "{AA07FAD0-A8A4-4F85-A953-B4B7979E9307}"},
    {"VerifyCode", "{DA1D5FCE-1742-4323-AEE0-BE88495FEE44}", "IVerifyCode", "{15D23696-04EA-44F9-AC02-40F50A15297B}"},
    {"Groups", "{B78A7753-249D-479C-B93A-3190934C6219}", "IGroups", "{5731D4FD-E385-4577-8970-8B96B2559E01}"},
    {"Group", "{5132E9CB-730A-4FB4-8C7E-02CE9BC01216}", "IGroup", "{DEB58417-F0AC-4FA3-95B9-B923A31223CB}"},
}};
// clang-format on

constexpr TTypeLibraryInfo kTypeLibrary{
    "Quorvex", "Quorvex Library", 5, 0, 1033, "{2948BF2D-AA13-4178-AE94-0953890CBC0B}"};

// Compared without regard to case; a programmatic identifier needs at least one character after
// it, so the bare prefix finds nothing.
constexpr std::string_view kProgIdPrefix = "Quorvex.";

// One slot per class of the table; filled by the registrars at load time and
// read from any thread afterwards.
std::array<std::atomic<TClassFactory>, kClasses.size()>& Factories() {
  // A function-local static is built on first use, so registrars running in other files' static
  // initialisers find it ready whatever their order; the empty braces start every slot as null,
  // meaning no factory.
  static std::array<std::atomic<TClassFactory>, kClasses.size()> factories{};
  return factories;
}

// The slot index is the entry's position in kClasses, so only pointers into kClasses may be passed
// here.
std::size_t IndexOf(const TClassInfo* c) { return static_cast<std::size_t>(c - kClasses.data()); }

// Linear search over the table compared with store::SameText; the first matching entry is
// returned.
const TClassInfo* FindByName(std::string_view name) {
  for (const TClassInfo& c : kClasses)
    if (store::SameText(c.name, name)) return &c;
  return nullptr;
}

}  // namespace

std::span<const TClassInfo> ClassTable() { return kClasses; }

const TClassInfo* FindClass(std::string_view id) {
  // A leading brace selects lookup by class identifier; any other string is treated as a
  // programmatic identifier.
  if (!id.empty() && id.front() == '{') {
    for (const TClassInfo& c : kClasses)
      if (store::SameText(c.clsid, id)) return &c;
    return nullptr;
  }
  // E.g. "quorvex.LOG" passes the prefix test and FindByName("LOG") then finds the Log entry.
  if (id.size() > kProgIdPrefix.size() &&
      store::SameText(id.substr(0, kProgIdPrefix.size()), kProgIdPrefix))
    return FindByName(id.substr(kProgIdPrefix.size()));
  return nullptr;
}

bool RegisterFactory(std::string_view className, TClassFactory factory) {
  const TClassInfo* c = FindByName(className);
  // A null factory is refused just like an unknown name; registering the same class again replaces
  // its factory.
  if (!c || !factory)
    throw std::logic_error("RegisterFactory: unknown class " + std::string(className));
  // The release store pairs with the acquire loads in IsClassRegistered and CreateObject, so a
  // reader that sees the pointer sees it fully set.
  Factories()[IndexOf(c)].store(factory, std::memory_order_release);
  return true;
}

bool IsClassRegistered(std::string_view className) {
  const TClassInfo* c = FindByName(className);
  // False for a name outside the table as well as for a class whose slot is still empty.
  return c && Factories()[IndexOf(c)].load(std::memory_order_acquire) != nullptr;
}

TRef<TAutoObject> CreateObject(std::string_view progIdOrClsid) {
  const TClassInfo* c = FindClass(progIdOrClsid);
  // An identifier that matches no entry fails before any slot is read, with a different code from
  // a known class that lacks a factory.
  if (!c)
    throw EQuorvexError("Invalid class string: '" + std::string(progIdOrClsid) + "'",
                        errc::kInvalidClassString);
  TClassFactory factory = Factories()[IndexOf(c)].load(std::memory_order_acquire);
  if (!factory)
    throw EQuorvexError("Class not registered: '" + std::string(progIdOrClsid) + "'",
                        errc::kClassNotRegistered);
  // The factory's object is returned as it comes; this function adds no checks of its own.
  return factory();
}

// Returns the constant identity of the type library: name, help string, major 5 and minor 0,
// locale id and library identifier.
const TTypeLibraryInfo& TypeLibraryInfo() { return kTypeLibrary; }

}  // namespace qv
