// qvsetup: prepares the store beside the programs for a first run. When the
// store has no domain yet it creates the default domain (through the object
// model, as the console would), opens it for SMTP sending and POP3, and says
// how to send and fetch a first message. It never changes an existing domain.
#include <cstdio>
#include <string>

#include "automation/Automation.h"
#include "store/uStore.h"

int main() {
  using namespace qv;
  try {
    const std::string domains = store::Path({"Domains"});
    if (!store::ListSubdirectories(domains).empty()) {
      std::printf("store %s: domains present, nothing to set up\n", store::Root().c_str());
      return 0;
    }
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
    std::printf(
        "created the domain %s with the account admin@%s (aliases postmaster, webmaster)\n"
        "  its password is the server setting NewDomainAdminPassword in %s/Quorvex.ini; change it with the console\n"
        "send a first message:  swaks --server 127.0.0.1:25 --from you@example.org --to admin@%s\n"
        "fetch it:              curl -u 'admin@%s:<password>' pop3://127.0.0.1/1\n",
        dn.c_str(), dn.c_str(), store::Root().c_str(), dn.c_str(), dn.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvsetup: %s\n", e.what());
    return 1;
  }
}
