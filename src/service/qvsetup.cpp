// qvsetup: prepares the store beside the programs for a first run. When the
// store has no domain yet it creates the default domain (through the object
// model, as the console would), opens it for SMTP sending and POP3, and says
// how to send and fetch a first message. It never changes an existing domain.
//
// The new account admin@<domain> gets a random password, printed once here
// and stored only as its digest, unless the administrator chose one in advance
// with the setting NewDomainAdminPassword in Quorvex.ini.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "automation/Automation.h"
#include "store/uSettings.h"
#include "store/uStore.h"

namespace {

// 16 characters from an alphabet without look-alikes (about 94 bits).
std::string RandomPassword() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  std::string out;
  while (out.size() < 16) {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random numbers for the password");
    for (unsigned char c : b)
      if (c < 256 - 256 % kSize && out.size() < 16) out += kAlphabet[c % kSize];
  }
  return out;
}

// The address a client on this machine reaches a listener bound to `bind` at.
std::string ClientAddress(const std::string& bind, int port, int standardPort) {
  std::string host = bind.empty() || bind == "0.0.0.0" ? "127.0.0.1" : bind;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return port == standardPort ? host : host + ":" + std::to_string(port);
}

}  // namespace

int main() {
  using namespace qv;
  umask(007);
  try {
    const std::string domains = store::Path({"Domains"});
    if (!store::ListSubdirectories(domains).empty()) {
      std::printf("store %s: domains present, nothing to set up\n", store::Root().c_str());
      return 0;
    }
    const bool presetPassword =
        !TSettingsFile::Load(store::Path({"Quorvex.ini"})).GetString("NewDomainAdminPassword").empty();

    TRef<TAutoObject> server = CreateObject("Quorvex.Server");
    Call(*server, "GetInfo");
    const std::string dn = GetProp(*server, "DefaultDomainName").AsString();
    TRef<TAutoObject> list = CreateObject("Quorvex.Domains");
    TVariant domain = Call(*list, "Add", dn);
    if (domain.Type() != VarType::Object || !domain.AsObject()) {
      std::fprintf(stderr, "could not create the domain %s\n", dn.c_str());
      return 1;
    }
    TAutoObject& d = *domain.AsObject();
    PutProp(d, "Enabled", true);
    PutProp(d, "AllowSMTPSendMail", true);
    PutProp(d, "AllowPOP3Access", true);
    Call(d, "SetInfo");

    const std::string admin = "admin@" + dn;
    std::string password;
    if (!presetPassword) {
      password = RandomPassword();
      TRef<TAutoObject> user = CreateObject("Quorvex.User");
      Call(*user, "BindUser", admin);
      Call(*user, "ChangePassword", password);
    }

    const std::string smtp = ClientAddress(GetProp(*server, "SMTP_BindAddress").AsString(),
                                           GetProp(*server, "SMTP_Port").AsInt(), 25);
    const std::string pop3 = ClientAddress(GetProp(*server, "POP3_BindAddress").AsString(),
                                           GetProp(*server, "POP3_Port").AsInt(), 110);
    std::printf("created the domain %s with the account %s (aliases postmaster, webmaster)\n", dn.c_str(),
                admin.c_str());
    if (presetPassword) {
      std::printf("  its password is the one set as NewDomainAdminPassword in %s/Quorvex.ini\n",
                  store::Root().c_str());
      password = "<password>";
    } else {
      std::printf(
          "  its password is: %s\n"
          "  (shown only this once; the store keeps only its digest; change it with the console)\n",
          password.c_str());
    }
    std::printf(
        "send a first message:  swaks --server %s --from you@example.org --to %s\n"
        "fetch it:              curl -u '%s:%s' pop3://%s/1\n",
        smtp.c_str(), admin.c_str(), admin.c_str(), password.c_str(), pop3.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvsetup: %s\n", e.what());
    return 1;
  }
}
