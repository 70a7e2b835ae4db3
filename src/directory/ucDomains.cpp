#include "directory/ucDomains.h"

#include <algorithm>
#include <cerrno>

#include "automation/Automation.h"
#include "directory/ucAliases.h"
#include "messages/ucNewMail.h"
#include "store/uFunction.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

namespace {

constexpr const char* kInvalidDomainName = "无效的域名!";

std::string DomainsDir() { return store::Path({"Domains"}); }

}  // namespace

const TInterfaceInfo& TDomains::Interface() const {
  using D = TDomains;
  static const TInterfaceInfo info =
      TInterfaceBuilder<D>("IDomains", "{E391CC85-AC0D-4261-B7D8-1F1889A3D5D2}")
          .Get<&D::get_Count>("Count")
          .Get<&D::get_Item>("Item", {P("Index")})
          .NewEnum<&D::get__NewEnum>()
          .Get<&D::get_DomainExists>("DomainExists", {P("dn")})
          .Method<&D::Add>("Add", {P("dn")})
          .Method<&D::Delete>("Delete", {P("aDomainName")})
          .Method<&D::GetDomain>("GetDomain", {P("dn")})
          .Build();
  return info;
}

TDomains::TDomains() { Reload(); }

void TDomains::Reload() {
  names_ = store::ListSubdirectories(DomainsDir());
  std::stable_sort(names_.begin(), names_.end(), [](const std::string& a, const std::string& b) {
    return LowerAscii(a) < LowerAscii(b);
  });
  cursor_ = 0;
}

// ---- Members that hand out domains ------------------------------------------------

TRef<TDomain> TDomains::get_Item(std::int32_t index) const {
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return {};
  return GetDomain(names_[static_cast<std::size_t>(index)]);
}

TRef<TCursorEnumerator> TDomains::get__NewEnum() {
  cursor_ = 0;
  TRef<TDomains> self(this);
  return MakeRef<TCursorEnumerator>(
      self, &cursor_, [self] { return self->get_Count(); },
      [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

bool TDomains::get_DomainExists(const std::string& dn) const {
  // A name that is not one plain path component names no domain.
  return store::IsSafePathName(dn) && store::DirectoryExists(store::Path({"Domains", dn}));
}

TRef<TDomain> TDomains::GetDomain(const std::string& dn) const {
  if (dn.empty()) return {};
  auto domain = MakeRef<TDomain>();
  domain->BindDomain(dn);  // "域 [%s] 不存在!" when the directory is missing
  return domain;
}

// ---- Creation ------------------------------------------------------------------------

TRef<TDomain> TDomains::Add(const std::string& dn) {
  // The empty name and "." would name the Domains directory itself.
  if (!IsSafeName(dn) || !store::IsSafePathName(dn)) throw EQuorvexError(kInvalidDomainName);

  // The server's settings for new domains, read from Quorvex.ini with the
  // defaults of domain creation.
  const TSettingsFile ini = TSettingsFile::Load(store::Path({"Quorvex.ini"}));
  const std::int32_t userNum = ini.GetInt("NewDomainUserNum", 0);
  const std::int64_t spaceQuota = ini.GetInt64("NewDomainSpaceQuota", 0);
  const bool allowWebSignup = ini.GetBool("NewDomainAllowWebSignup", true);
  const bool allowSMTP = ini.GetBool("NewDomainAllowSMTP", false);
  const bool allowPOP3 = ini.GetBool("NewDomainAllowPOP3", false);
  const bool enabled = ini.GetBool("NewDomainEnabled", true);
  const bool acceptUnknownMail = ini.GetBool("NewDomainAcceptunknownMail", true);
  const bool allowWelcome = ini.GetBool("AllowWelcome", false);
  const std::string welcomeSubject = ini.GetString("WelcomeSubject");
  const std::string defaultDomain = ini.GetString("DefaultDomain");
  // The administrator's first password is a server setting (never logged).
  std::string adminPassword;
  {
    // The Server object sits above this layer: reached late-bound.
    TRef<TAutoObject> server = CreateObject("Quorvex.Server");
    Call(*server, "GetInfo");
    adminPassword = GetProp(*server, "NewDomainAdminPassword").AsString();
  }

  // The domain directory is claimed with one mkdir: an existing domain (in any
  // letter case) is never rewritten, and of two concurrent creators exactly
  // one goes on.
  const std::string domainsDir = DomainsDir();
  if (!store::ForceDirectories(domainsDir)) return {};
  const std::string domainDir = domainsDir + "/" + dn;
  if (store::IoResult r = store::CreateDirectoryExclusive(domainDir); !r) {
    if (r.error == EEXIST) throw EQuorvexError("域 [" + dn + "] 已存在!");
    ThrowIfFailed(r);
  }
  for (const char* sub : {"Users", "Aliases", "Maillists"})
    if (!store::ForceDirectories(domainDir + "/" + sub)) return {};

  TSettingsFile domainIni;
  domainIni.SetDateTime("CreatedDate", Now());
  if (!domainIni.Save(domainDir + "/Domain.ini")) return {};

  // Every setting but CreatedDate holds its default now; the account and the
  // aliases are made under those defaults.
  auto domain = MakeRef<TDomain>();
  domain->BindTo(dn);
  domain->get_Users()->Add("Admin", adminPassword, false);
  TRef<TAliases> aliases = domain->Aliases();
  aliases->Add("webmaster", "admin");
  aliases->Add("postmaster", "admin");

  domain->put_Enabled(enabled);
  domain->put_MaxUserNum(userNum);
  domain->put_SpaceQuota(static_cast<double>(spaceQuota));
  domain->put_AllowWebSignupAccount(allowWebSignup);
  domain->put_AllowSMTPSendMail(allowSMTP);
  domain->put_AllowPOP3Access(allowPOP3);
  domain->put_AcceptUnknownMail(acceptUnknownMail);
  domain->SetInfo();

  if (allowWelcome) SendWelcome(dn, welcomeSubject, defaultDomain);

  Reload();
  return domain;
}

void TDomains::SendWelcome(const std::string& dn, const std::string& subject,
                           const std::string& defaultDomain) {
  const TDateTime now = Now();
  std::string text = LoadTextFile(store::Path({"WelcomeBody.ini"}));
  text = ReplaceTextNoCase(text, "%date%", FormatDate(now));
  text = ReplaceTextNoCase(text, "%time%", FormatDateTime(now).substr(11));
  text = ReplaceTextNoCase(text, "%domain%", dn);
  text = ReplaceTextNoCase(text, "%serveradmin%", "admin@" + defaultDomain);
  auto mail = MakeRef<TNewMail>();
  // The subject goes out as the server stores it.
  mail->QuickSend("admin@" + dn, "admin@" + defaultDomain, subject, text, false, 0, true);
}

// ---- Deletion ---------------------------------------------------------------------------

bool TDomains::Delete(const std::string& domainName) {
  // Only one plain component names a domain directory: "", ".", "...",
  // separators and ".." never reach the Domains directory or above it.
  if (!store::IsSafePathName(domainName) || domainName.find("..") != std::string::npos)
    return false;
  const std::string dir = store::Path({"Domains", domainName});
  if (!store::DirectoryExists(dir)) return false;
  if (!store::DeleteTree(dir)) return false;
  Reload();
  return true;
}

}  // namespace qv

QV_REGISTER_CLASS(qv::TDomains, "Domains");
