// The Server object: settings with their keys, defaults and setter rules, the
// lists and texts, the account-list checks, the access questions, the
// existence questions with their path guard, and late binding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uPassword.h"
#include "store/uStore.h"
#include "store/ucLog.h"
#include "core/ucServer.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs f and returns the message of the library error it throws. Any other exception type passes
// straight through. If f returns normally, a non-fatal failure is recorded and an empty string
// comes back, so a comparison with a non-empty expected message fails as well.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EQuorvexError& e) {
    return e.message();
  }
  // ADD_FAILURE does not abort the test. The empty result lets the caller's EXPECT_EQ report which
  // case threw nothing.
  ADD_FAILURE() << "no EQuorvexError raised";
  return {};
}

// Same type and value.
::testing::AssertionResult SameVariant(const TVariant& got, const TVariant& want) {
  // The types are compared first. An int 25 and a string "25" share the same AsString text and
  // would otherwise pass as equal.
  if (got.Type() != want.Type())
    return ::testing::AssertionFailure()
           << "type " << got.TypeName() << " instead of " << want.TypeName();
  // R8 values are compared numerically, so string formatting of doubles such as 20971520.0 cannot
  // cause a mismatch. Every other type is compared through its AsString form.
  bool same = want.Type() == VarType::R8 ? got.AsDouble() == want.AsDouble()
                                         : got.AsString() == want.AsString();
  if (!same)
    return ::testing::AssertionFailure()
           << "value \"" << got.AsString() << "\" instead of \"" << want.AsString() << "\"";
  return ::testing::AssertionSuccess();
}

// Every file and directory under `root`, as relative paths.
std::vector<std::string> Tree(const std::string& root) {
  // fs::recursive_directory_iterator throws if root does not exist. The entries include
  // directories as well as files.
  std::vector<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(root))
    r.push_back(fs::relative(e.path(), root).string());
  // Sorting makes two listings comparable regardless of the order the directory walk yields.
  std::sort(r.begin(), r.end());
  return r;
}

// Each test gets its own store and a resolver configuration of its own.
class ServerTest : public test::StoreTest {
 protected:
  // Each test starts with an empty resolver file, so no real host nameserver leaks into PrimaryDNS
  // or SecondDNS. That file is also the one entry EmptyStoreReadsEveryDefault expects to find in
  // the store.
  void SetUp() override { UseDns(""); }
  // Clears the path set by UseDns, so the server no longer points into this test's store after it
  // is gone.
  void TearDown() override { TServer::SetDnsSourceForTesting(""); }

  // The host's DNS servers as a resolver configuration with these lines.
  void UseDns(const std::string& resolvConf) {
    // The resolver file sits inside the store, so it shows up in every Tree listing taken by the
    // tests.
    store.put("etc-resolv.conf", resolvConf);
    TServer::SetDnsSourceForTesting(store.path("etc-resolv.conf"));
  }

  // Returns a new object with GetInfo already run, so its getters hold stored or default values
  // rather than the zero state of a bare TServer. Each call builds a separate object, so calling
  // Loaded after SetInfo reads back exactly what was written.
  TRef<TServer> Loaded() {
    auto s = MakeRef<TServer>();
    s->GetInfo();
    return s;
  }

  // An account is nothing more than the directory Domains/<domain>/Users/<user>. The account-list
  // setters and UserExists look for that directory.
  void MakeAccount(const std::string& domain, const std::string& user) {
    fs::create_directories(store.path("Domains/" + domain + "/Users/" + user));
  }
};

// ---- The settings table ----------------------------------------------------------

struct SettingRow {
  // Name used for late-bound GetProp and PutProp and looked up in the member table.
  const char* property;
  // Name of the line in the settings file. It often differs from the property, e.g. SMTP_Port is
  // stored as SmtpServerPort and Gateway_ConnectionTimeout as Gateway_ConnectionTimeOut.
  const char* key;
  TVariant byDefault;       // GetInfo on an empty store
  const char* defaultText;  // its line value; "" writes no line
  TVariant other;           // a value the setter keeps as it is
  // Line value expected for `other`. The round-trip test writes every row's otherText, so none of
  // them may be empty.
  const char* otherText;
};

// The row order is the order SetInfo writes keys into a fresh file, which two tests check. A new
// setting must therefore be inserted where the server writes it. Each `other` lies inside its
// setter's accepted range, e.g. Gateway_PollingInterval 300 is the top value SetterRanges shows
// being kept. NewDomainSpaceQuota uses doubles because the property is R8, and SameVariant
// compares types.
const std::vector<SettingRow>& Settings() {
  static const std::vector<SettingRow> rows = {
      {"DefaultLanguage", "DefaultLanguage", "en", "en", "gb", "gb"},
      {"SMTP_BindAddress", "SmtpServerBindAddress", "0.0.0.0", "0.0.0.0", "10.0.0.1", "10.0.0.1"},
      {"SMTP_Port", "SmtpServerPort", 25, "25", 2525, "2525"},
      {"POP3_BindAddress", "POP3ServerBindAddress", "0.0.0.0", "0.0.0.0", "10.0.0.2", "10.0.0.2"},
      {"POP3_Port", "POP3ServerPort", 110, "110", 1110, "1110"},
      {"SMTP_MaxConnectionNum", "SMTPMaxConnectionNum", -1, "-1", 50, "50"},
      {"POP3_MaxConnectionNum", "POP3MaxConnectionNum", -1, "-1", 60, "60"},
      {"DefaultDomainName", "DefaultDomain", "localhost", "localhost", "example.org",
       "example.org"},
      {"UseSystemDNS", "UseSystemDNS", true, "True", false, "False"},
      {"PrimaryDNS", "PrimaryDNSServer", "", "", "192.0.2.53", "192.0.2.53"},
      {"SecondDNS", "SecondDNSServer", "", "", "192.0.2.54", "192.0.2.54"},
      {"UseARecordIfNoMX", "UseARecordIfNoMX", true, "True", false, "False"},
      {"SendMailToNextHost", "SendMailToNextHost", true, "True", false, "False"},
      {"SMTPServiceTimeout", "SMTPServiceTimeout", 20, "20", 21, "21"},
      {"POP3ServiceTimeout", "POP3ServiceTimeout", 20, "20", 22, "22"},
      {"DNSTimeout", "DNSServerTimeout", 20, "20", 23, "23"},
      {"NoRelayForeignMail", "SMTPServerNoRelayForeignMail", true, "True", false, "False"},
      {"MaxRecipientsNum", "SmtpServerMaxRecipientsNum", 20, "20", 100, "100"},
      {"MessageMaxSize", "MessageMaxSize", 104857600, "104857600", 2097152, "2097152"},
      {"SingleAttachmentMaxSize", "SingleAttachmentMaxSize", 31457280, "31457280", 1000, "1000"},
      {"TotalAttachmentsMaxSize", "TotalAttachmentsMaxSize", 31457280, "31457280", 2000, "2000"},
      {"UseESMTPAuthentication", "SMTPServerUseESMTPAuthentication", true, "True", false, "False"},
      {"MailFromEQ", "SMTPServerMailFromEQ", false, "False", true, "True"},
      {"Gateway_DeliverFailedTimeout", "Gateway_DeliverFailedTimeout", 86400, "86400", 3600,
       "3600"},
      {"Gateway_Interval_1", "Gateway_Interval_1", 900, "900", 60, "60"},
      {"Gateway_Interval_2", "Gateway_Interval_2", 900, "900", 120, "120"},
      {"Gateway_Interval_3", "Gateway_Interval_3", 900, "900", 86400, "86400"},
      {"Gateway_Interval_Other", "Gateway_Interval_Other", 900, "900", 1800, "1800"},
      {"Gateway_ConnectionTimeout", "Gateway_ConnectionTimeOut", 180, "180", 600, "600"},
      {"Gateway_PollingInterval", "Gateway_PollingInterval", 60, "60", 300, "300"},
      {"Gateway_MaxSessionsNum", "Gateway_MaxSessionsNum", 20, "20", 5, "5"},
      {"Gateway_ForwardToMasterSMTP", "Gateway_ForwardToMasterSMTP", false, "False", true, "True"},
      {"Gateway_MasterSMTPServerIPAddress", "Gateway_MasterSMTPServerIPAddress", "", "",
       "192.0.2.25", "192.0.2.25"},
      {"Gateway_MasterSMTPServerPort", "Gateway_MasterSMTPServerPort", 25, "25", 587, "587"},
      {"Gateway_MasterSMTPServerNeedAuth", "Gateway_MasterSMTPServerNeedAuth", false, "False", true,
       "True"},
      {"Gateway_MasterSMTPServerAuthUser", "Gateway_MasterSMTPServerAuthUser", "", "", "relay",
       "relay"},
      {"Gateway_MasterSMTPServerAuthPass", "Gateway_MasterSMTPServerAuthPass", "", "", "s3cret",
       "s3cret"},
      {"NewDomainUserNum", "NewDomainUserNum", 1, "1", 10, "10"},
      {"NewDomainSpaceQuota", "NewDomainSpaceQuota", 20971520.0, "20971520", 5368709120.0,
       "5368709120"},
      {"NewDomainAllowWebSignup", "NewDomainAllowWebSignup", false, "False", true, "True"},
      {"NewDomainAllowSMTP", "NewDomainAllowSMTP", false, "False", true, "True"},
      {"NewDomainAllowPOP3", "NewDomainAllowPOP3", false, "False", true, "True"},
      {"NewDomainEnabled", "NewDomainEnabled", false, "False", true, "True"},
      {"NewDomainAllowSendMail", "NewDomainAllowSendMail", false, "False", true, "True"},
      {"NewDomainAcceptUnknownMail", "NewDomainAcceptunknownMail", false, "False", true, "True"},
      {"Default_IdleTimeout", "Default_IdleTimeout", 60, "60", 15, "15"},
      {"AllowArchive", "AllowArchive", false, "False", true, "True"},
      {"AllowWelcome", "AllowWelcome", false, "False", true, "True"},
      {"WelcomeSubject", "WelcomeSubject", "", "", "欢迎", "欢迎"},
      {"PostofficeName", "PostofficeName", "", "", "邮局", "邮局"},
      {"PostofficeAdministratorName", "PostOfficeAdministratorName", "", "", "Ann", "Ann"},
      {"PostofficeAdministratorEmail", "PostOfficeAdministratorEmail", "", "", "ann@example.org",
       "ann@example.org"},
      {"PostofficeLogoImageURL", "PostOfficeLogoImageURL", "", "", "/logo.gif", "/logo.gif"},
      {"LoginURL", "LoginURL", "", "", "/login.asp", "/login.asp"},
      {"DomainOutPOP3ConnectionTimeout", "DomainOutPOP3ConnectionTimeout", 20, "20", 5, "5"},
      {"DomainOutPOP3MaxConnectionNum", "DomainOutPOP3MaxConnectionNum", 20, "20", 200, "200"},
      {"DomainOutPOP3Interval", "DomainOutPOP3Interval", 1200, "1200", 120, "120"},
      {"UserOutPOP3ConnectionTimeout", "UserOutPOP3ConnectionTimeout", 20, "20", 300, "300"},
      {"UserOutPOP3MaxConnectionNum", "UserOutPOP3MaxConnectionNum", 20, "20", 1, "1"},
      {"UserOutPOP3Interval", "UserOutPOP3Interval", 1200, "1200", 86400, "86400"},
      {"AllowDomainOutPOP3", "AllowDomainOutPOP3", false, "False", true, "True"},
      {"AllowUserOutPOP3", "AllowUserOutPOP3", false, "False", true, "True"},
      {"UseVerifyCode", "UseVerifyCode", true, "True", false, "False"},
      {"AllowScanVirus", "AllowScanVirus", true, "True", false, "False"},
      {"AntiVirusApplication", "AntiVirusApplication", "", "", "clamscan --no-summary %s",
       "clamscan --no-summary %s"},
      {"AntiVirus_FileDeletedChecking", "AntiVirus_FileDeletedChecking", true, "True", false,
       "False"},
      {"AntiVirus_NotifySender", "AntiVirus_NotifySender", true, "True", false, "False"},
      // Secure connections.
      {"TLS_CertificateFile", "TlsCertificateFile", "", "", "certs/a.pem", "certs/a.pem"},
      {"TLS_KeyFile", "TlsKeyFile", "", "", "certs/a.key", "certs/a.key"},
      {"PlainTextLogin", "PlainTextLogin", 1, "1", 2, "2"},
      {"SMTP_StartTLS", "SmtpServerStartTls", true, "True", false, "False"},
      {"SMTPS_Enabled", "SmtpsServerEnabled", true, "True", false, "False"},
      {"SMTPS_BindAddress", "SmtpsServerBindAddress", "", "", "10.0.0.3", "10.0.0.3"},
      {"SMTPS_Port", "SmtpsServerPort", 465, "465", 1465, "1465"},
      {"Submission_Enabled", "SubmissionServerEnabled", true, "True", false, "False"},
      {"Submission_BindAddress", "SubmissionServerBindAddress", "", "", "10.0.0.4", "10.0.0.4"},
      {"Submission_Port", "SubmissionServerPort", 587, "587", 1587, "1587"},
      {"POP3_StartTLS", "POP3ServerStls", true, "True", false, "False"},
      {"POP3S_Enabled", "POP3SServerEnabled", true, "True", false, "False"},
      {"POP3S_BindAddress", "POP3SServerBindAddress", "", "", "10.0.0.5", "10.0.0.5"},
      {"POP3S_Port", "POP3SServerPort", 995, "995", 1995, "1995"},
      {"Gateway_StartTLS", "Gateway_StartTls", true, "True", false, "False"},
      {"Gateway_MasterSMTPServerRequireTLS", "Gateway_MasterSMTPServerRequireTls", false, "False", true, "True"},
      {"Gateway_MasterSMTPServerTLSName", "Gateway_MasterSMTPServerTlsName", "", "", "relay.example",
       "relay.example"},
      {"Gateway_TLSCAFile", "Gateway_TlsCAFile", "", "", "ca.pem", "ca.pem"},
  };
  return rows;
}

// A late-bound object loads an empty store; only the resolver file is there. Every setting must
// come back with its table type and value, and every list and text must be empty.
TEST_F(ServerTest, EmptyStoreReadsEveryDefault) {
  TRef<TAutoObject> server = CreateObject("Quorvex.Server");
  Call(*server, "GetInfo");
  for (const SettingRow& row : Settings())
    EXPECT_TRUE(SameVariant(GetProp(*server, row.property), row.byDefault)) << row.property;
  for (const char* list :
       {"RelayedDomains", "SMTP_Access_AcceptedDomains", "SMTP_Access_BannedMailboxes",
        "SMTP_Access_BannedDomains", "TrustIPAddresses", "SMTP_Access_BannedIPAddresses",
        "ArchiveTo", "WelcomeBody"})
    EXPECT_EQ(GetProp(*server, list).AsString(), "") << list;
  // Reading ServerAdmin adds the default domain's administrator.
  EXPECT_EQ(GetProp(*server, "ServerAdmin").AsString(), "admin@localhost\r\n");
  // Even reading ServerAdmin, which adds an entry in memory, must leave the store holding only the
  // resolver file. GetInfo and the getters read and never create files.
  EXPECT_TRUE(Tree(store.root()) == std::vector<std::string>{"etc-resolv.conf"})
      << "GetInfo wrote to the store";
}

// Without GetInfo every field is zero-valued: empty strings, 0, false and 0.0. The table defaults
// come from loading, not from the constructor.
TEST_F(ServerTest, NewObjectHoldsNothingUntilGetInfo) {
  TServer s;
  EXPECT_EQ(s.get_DefaultLanguage(), "");
  EXPECT_EQ(s.get_SMTP_Port(), 0);
  EXPECT_FALSE(s.get_UseSystemDNS());
  EXPECT_EQ(s.get_NewDomainSpaceQuota(), 0.0);
  EXPECT_EQ(s.get_RelayedDomains(), "");
}

// PrimaryDNS comes from the settings file when it is stored non-blank, trimmed, and then the
// stored SecondDNS is kept trimmed as well. Otherwise the host's first nameserver is used. A host
// second nameserver replaces a stored second; with only one host server, the stored second
// survives. UseSystemDNS plays no part in the choice.
TEST_F(ServerTest, DnsFallbackFromHostServers) {
  struct Case {
    const char* name;
    const char* resolvConf;
    const char* stored;  // Quorvex.ini
    const char* primary;
    const char* second;
  } cases[] = {
      {"two host servers", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n", "", "10.0.0.1",
       "10.0.0.2"},
      {"one host server keeps the stored second", "nameserver 10.0.0.1\n",
       "SecondDNSServer=10.9.9.9\r\n", "10.0.0.1", "10.9.9.9"},
      {"host second replaces the stored second", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n",
       "SecondDNSServer=10.9.9.9\r\n", "10.0.0.1", "10.0.0.2"},
      {"stored primary is trimmed and wins", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n",
       "PrimaryDNSServer= 10.8.8.8 \r\nSecondDNSServer=\t10.9.9.9\r\n", "10.8.8.8", "10.9.9.9"},
      {"blank stored primary falls back", "nameserver 10.0.0.1\n", "PrimaryDNSServer=  \r\n",
       "10.0.0.1", ""},
      {"UseSystemDNS does not matter", "nameserver 10.0.0.1\n", "UseSystemDNS=False\r\n",
       "10.0.0.1", ""},
      {"no host servers", "", "", "", ""},
  };
  // Both inputs are rewritten for every case, and each case gets a new object, so no value carries
  // over from the previous case.
  for (const Case& c : cases) {
    UseDns(c.resolvConf);
    store.put("Quorvex.ini", c.stored);
    auto s = Loaded();
    EXPECT_EQ(s->get_PrimaryDNS(), c.primary) << c.name;
    EXPECT_EQ(s->get_SecondDNS(), c.second) << c.name;
  }
}

// A fresh SetInfo writes the keys in table order, each line ending in CR LF,
// the empty strings left out.
TEST_F(ServerTest, FreshSetInfoWritesEveryKeyInOrder) {
  // No settings file exists before this SetInfo, so every line comes from the loaded defaults.
  auto s = Loaded();
  s->SetInfo();
  std::string want;
  for (const SettingRow& row : Settings())
    if (*row.defaultText) want += std::string(row.key) + "=" + row.defaultText + "\r\n";
  EXPECT_EQ(store.get("Quorvex.ini"), want);

  // Every list and text file is written, empty ones empty.
  for (const char* file :
       {"RelayedDomains.ini", "AcceptedDomains.ini", "BannedMailBoxes.ini", "BannedDomains.ini",
        "SmtpTrustIPAddresses.ini", "BannedIPAddresses.ini", "ArchiveTo.ini", "WelcomeBody.ini"}) {
    EXPECT_TRUE(store.exists(file)) << file;
    EXPECT_EQ(store.get(file), "") << file;
  }
  EXPECT_EQ(store.get("ServerAdmin.ini"), "");  // never read, so nothing added
}

// Every property through late binding, saved, file checked line by line
// (GBK on disk), and read back by a new object.
TEST_F(ServerTest, EverySettingRoundTripsUnderItsKey) {
  // Every row's other value is put through late binding, so each setter and the SetInfo writer are
  // exercised by name.
  TRef<TAutoObject> writer = CreateObject("Quorvex.Server");
  Call(*writer, "GetInfo");
  for (const SettingRow& row : Settings()) PutProp(*writer, row.property, row.other);
  Call(*writer, "SetInfo");

  std::string want;
  for (const SettingRow& row : Settings())
    want += std::string(row.key) + "=" + row.otherText + "\r\n";
  // The whole file is GBK. WelcomeSubject and PostofficeName carry non-ASCII text, while the ASCII
  // lines are the same in both encodings.
  EXPECT_EQ(store.get("Quorvex.ini"), Utf8ToGbk(want));

  UseDns("nameserver 10.0.0.1\n");  // a stored primary server wins
  TRef<TAutoObject> reader = CreateObject("Quorvex.Server");
  Call(*reader, "GetInfo");
  for (const SettingRow& row : Settings())
    EXPECT_TRUE(SameVariant(GetProp(*reader, row.property), row.other)) << row.property;
}

// Two setter rules apply. Ranged setters ignore an out-of-range value and keep the loaded default:
// Gateway_PollingInterval rejects 30 and 301 but takes 300. Clamped setters store the nearest
// bound: UserOutPOP3MaxConnectionNum stores 200 for 500 and 1 for 0. Settings with no rule keep
// anything, even a negative port.
TEST_F(ServerTest, SetterRanges) {
  struct Case {
    const char* property;
    std::int32_t put;
    std::int32_t want;
  } cases[] = {
      // Ranged: outside the range the old value stays.
      {"Gateway_PollingInterval", 30, 60},
      {"Gateway_PollingInterval", 301, 60},
      {"Gateway_PollingInterval", 300, 300},
      {"Gateway_DeliverFailedTimeout", 3599, 86400},
      {"Gateway_DeliverFailedTimeout", 864001, 86400},
      {"Gateway_DeliverFailedTimeout", 864000, 864000},
      {"Gateway_Interval_1", 59, 900},
      {"Gateway_Interval_2", 86401, 900},
      {"Gateway_Interval_3", -5, 900},
      {"Gateway_Interval_Other", 0, 900},
      {"Gateway_ConnectionTimeout", 19, 180},
      {"Gateway_ConnectionTimeout", 20, 20},
      // Clamped: the nearest bound is stored.
      {"UserOutPOP3MaxConnectionNum", 500, 200},
      {"UserOutPOP3MaxConnectionNum", 0, 1},
      {"UserOutPOP3ConnectionTimeout", 4, 5},
      {"UserOutPOP3ConnectionTimeout", 301, 300},
      {"UserOutPOP3Interval", 119, 120},
      {"UserOutPOP3Interval", 86401, 86400},
      {"DomainOutPOP3MaxConnectionNum", -1, 1},
      {"DomainOutPOP3MaxConnectionNum", 201, 200},
      {"DomainOutPOP3ConnectionTimeout", 1000, 300},
      {"DomainOutPOP3Interval", 60, 120},
      // No rule.
      {"MessageMaxSize", 1000, 1000},
      {"SMTP_Port", -7, -7},
  };
  for (const Case& c : cases) {
    // A new loaded object per case, so the "old value" a rejected put falls back to is always the
    // table default.
    TRef<TAutoObject> s = CreateObject("Quorvex.Server");
    Call(*s, "GetInfo");
    // Neither rejecting nor clamping is reported as an error.
    EXPECT_NO_THROW(PutProp(*s, c.property, c.put)) << c.property;
    EXPECT_EQ(GetProp(*s, c.property).AsInt(), c.want) << c.property << " = " << c.put;
  }
}

// Any negative quota becomes -1. A non-negative quota loses its fraction, e.g. 1048576.9 gives
// 1048576. The value keeps type R8 throughout.
TEST_F(ServerTest, NewDomainSpaceQuotaSetter) {
  struct Case {
    double put;
    double want;
  } cases[] = {
      {-1.0, -1},
      {-0.5, -1},
      {-12345.0, -1},
      {0.0, 0},
      {1048576.9, 1048576},
      {1e12 + 0.75, 1e12},
      {5368709120.0, 5368709120.0},
  };
  for (const Case& c : cases) {
    // No GetInfo is run here, so the rule belongs to the setter itself and not to loaded state.
    TRef<TAutoObject> s = CreateObject("Quorvex.Server");
    PutProp(*s, "NewDomainSpaceQuota", c.put);
    TVariant got = GetProp(*s, "NewDomainSpaceQuota");
    EXPECT_EQ(got.Type(), VarType::R8);
    EXPECT_EQ(got.AsDouble(), c.want) << c.put;
  }
  // A negative quota is stored as -1.
  auto s = Loaded();
  s->put_NewDomainSpaceQuota(-3);
  s->SetInfo();
  // The leading CR LF makes sure the match is a whole line, not the tail of another key.
  EXPECT_NE(store.get("Quorvex.ini").find("\r\nNewDomainSpaceQuota=-1\r\n"), std::string::npos);
}

// The setter keeps 1000 and SetInfo writes it, but loading a stored 1000 gives 1048576. A stored
// 1048577 is kept as it is. An unparsable value loads as the default 104857600, not the floor.
TEST_F(ServerTest, MessageMaxSizeFloorAppliesOnLoadOnly) {
  auto s = Loaded();
  s->put_MessageMaxSize(1000);
  EXPECT_EQ(s->get_MessageMaxSize(), 1000);
  s->SetInfo();
  EXPECT_NE(store.get("Quorvex.ini").find("\r\nMessageMaxSize=1000\r\n"), std::string::npos);
  EXPECT_EQ(Loaded()->get_MessageMaxSize(), 1048576);

  store.put("Quorvex.ini", "MessageMaxSize=1048577\r\n");
  EXPECT_EQ(Loaded()->get_MessageMaxSize(), 1048577);
  store.put("Quorvex.ini", "MessageMaxSize=x\r\n");  // malformed: the default
  EXPECT_EQ(Loaded()->get_MessageMaxSize(), 104857600);
}

// Keys are matched without regard to case, values are not. UseSystemDNS and UseVerifyCode both
// default to True, yet "true" and an empty value read as false. An empty DefaultDomain yields ""
// rather than "localhost", so a present-but-empty key differs from an absent one.
TEST_F(ServerTest, StoredValuesFollowTheFileRules) {
  store.put("Quorvex.ini",
            "defaultlanguage=fr\r\n"  // names without regard to case
            "SmtpServerPort=abc\r\n"  // malformed integer: the default
            "UseSystemDNS=true\r\n"   // only "True" is true
            "UseVerifyCode=\r\n"      // present but empty: false
            "DefaultDomain=\r\n"      // present but empty string
            "POP3ServerPort=995\r\n"
            "POP3ServerPort=996\r\n");  // the first line wins
  auto s = Loaded();
  EXPECT_EQ(s->get_DefaultLanguage(), "fr");
  EXPECT_EQ(s->get_SMTP_Port(), 25);
  EXPECT_FALSE(s->get_UseSystemDNS());
  EXPECT_FALSE(s->get_UseVerifyCode());
  EXPECT_EQ(s->get_DefaultDomainName(), "");
  EXPECT_EQ(s->get_POP3_Port(), 995);
}

// SetInfo keeps unknown lines and lines without '=' in their original order at the top of the
// file. The known key set to "", spelled in lower case here, is dropped instead of written empty.
// The remaining known keys follow in table order, starting with SmtpServerBindAddress because
// DefaultLanguage was removed.
TEST_F(ServerTest, EmptyStringRemovesKeyAndUnknownNamesSurvive) {
  store.put("Quorvex.ini",
            "Custom=1\r\n"
            "defaultlanguage=fr\r\n"
            "Other=x=y\r\n"
            "a line without a name\r\n");
  auto s = Loaded();
  s->put_DefaultLanguage("");
  s->put_WelcomeSubject("Hi");
  s->SetInfo();
  std::string text = store.get("Quorvex.ini");
  // rfind with position 0 is a starts-with check: it can only match at offset 0.
  EXPECT_EQ(
      text.rfind("Custom=1\r\nOther=x=y\r\na line without a name\r\nSmtpServerBindAddress=", 0), 0u)
      << text;
  // "anguage=" catches both the original lower-case spelling and the table's DefaultLanguage
  // spelling.
  EXPECT_EQ(text.find("anguage="), std::string::npos);
  EXPECT_NE(text.find("\r\nWelcomeSubject=Hi\r\n"), std::string::npos);
  // Once its line is gone, the setting loads as its default again.
  EXPECT_EQ(Loaded()->get_DefaultLanguage(), "en");

  // A known key already in the file is changed in place, not moved.
  store.put("Quorvex.ini", "AllowScanVirus=True\r\nCustom=1\r\n");
  s = Loaded();
  s->put_AllowScanVirus(false);
  s->SetInfo();
  EXPECT_EQ(
      store.get("Quorvex.ini").rfind("AllowScanVirus=False\r\nCustom=1\r\nDefaultLanguage=", 0),
      0u);
}

TEST_F(ServerTest, QuorvexIniKeepsStoreModeAndPasswordIsNotLogged) {
  auto s = Loaded();
  s->put_Gateway_MasterSMTPServerAuthPass("Pa55-w0rd");
  s->SetInfo();
  struct stat st {};
  ASSERT_EQ(stat(store.path("Quorvex.ini").c_str(), &st), 0);
  // After SetInfo the permission bits for others are all clear on the settings file.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  // The gateway password is stored as plain text on its own line of the settings file.
  EXPECT_NE(store.get("Quorvex.ini").find("Gateway_MasterSMTPServerAuthPass=Pa55-w0rd\r\n"),
            std::string::npos);
  // The log folder may not exist. If it does, no file below it may contain the password set above.
  if (fs::exists(store.path("log"))) {
    for (const auto& e : fs::recursive_directory_iterator(store.path("log"))) {
      EXPECT_EQ(store.get(fs::relative(e.path(), store.root()).string()).find("Pa55-w0rd"),
                std::string::npos);
    }
  }
}

// ---- Lists and texts ---------------------------------------------------------------

TEST_F(ServerTest, ListsAndTextsRoundTrip) {
  auto s = Loaded();
  s->put_RelayedDomains("a.example\r\nb.example");
  s->put_SMTP_Access_BannedMailboxes("x@spam.example\n\n*@junk.example\n");
  s->put_SMTP_Access_BannedDomains(" spam.example \r\n");        // entries kept as written
  s->put_TrustIPAddresses("\r\n 10.* \r\n192.168.1.1\r\n\r\n");  // whole text trimmed
  s->put_SMTP_Access_BannedIPAddresses("10.0.0.1\r10.0.0.2\r\n");
  s->put_SMTP_Access_AcceptedDomains("ignored.example\r\n");
  s->put_WelcomeBody("欢迎使用\r\n第二行");
  // A lone LF becomes CR LF and a final CR LF is added. The blank middle line is kept.
  EXPECT_EQ(s->get_SMTP_Access_BannedMailboxes(), "x@spam.example\r\n\r\n*@junk.example\r\n");
  // Here the leading blank line and the space before 10.* are removed, as are the trailing blank
  // lines. The space after 10.* stays.
  EXPECT_EQ(s->get_TrustIPAddresses(), "10.* \r\n192.168.1.1\r\n");
  // The accepted-domain setter discards what it is given.
  EXPECT_EQ(s->get_SMTP_Access_AcceptedDomains(), "");
  s->SetInfo();

  // Each list file holds the normalized text, with a final CR LF added where it was missing.
  EXPECT_EQ(store.get("RelayedDomains.ini"), "a.example\r\nb.example\r\n");
  EXPECT_EQ(store.get("BannedMailBoxes.ini"), "x@spam.example\r\n\r\n*@junk.example\r\n");
  EXPECT_EQ(store.get("BannedDomains.ini"), " spam.example \r\n");
  EXPECT_EQ(store.get("SmtpTrustIPAddresses.ini"), "10.* \r\n192.168.1.1\r\n");
  // A lone CR also becomes CR LF.
  EXPECT_EQ(store.get("BannedIPAddresses.ini"), "10.0.0.1\r\n10.0.0.2\r\n");
  EXPECT_EQ(store.get("AcceptedDomains.ini"), "");
  EXPECT_EQ(store.get("WelcomeBody.ini"), Utf8ToGbk("欢迎使用\r\n第二行"));  // as it stands

  // A new object reads each file back unchanged.
  auto r = Loaded();
  EXPECT_EQ(r->get_RelayedDomains(), "a.example\r\nb.example\r\n");
  EXPECT_EQ(r->get_SMTP_Access_BannedDomains(), " spam.example \r\n");
  EXPECT_EQ(r->get_WelcomeBody(), "欢迎使用\r\n第二行");

  // The accepted-domain list is read from its file, and only from there.
  store.put("AcceptedDomains.ini", "ok.example\r\n");
  EXPECT_EQ(Loaded()->get_SMTP_Access_AcceptedDomains(), "ok.example\r\n");
}

// When ServerAdmin.ini is missing, GetInfo empties the lists but leaves the in-memory
// administrators as they were. Once the file exists, it replaces them entirely, so bob is gone.
TEST_F(ServerTest, GetInfoReloadsListsButKeepsAdminsWithoutTheirFile) {
  MakeAccount("example.org", "bob");
  auto s = Loaded();
  s->put_RelayedDomains("stale.example");
  s->put_ServerAdmin("bob@example.org");
  s->GetInfo();  // no files: lists emptied, administrators kept
  EXPECT_EQ(s->get_RelayedDomains(), "");
  EXPECT_TRUE(s->IsServerAdmin("bob@example.org"));

  store.put("ServerAdmin.ini", "Zed@example.org\r\nann@example.org\r\nANN@example.org\r\n");
  s->GetInfo();
  EXPECT_FALSE(s->IsServerAdmin("bob@example.org"));
  // Loaded entries need no account directory: ann and Zed have none.
  EXPECT_TRUE(s->IsServerAdmin("ann@EXAMPLE.org"));
  // The loaded list is sorted without regard to case, which is why Zed follows ann. The two
  // spellings of ann become one entry, and admin@localhost is added for the default domain.
  EXPECT_EQ(s->get_ServerAdmin(), "admin@localhost\r\nann@example.org\r\nZed@example.org\r\n");
  EXPECT_EQ(store.get("ServerAdmin.ini"),
            "Zed@example.org\r\nann@example.org\r\nANN@example.org\r\n");  // read only
}

// ---- ServerAdmin and ArchiveTo --------------------------------------------------

TEST_F(ServerTest, ServerAdminWriteChecksAccountsAndSorts) {
  MakeAccount("example.org", "bob");
  MakeAccount("example.org", "ann");
  MakeAccount("other.example", "carl");
  store.put("Quorvex.ini", "DefaultDomain=example.org\r\n");
  auto s = Loaded();
  s->put_ServerAdmin(
      "  bob@example.org\r\n\r\n   \r\ncarl@other.example\r\nAnn@Example.org\r\nbob@example.org");
  // Lines kept as given (not trimmed), sorted without regard to case, one
  // of each, and the default domain's administrator added.
  EXPECT_EQ(s->get_ServerAdmin(),
            "  bob@example.org\r\nadmin@example.org\r\nAnn@Example.org\r\nbob@example.org\r\n"
            "carl@other.example\r\n");
  s->SetInfo();
  EXPECT_EQ(store.get("ServerAdmin.ini"),
            "  bob@example.org\r\nadmin@example.org\r\nAnn@Example.org\r\nbob@example.org\r\n"
            "carl@other.example\r\n");
  // IsServerAdmin ignores case, and the added administrator belongs to the default domain only.
  EXPECT_TRUE(s->IsServerAdmin("ADMIN@example.org"));
  EXPECT_FALSE(s->IsServerAdmin("admin@other.example"));
}

// A bad list raises an error naming one entry, and the property keeps its previous value, so
// nothing is partly applied. Entries are trimmed before the check. An entry without '@' is named
// with an empty domain, e.g. "bob" becomes "bob@".
TEST_F(ServerTest, AccountListErrors) {
  MakeAccount("example.org", "bob");
  // "x@.." must still fail even though Users/x exists, so the domain is not joined unguarded into
  // the path.
  fs::create_directories(store.path("Users/x"));  // what "x@.." would reach unguarded
  fs::create_directories(store.path("Domains/example.org/Users/a..b"));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"nobody@example.org", "用户 [nobody@example.org] 不存在!"},
      {"  nobody@example.org  ", "用户 [nobody@example.org] 不存在!"},
      {"bob", "用户 [bob@] 不存在!"},
      {"@example.org", "用户 [@example.org] 不存在!"},
      {"bob@", "用户 [bob@] 不存在!"},
      {"x@..", "用户 [x@..] 不存在!"},
      {"bob@example.org\r\nbob@Nowhere.example", "用户 [bob@Nowhere.example] 不存在!"},
      // Scanned from the last line: the last bad line is the one named.
      {"first@bad.example\r\nbob@example.org\r\nsecond@bad.example\r\n",
       "用户 [second@bad.example] 不存在!"},
      {"用户@example.org", "用户 [用户@example.org] 不存在!"},
  };
  // Both properties share the same check and the same messages.
  for (const char* property : {"ServerAdmin", "ArchiveTo"}) {
    for (const Case& c : cases) {
      TRef<TAutoObject> s = CreateObject("Quorvex.Server");
      Call(*s, "GetInfo");
      // Seeding one valid entry makes `before` non-empty, so a rejected put that cleared the list
      // would be caught.
      PutProp(*s, property, "bob@example.org");
      const std::string before = GetProp(*s, property).AsString();
      EXPECT_EQ(ErrorText([&] { PutProp(*s, property, c.text); }), c.error)
          << property << ": " << c.text;
      EXPECT_EQ(GetProp(*s, property).AsString(), before) << property << ": list changed";
    }
  }
}

// ArchiveTo keeps order, duplicates and leading spaces, and drops only blank lines. It is not
// sorted and gets no added administrator, unlike ServerAdmin.
TEST_F(ServerTest, ArchiveToKeepsOrderAndAddsNothing) {
  MakeAccount("example.org", "bob");
  MakeAccount("example.org", "ann");
  auto s = Loaded();
  s->put_ArchiveTo("bob@example.org\r\n\r\n ann@example.org\r\nbob@example.org\r\n");
  EXPECT_EQ(s->get_ArchiveTo(), "bob@example.org\r\n ann@example.org\r\nbob@example.org\r\n");
  s->SetInfo();
  EXPECT_EQ(store.get("ArchiveTo.ini"),
            "bob@example.org\r\n ann@example.org\r\nbob@example.org\r\n");
  EXPECT_EQ(Loaded()->get_ArchiveTo(),
            "bob@example.org\r\n ann@example.org\r\nbob@example.org\r\n");
  // Whitespace alone yields an empty list rather than an error.
  s->put_ArchiveTo("  \r\n");
  EXPECT_EQ(s->get_ArchiveTo(), "");
}

// ---- Access questions ---------------------------------------------------------------

TEST_F(ServerTest, AccessQuestions) {
  store.put("BannedIPAddresses.ini", "10.*\r\n\r\n172.16.0.1\r\n");
  store.put("SmtpTrustIPAddresses.ini", "192.168.*\r\n127.0.0.1\r\n");
  store.put("BannedDomains.ini", "*spam.example\r\nexact.example\r\n*.sub.example\r\n");
  store.put("BannedMailBoxes.ini", "Bad@X.example\r\n*@junk.example\r\nsales*@*\r\n");
  auto s = Loaded();
  using Q = bool (TServer::*)(const std::string&) const;
  struct Case {
    const char* name;
    Q question;
    const char* value;
    bool want;
  } cases[] = {
      {"banned ip prefix", &TServer::IsSMTPBannedIPAddress, "10.1.2.3", true},
      {"banned ip trimmed", &TServer::IsSMTPBannedIPAddress, " 10.1.2.3 ", true},
      {"banned ip exact", &TServer::IsSMTPBannedIPAddress, "172.16.0.1", true},
      {"banned ip exact no prefix", &TServer::IsSMTPBannedIPAddress, "172.16.0.12", false},
      {"banned ip other", &TServer::IsSMTPBannedIPAddress, "11.0.0.1", false},
      {"banned ip empty never", &TServer::IsSMTPBannedIPAddress, "", false},
      {"banned ip blank never", &TServer::IsSMTPBannedIPAddress, "   ", false},
      {"trusted prefix", &TServer::IsTrustIPAddress, "192.168.3.4", true},
      {"trusted not prefix", &TServer::IsTrustIPAddress, "192.169.3.4", false},
      {"trusted exact", &TServer::IsTrustIPAddress, "127.0.0.1", true},
      {"domain suffix", &TServer::IsSMTPBannedDomain, "myspam.example", true},
      {"domain suffix case", &TServer::IsSMTPBannedDomain, "MySpam.Example", true},
      {"domain exact", &TServer::IsSMTPBannedDomain, "exact.example", true},
      {"domain exact no sub", &TServer::IsSMTPBannedDomain, "mail.exact.example", false},
      {"domain dotted suffix", &TServer::IsSMTPBannedDomain, "a.sub.example", true},
      {"domain dotted bare", &TServer::IsSMTPBannedDomain, "sub.example", false},
      {"mailbox exact any case", &TServer::IsSMTPBannedMailbox, "bad@x.EXAMPLE", true},
      {"mailbox whole domain", &TServer::IsSMTPBannedMailbox, "anyone@junk.example", true},
      {"mailbox local prefix", &TServer::IsSMTPBannedMailbox, "sales2@anywhere.example", true},
      {"mailbox other", &TServer::IsSMTPBannedMailbox, "bob@x.example", false},
      {"mailbox empty", &TServer::IsSMTPBannedMailbox, "", false},
      {"accepted always", &TServer::IsSMTPAcceptedDomain, "anything.example", true},
      {"accepted even empty", &TServer::IsSMTPAcceptedDomain, "", true},
  };
  for (const Case& c : cases) EXPECT_EQ((s.get()->*c.question)(c.value), c.want) << c.name;

  // A lone "*" matches any non-empty address and still never matches an empty one.
  s->put_SMTP_Access_BannedIPAddresses("*");
  EXPECT_TRUE(s->IsSMTPBannedIPAddress("1.2.3.4"));
  EXPECT_FALSE(s->IsSMTPBannedIPAddress(""));
  // Without a star, a domain entry matches only exactly.
  s->put_SMTP_Access_BannedDomains("spam.example");
  EXPECT_FALSE(s->IsSMTPBannedDomain("mail.spam.example"));
  EXPECT_EQ(s->GetTrueDomainName("example.org"), "");

  // Late bound: the same answers, booleans as -1 / 0.
  TRef<TAutoObject> late = CreateObject("Quorvex.Server");
  Call(*late, "GetInfo");
  // Member names are found without regard to case. A boolean comes back as a Bool variant with
  // true as -1, following the automation convention.
  TVariant yes = Call(*late, "isSMTPbannedDomain", "myspam.example");
  EXPECT_EQ(yes.Type(), VarType::Bool);
  EXPECT_EQ(yes.AsInt(), -1);
  // `late` loaded the same files, so it is unaffected by the puts on `s`, which were never saved.
  EXPECT_EQ(Call(*late, "IsTrustIPAddress", "10.0.0.1").AsInt(), 0);
}

// ---- Existence questions -------------------------------------------------------------

TEST_F(ServerTest, ExistenceQuestions) {
  // These questions look at directories directly and need no GetInfo. A user is a directory under
  // Users, a maillist a directory under Maillists, and an alias must be a regular file under
  // Aliases.
  MakeAccount("example.org", "bob");
  fs::create_directories(store.path("Domains/example.org/Maillists/team"));
  store.put("Domains/example.org/Aliases/sales", "bob\r\n");
  fs::create_directories(store.path("Domains/example.org/Aliases/folder"));
  TRef<TAutoObject> s = CreateObject("Quorvex.Server");
  struct Case {
    const char* member;
    const char* name;
    bool want;
  } cases[] = {
      {"UserExists", "bob@example.org", true},
      {"UserExists", "BOB@Example.ORG", true},  // names without regard to case
      {"UserExists", "ann@example.org", false},
      {"UserExists", "bob@other.example", false},
      {"AliasExists", "sales@example.org", true},
      {"AliasExists", "folder@example.org", false},  // a directory is no alias
      {"AliasExists", "bob@example.org", false},
      {"MaillistExists", "team@example.org", true},
      {"MaillistExists", "sales@example.org", false},
      {"DomainExists", "example.org", true},
      {"DomainExists", "EXAMPLE.org", true},
      {"DomainExists", "other.example", false},
      {"DomainExists", "", true},  // the Domains folder exists
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(*s, c.member, c.name).AsBool(), c.want) << c.member << "(" << c.name << ")";
}

// An empty domain name asks whether the Domains folder itself exists, and no GetInfo is needed for
// that.
TEST_F(ServerTest, DomainExistsWithEmptyNameAsksForDomainsFolder) {
  TServer s;
  EXPECT_FALSE(s.DomainExists(""));
  fs::create_directories(store.path("Domains"));
  EXPECT_TRUE(s.DomainExists(""));
}

// Names that would reach an existing directory if joined unguarded answer
// false, and no question creates anything.
TEST_F(ServerTest, ExistenceQuestionsGuardNames) {
  // These accounts make the well-formed names reachable, so a false answer for a guarded name
  // comes from the guard and not from a missing fixture.
  MakeAccount("y", "x");
  MakeAccount("x", "a..b");
  fs::create_directories(store.path("Users/x"));          // Domains/../Users/x
  fs::create_directories(store.path("Domains/y/x"));      // Domains/y/Users/../x
  fs::create_directories(store.path("Domains/Users/x"));  // Domains/./Users/x
  fs::create_directories(store.path("Domains/y/Maillists"));
  fs::create_directories(store.path("Domains/y/Aliases"));
  // Snapshot taken before any question is asked, so the final comparison shows the questions
  // created nothing.
  const std::vector<std::string> before = Tree(store.root());
  // The names cover dot segments, path separators, whitespace and control characters, a second
  // '@', and a missing user or domain part.
  const char* names[] = {"a..b@x", "../x@y", "x@..",  "x@.",  ".@y",    "..@y",
                         "",       "bob",    "x@",    "@y",   "x/..@y", "x@y/..",
                         "x\\y@y", "x\t@y",  "x@y\n", "x@y@y"};
  TServer s;
  for (const char* name : names) {
    EXPECT_FALSE(s.UserExists(name)) << name;
    EXPECT_FALSE(s.AliasExists(name)) << name;
    EXPECT_FALSE(s.MaillistExists(name)) << name;
  }
  for (const char* dn : {".", "..", "../Domains", "y/x", "y/../y", "y\n"})
    EXPECT_FALSE(s.DomainExists(dn)) << dn;
  // A positive control: the guard still lets the plain name through.
  EXPECT_TRUE(s.UserExists("x@y"));  // the fixture itself is reachable
  EXPECT_TRUE(s.DomainExists("y"));
  EXPECT_EQ(Tree(store.root()), before);
}

// ---- CheckUserPassword -------------------------------------------------------------

TEST_F(ServerTest, CheckUserPasswordBindsAUserObject) {
  // Skipped rather than failed while no User class can be created by name.
  if (!IsClassRegistered("User")) GTEST_SKIP() << "the User class is not registered yet";
  MakeAccount("example.org", "bob");
  // The stored password is a digest, so the check must run the given text through the same digest.
  store.put("Domains/example.org/Users/bob/User.ini",
            "Password=" + PasswordDigest("密码") + "\r\n");
  TRef<TAutoObject> s = CreateObject("Quorvex.Server");
  Call(*s, "GetInfo");
  // A match gives -1 and a mismatch 0.
  EXPECT_EQ(Call(*s, "CheckUserPassword", "bob@example.org", "密码").AsInt(), -1);
  EXPECT_EQ(Call(*s, "CheckUserPassword", "bob@example.org", "wrong").AsInt(), 0);
  // A name without a domain and one with an empty user part each raise their own message. An
  // unknown account raises the same message the account lists use.
  EXPECT_EQ(ErrorText([&] { Call(*s, "CheckUserPassword", "bob", "x"); }), "用户名必须带有域名!");
  EXPECT_EQ(ErrorText([&] { Call(*s, "CheckUserPassword", "@example.org", "x"); }), "用户名为空?");
  EXPECT_EQ(ErrorText([&] { Call(*s, "CheckUserPassword", "ann@example.org", "x"); }),
            "用户 [ann@example.org] 不存在!");
}

// ---- Identity, host, log ------------------------------------------------------------

TEST_F(ServerTest, VersionAndCompileDateTime) {
  TRef<TAutoObject> s = CreateObject("Quorvex.Server");
  EXPECT_EQ(Call(*s, "Version").AsString(), "5.2.2 Build 515");
  // CompileDateTime is a Date variant equal to a fixed moment. The 1e-9 day tolerance is well
  // under a millisecond.
  TVariant built = Call(*s, "CompileDateTime");
  ASSERT_EQ(built.Type(), VarType::Date);
  TDateTime want = 0;
  // EncodeDateTime reports success and writes the value into `want`.
  ASSERT_TRUE(EncodeDateTime(2005, 5, 15, 13, 9, 27, 0, want));
  EXPECT_NEAR(built.AsDate(), want, 1e-9);
}

TEST_F(ServerTest, LocalIPsListsTheHostNamesIPv4Addresses) {
  TRef<TAutoObject> s = CreateObject("Quorvex.Server");
  TVariant v = Call(*s, "LocalIPs");
  ASSERT_EQ(v.Type(), VarType::String);
  const std::string text = v.AsString();
  // An empty text is allowed, since it depends on how the host's name resolves.
  if (text.empty()) GTEST_SKIP() << "the host's name does not resolve to an IPv4 address";
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> seen;
  std::size_t start = 0;
  // Splits on CR LF. `start` lands exactly on the end only when every address, including the last,
  // is followed by CR LF.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string ip = text.substr(start, end - start);
    unsigned char buf[4];
    // inet_pton returns 1 only for a valid dotted IPv4 address.
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), buf), 1) << ip;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ip), 0) << "twice: " << ip;
    seen.push_back(ip);
  }
  EXPECT_EQ(start, text.size());
}

TEST_F(ServerTest, LogEventWritesTheDailyLogWithoutTag) {
  TRef<TAutoObject> s = CreateObject("Quorvex.Server");
  // LogEvent writes to the same daily file the internal log reports as current.
  Call(*s, "LogEvent", "服务启动");
  TinternalLog log;
  const std::string text = GbkToUtf8(store::ReadFile(log.CurrentFile()));
  // "yyyy-mm-dd hh:nn:ss" + " " + the message, no tag.
  ASSERT_EQ(text.size(), 19 + std::string(" 服务启动\r\n").size()) << text;
  EXPECT_EQ(text.substr(19), " 服务启动\r\n");
  // The first 10 characters are the date part, which also names the file under log/.
  EXPECT_EQ(log.CurrentFile(), store.path("log/" + text.substr(0, 10) + ".log"));
}

// ---- Member table ------------------------------------------------------------------------

TEST_F(ServerTest, MemberTableIdsAndShape) {
  TServer s;
  const TInterfaceInfo& info = s.Interface();
  EXPECT_EQ(info.name(), "IServer");
  // Names are found without regard to case, as "setinfo" shows.
  EXPECT_EQ(info.GetIDsOfNames("GetInfo"), 4);
  EXPECT_EQ(info.GetIDsOfNames("setinfo"), 49);
  // 64 belongs to DeliverMail, and to nothing else.
  EXPECT_EQ(info.GetIDsOfNames("DeliverMail"), 64);
  // Filter holds the place reserved for it, after CompileDateTime.
  EXPECT_EQ(info.GetIDsOfNames("Filter"), info.GetIDsOfNames("CompileDateTime") + 1);
  // Filter is readable as a property.
  EXPECT_NE(info.Find(info.GetIDsOfNames("Filter"), TMemberKind::Get), nullptr);
  EXPECT_NE(info.Find(64, TMemberKind::Method), nullptr);
  // Id 64 answers only as a method, never as a getter or a setter.
  for (TMemberKind kind : {TMemberKind::Get, TMemberKind::Put}) EXPECT_EQ(info.Find(64, kind), nullptr);

  // Every setting is a read-write property; the methods are there once.
  for (const SettingRow& row : Settings()) {
    TDispId id = info.GetIDsOfNames(row.property);
    ASSERT_NE(id, kDispIdUnknown) << row.property;
    EXPECT_NE(info.Find(id, TMemberKind::Get), nullptr) << row.property;
    EXPECT_NE(info.Find(id, TMemberKind::Put), nullptr) << row.property;
  }
  for (const char* m : {"LocalIPs", "DomainExists", "UserExists", "AliasExists", "MaillistExists",
                        "CheckUserPassword", "Version", "CompileDateTime", "IsSMTPBannedIPAddress",
                        "IsSMTPBannedMailbox", "IsSMTPBannedDomain", "IsTrustIPAddress",
                        "IsSMTPAcceptedDomain", "GetTrueDomainName", "IsServerAdmin", "LogEvent"})
    EXPECT_NE(info.Find(info.GetIDsOfNames(m), TMemberKind::Method), nullptr) << m;

  // Calls by id reach the same members.
  TRef<TAutoObject> late = CreateObject("Quorvex.Server");
  // Invoking id 4 as a method runs GetInfo. The loaded defaults then appear, with UseVerifyCode's
  // True read as -1.
  InvokeDispId(*late, 4, TMemberKind::Method);
  EXPECT_EQ(GetProp(*late, "DefaultLanguage").AsString(), "en");
  EXPECT_EQ(GetProp(*late, "UseVerifyCode").AsInt(), -1);
}

}  // namespace
}  // namespace qv
