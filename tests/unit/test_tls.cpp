// Secure connections: the TLS transport and the server certificate (made,
// kept, reloaded), protocol versions and ciphers as openssl's client sees
// them, and TLS in the POP3 server (CAPA, STLS, POP3S) and the SMTP receiver
// (EHLO keywords, STARTTLS, submission, implicit TLS, AUTH PLAIN, SIZE) with
// real clients: openssl s_client, curl, swaks, Python's smtplib and poplib,
// fetchmail. Servers listen on 127.0.0.61.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/uNetwork.h"
#include "service/uSmtpExtensions.h"
#include "service/uTls.h"
#include "service/usPOP3Server.h"
#include "service/usSMTPServer.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "store/uStore.h"
#include "store/ucLog.h"
#include "support/TempStore.h"

using namespace qv;
using namespace qv::service;
namespace fs = std::filesystem;

namespace {

constexpr char kHost[] = "127.0.0.61";
// Directory of helper scripts next to the tests; QV_TEST_SOURCE_DIR must come from the build, and
// only smtp_peer.py is used from it here.
const std::string kPeers = std::string(QV_TEST_SOURCE_DIR) + "/peers";

// Result of Sh: exit stays -1 when popen fails or the shell did not end with a normal exit, so
// that case is kept apart from a command's own exit codes.
struct TRun {
  int exit = -1;
  std::string out;
};

// Runs a shell command line with a time limit; stdout and stderr together.
TRun Sh(const std::string& command) {
  TRun r;
  // The command is put inside single quotes for sh -c, so callers quote their arguments with
  // double quotes only. timeout 30 bounds each external client. 2>&1 puts error messages into out,
  // where the assertion messages print them.
  FILE* p = popen(("timeout 30 sh -c '" + command + "' 2>&1").c_str(), "r");
  // If popen fails, the result keeps exit -1 and empty output, and every content check on it
  // fails.
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the shell and returns its wait status. WIFEXITED/WEXITSTATUS turn that into
  // the exit code; a death by signal is reported as -1.
  const int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string HostName() {
  // The zeroed buffer, with one byte held back from gethostname, keeps a terminating zero even if
  // a long name is cut. The tests expect this name in the certificate subject and in the first
  // EHLO line.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Reads the internal log's current file and converts it from GBK to UTF-8, so the UTF-8 literals
// in these tests, Chinese messages included, can be searched in it.
std::string Log() { return GbkToUtf8(store::ReadFile(TinternalLog().CurrentFile())); }

// A raw client: exact lines out, reply lines in; can go TLS itself.
class TPeer {
 public:
  // Connects with a limit of 3000 and then sets 10000 as the stream timeout. On failure s_ stays
  // null; every member but ok() dereferences it, so tests check ok() before use.
  explicit TPeer(int port) : s_(net::Connect(kHost, port, 3000)) {
    if (s_) s_->SetTimeout(10000);
  }
  bool ok() const { return s_ != nullptr; }
  std::string Line() {
    std::string l;
    // A line may be at most 1 << 20 (1048576) bytes. A timeout or a closed connection comes back
    // as "<timeout>" or "<closed>", so equality checks fail with a readable value and Body() can
    // stop on the leading '<'.
    const net::IoStatus st = s_->ReadLine(l, 1 << 20);
    if (st == net::IoStatus::Ok) return l;
    return st == net::IoStatus::Timeout ? "<timeout>" : "<closed>";
  }
  // An SMTP reply, continuation lines joined with '\n'.
  std::string Reply() {
    // A line whose fourth character is '-' continues the reply. For "250-host", "250-SIZE
    // 2000000", ..., "250 HELP" the loop reads through "250 HELP" and joins all of them. POP3
    // answers go through here too: "+OK ..." has a space and "-ERR" an 'R' at index 3, so each
    // ends after one line, as does any line shorter than four characters.
    std::string all = Line(), last = all;
    while (last.size() >= 4 && last[3] == '-') {
      last = Line();
      all += "\n" + last;
    }
    return all;
  }
  std::string Cmd(const std::string& line) {
    // One line out, then a whole reply in. The DATA step sends "Subject: x\r\n\r\nover tls\r\n."
    // through here and relies on WriteLine ending the line to complete the final dot line.
    s_->WriteLine(line);
    return Reply();
  }
  // A POP3 multi-line answer after its status line, up to the dot.
  std::vector<std::string> Body() {
    std::vector<std::string> out;
    // Collects lines up to the lone "." or a '<' sentinel from Line(). Dot-stuffed lines come back
    // as received, and an empty line is kept, because l[0] of an empty string is '\0'.
    for (std::string l = Line(); l != "." && l[0] != '<'; l = Line()) out.push_back(l);
    return out;
  }
  // Writes raw bytes with no line end added, so several commands can leave in one write; this is
  // how pipelining behind STLS and STARTTLS is tested.
  void Send(const std::string& bytes) { s_->Write(bytes); }
  // Turns the already connected socket into a TLS client in place, with default options and a
  // limit of 5000; on failure error holds the reason.
  bool Tls(std::string& error) { return tls::StartClient(*s_, {}, 5000, error); }
  // Gives access to the underlying stream so the loopback policy can be tested on a real
  // connection.
  net::TSocketStream& Stream() { return *s_; }

 private:
  std::unique_ptr<net::TSocketStream> s_;
};

// Each test runs against its own temporary store, which is where certificates, settings and
// accounts are written.
class TlsTest : public test::StoreTest {
 protected:
  // The server TLS context is cached for the whole process. Resetting it before and after each
  // test makes every test load or create its certificate from its own store, and leaves nothing
  // cached for the next test.
  void SetUp() override { tls::ResetServerContextForTesting(); }
  void TearDown() override { tls::ResetServerContextForTesting(); }

  // A CA and a server certificate it signed, written into the store.
  void MakeCa() {
    // The CA is self-signed. Its chain goes to ca.pem, so fetchmail can be told to trust it;
    // MakeCa must run before Leaf, which signs with caPair.
    tls::TCertRequest ca;
    ca.commonName = "Quorvex Test CA";
    ca.ca = true;
    caPair = tls::MakeCertificate(ca);
    store.put("ca.pem", caPair.chain);
  }
  tls::TPemPair Leaf(const std::vector<std::string>& names) {
    // names must not be empty, since front() needs an element. The first name becomes the common
    // name, every name goes into the request's name list, and caPair signs the result.
    tls::TCertRequest r;
    r.commonName = names.front();
    r.names = names;
    return tls::MakeCertificate(r, &caPair);
  }

  // Holds the CA's chain and key once MakeCa has run; Leaf passes its address as the signer.
  tls::TPemPair caPair;
};

// ---- Certificates ----------------------------------------------------------------------

TEST_F(TlsTest, SelfSignedCertificateIsMadeOnceKeptPrivateAndLogged) {
  // No certificate is configured here, so the first ServerContext call must create a self-signed
  // certificate and key under Tls/ in the store.
  auto ctx = tls::ServerContext();
  ASSERT_TRUE(ctx);
  const std::string crt = store.path("Tls/selfsigned.crt"), key = store.path("Tls/selfsigned.key");
  for (const std::string& f : {crt, key}) {
    struct stat sb {};
    ASSERT_EQ(stat(f.c_str(), &sb), 0) << f;
    // Both the certificate and the key must be readable by the owner only: permission bits exactly
    // 0600.
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(ctx->Subject(), "/CN=" + HostName());
  // The fingerprint as openssl computes it, and in the log.
  TRun r = Sh("openssl x509 -in " + crt + " -noout -fingerprint -sha256 -ext subjectAltName");
  // openssl prints the SHA-256 fingerprint as "Fingerprint=" followed by colon-separated hex.
  // Fingerprint() must produce that same text for the substring to match, and the same text is
  // expected in the log.
  EXPECT_TRUE(Has(r.out, "Fingerprint=" + ctx->Fingerprint())) << r.out;
  EXPECT_TRUE(Has(r.out, "DNS:" + HostName())) << r.out;
  EXPECT_TRUE(Has(Log(), ctx->Fingerprint()));

  // Kept in the store: a new start uses the same certificate.
  const std::string first = ctx->Fingerprint();
  // Dropping the cached context sends the next ServerContext call back to the store. An equal
  // fingerprint shows the files are loaded again rather than a new pair being made.
  tls::ResetServerContextForTesting();
  ctx = tls::ServerContext();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Fingerprint(), first);
}

TEST_F(TlsTest, ConfiguredCertificateReloadsOnSignalAndOnChange) {
  MakeCa();
  // With oneFile the key is appended after the chain in server.pem and no key file is written;
  // otherwise chain and key go to two files. A server.key left from an earlier two-file put stays
  // on disk.
  auto put = [&](const tls::TPemPair& p, bool oneFile) {
    store.put("certs/server.pem", oneFile ? p.chain + p.key : p.chain);
    if (!oneFile) store.put("certs/server.key", p.key);
  };
  // Three leaves from the same CA, so only their fingerprints tell them apart.
  const tls::TPemPair a = Leaf({"a.test"}), b = Leaf({"b.test"}), c = Leaf({"c.test"});
  put(a, false);
  store.put("Quorvex.ini", "TlsCertificateFile=certs/server.pem\r\nTlsKeyFile=certs/server.key\r\n");
  auto ctx = tls::ServerContext();
  ASSERT_TRUE(ctx);
  // PemFingerprint computes the expected value straight from PEM text, so each check compares the
  // live context with the files written just before.
  EXPECT_EQ(ctx->Fingerprint(), tls::PemFingerprint(a.chain));
  // A configured certificate means no self-signed pair is made.
  EXPECT_FALSE(store.exists("Tls/selfsigned.crt"));

  // SIGHUP's reload: the new files at once.
  put(b, false);
  // True means the new files were loaded and the cached context now serves certificate b.
  EXPECT_TRUE(tls::ReloadServerContext());
  EXPECT_EQ(tls::ServerContext()->Fingerprint(), tls::PemFingerprint(b.chain));
  // A broken chain does not replace the certificate in use.
  store.put("certs/server.pem", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
  // A chain that does not parse makes the reload report false; the next line shows that b stays in
  // use, and the log gets the expected message.
  EXPECT_FALSE(tls::ReloadServerContext());
  EXPECT_EQ(tls::ServerContext()->Fingerprint(), tls::PemFingerprint(b.chain));
  EXPECT_TRUE(Has(Log(), "无法加载证书"));

  // A change of the files is noticed by itself within a few seconds; here
  // the key follows the chain in one file.
  store.put("Quorvex.ini", "TlsCertificateFile=certs/server.pem\r\n");
  put(b, true);
  // This explicit reload takes in the changed setting, so the wait below only has to notice that
  // the file's content changed from b to c.
  ASSERT_TRUE(tls::ReloadServerContext());
  put(c, true);
  // The wait must be longer than the interval at which the files are watched. The check passes
  // only if the automatic reload happened within it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  EXPECT_EQ(tls::ServerContext()->Fingerprint(), tls::PemFingerprint(c.chain));
  EXPECT_TRUE(Has(Log(), "证书文件已更改, 重新加载"));

  // A key that does not belong to the chain is refused.
  store.put("certs/server.pem", a.chain + b.key);
  // Chain a with key b do not match, so the reload reports false.
  EXPECT_FALSE(tls::ReloadServerContext());
}

// What a client can negotiate: TLS 1.2 and 1.3 only, forward-secret AEAD
// suites only.
TEST_F(TlsTest, ProtocolVersionsAndCiphersAsOpensslSeesThem) {
  // The context is made once. The handler captures it by value, so every connection uses this same
  // certificate.
  auto ctx = tls::ServerContext();
  ASSERT_TRUE(ctx);
  // Port 0 lets the system choose a free port, which BoundPort reads back for the client command
  // line.
  net::TTcpServer echo("echo");
  ASSERT_TRUE(echo.Start(kHost, 0, [ctx](net::TSocketStream& s) {
    std::string error, line;
    // If the handshake fails, the handler returns without writing. The client then never sees an
    // "echo" line, and that is how refused cases are detected.
    if (!tls::StartServer(s, *ctx, 5000, error)) return;
    s.SetTimeout(5000);
    // Describe gives the protocol and, where negotiated, the cipher, for example "TLSv1.2
    // ECDHE-RSA-CHACHA20-POLY1305"; the expected strings below are prefixes of this text.
    if (s.ReadLine(line) == net::IoStatus::Ok) s.WriteLine("echo " + line + " over " + tls::Describe(s));
  }));
  const std::string connect = "openssl s_client -connect " + std::string(kHost) + ":" + std::to_string(echo.BoundPort());
  // options are added to the s_client command; ok says whether the echo must appear; protocol is
  // the expected Describe prefix. For refused cases protocol is "", so the check asks that "echo
  // hello over " is absent.
  struct Case {
    const char* options;
    bool ok;
    const char* protocol;
  } cases[] = {
      {"-tls1_3", true, "TLSv1.3"},
      {"-tls1_2", true, "TLSv1.2"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true, "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"},
      {"-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384", true, "TLSv1.2 DHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", true, "TLSv1.3 TLS_AES_128_GCM_SHA256"},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", false, ""},
      {"-tls1_2 -cipher AES128-GCM-SHA256", false, ""},        // no forward secrecy
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false, ""},  // CBC
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA", false, ""},
  };
  for (const Case& c : cases) {
    // printf sends "hello" and then end of input; -ign_eof keeps s_client reading after that, so
    // the echo can still arrive. DEFAULT@SECLEVEL=0 lets the local openssl offer TLS 1.0 and 1.1
    // at all, so a failure comes from the server, not the client.
    TRun r = Sh("printf \"hello\\n\" | " + connect + " " + c.options + " -ign_eof");
    // Comparing the bool covers both directions: an accepted case must echo with the right
    // protocol, and a refused case must not echo at all.
    EXPECT_EQ(Has(r.out, "echo hello over " + std::string(c.protocol)), c.ok) << c.options << "\n" << r.out;
  }
  // Stops the echo listener before the fixture resets the TLS context.
  echo.Stop();
}

// ---- POP3 ------------------------------------------------------------------------------

class Pop3TlsTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    Ini("");
    store.put("Domains/pop.test/Domain.ini", "");
    // alice's password is stored only as the digest of "pw one". The message files 0001.eml and
    // 0002.eml later show up by these names as UIDL identifiers.
    store.put("Domains/pop.test/Users/alice/User.ini", "Password=" + PasswordDigest("pw one") + "\r\n");
    store.put("Domains/pop.test/Users/alice/Mail/Inbox/0001.eml", "Subject: one\r\n\r\nfirst body\r\n");
    store.put("Domains/pop.test/Users/alice/Mail/Inbox/0002.eml", "Subject: two\r\n\r\nsecond body\r\n");
  }
  void TearDown() override {
    // The server is destroyed first, then the shared TLS context is reset: the reverse of SetUp.
    server.reset();
    TlsTest::TearDown();
  }
  // Rewrites the whole settings file each time, keeping DefaultDomain=pop.test in front; tests
  // call it before Start.
  void Ini(const std::string& extra) { store.put("Quorvex.ini", "DefaultDomain=pop.test\r\n" + extra); }
  void Start() {
    TPop3Server::TOverrides o;
    o.bindAddress = kHost;
    // Port 0 for the plain and the implicit-TLS listener: the system picks free ports, read back
    // after activation.
    o.port = 0;
    o.tlsPort = 0;
    server = std::make_unique<TPop3Server>(o);
    server->SetActive(true);
    // An ASSERT inside a void helper returns only from Start, not from the test. A failure here is
    // followed by failures in the test body.
    ASSERT_TRUE(server->Active());
    port = server->BoundPort();
    tlsPort = server->TlsBoundPort();
    // A TLS port of 0 would mean the POP3S listener did not come up.
    ASSERT_NE(tlsPort, 0);
  }
  // Builds the host:port form the command-line clients take.
  std::string Addr(int p) const { return std::string(kHost) + ":" + std::to_string(p); }

  std::unique_ptr<TPop3Server> server;
  int port = 0, tlsPort = 0;
};

TEST_F(Pop3TlsTest, CapaStlsAndThePlainTextLoginRule) {
  // 0 forbids plain-text login without TLS even for a loopback client, so the server must refuse
  // USER and PASS until STLS.
  Ini("PlainTextLogin=0\r\n");
  Start();
  TPeer p(port);
  ASSERT_TRUE(p.ok());
  // rfind(prefix, 0) == 0 is a starts-with test; only the start of the greeting is fixed.
  EXPECT_EQ(p.Line().rfind("+OK Quorvex5 POP3 server ready.", 0), 0u);
  // Before TLS, with plain-text login off: no USER in CAPA, USER/PASS refused.
  EXPECT_EQ(p.Cmd("CAPA"), "+OK Capability list follows");
  EXPECT_EQ(p.Body(), (std::vector<std::string>{"TOP", "UIDL", "STLS", "IMPLEMENTATION Quorvex"}));
  EXPECT_EQ(p.Cmd("USER alice@pop.test"), "-ERR Plain-text login needs TLS; use STLS first");
  EXPECT_EQ(p.Cmd("PASS pw one"), "-ERR Plain-text login needs TLS; use STLS first");
  // STAT answers "Please login first", which shows the refused USER/PASS left the session logged
  // out.
  EXPECT_EQ(p.Cmd("STAT"), "-ERR Please login first");
  // STLS, then USER/PASS over TLS; CAPA no longer offers STLS. A USER sent
  // in the clear behind STLS is dropped, not taken as said over TLS.
  p.Send("STLS\r\nUSER alice@pop.test\r\n");
  EXPECT_EQ(p.Line(), "+OK Begin TLS negotiation");
  std::string error;
  ASSERT_TRUE(p.Tls(error)) << error;
  // Login fails because the USER sent in the clear was discarded, so PASS has no user name to pair
  // with.
  EXPECT_EQ(p.Cmd("PASS pw one"), "-ERR Login failed");
  EXPECT_EQ(p.Cmd("CAPA"), "+OK Capability list follows");
  // Over TLS, USER appears and STLS is gone from the list.
  EXPECT_EQ(p.Body(), (std::vector<std::string>{"TOP", "UIDL", "USER", "IMPLEMENTATION Quorvex"}));
  EXPECT_EQ(p.Cmd("STLS"), "-ERR Command not permitted when TLS active");
  EXPECT_EQ(p.Cmd("USER alice@pop.test"), "+OK Password required");
  EXPECT_EQ(p.Cmd("PASS pw one"), "+OK Login OK");
  // Two messages, the two Inbox files; the size after the count is not fixed here.
  EXPECT_EQ(p.Cmd("STAT").rfind("+OK 2 ", 0), 0u);
  // No DELE was sent, so nothing is deleted at QUIT.
  EXPECT_EQ(p.Cmd("QUIT"), "+OK 0 Message(s) Deleted. Bye.");
  // The log records the established session with its protocol; TLS 1.3 is what this client and
  // server negotiate here.
  EXPECT_TRUE(Has(Log(), "TLS 已建立: TLSv1.3"));
}

TEST_F(Pop3TlsTest, LoopbackClientsMayLogInInTheClearByDefault) {
  Start();  // PlainTextLogin not set: 1, loopback clients
  TPeer p(port);
  p.Line();
  EXPECT_EQ(p.Cmd("CAPA"), "+OK Capability list follows");
  EXPECT_EQ(p.Body(), (std::vector<std::string>{"TOP", "UIDL", "USER", "STLS", "IMPLEMENTATION Quorvex"}));
  EXPECT_EQ(p.Cmd("USER alice@pop.test"), "+OK Password required");
  EXPECT_EQ(p.Cmd("PASS pw one"), "+OK Login OK");
  // No STLS once logged in (RFC 2595).
  EXPECT_EQ(p.Cmd("STLS"), "-ERR Wrong State");
  EXPECT_TRUE(tls::PlainTextLoginAllowed(p.Stream(), 1));
}

TEST_F(Pop3TlsTest, RealClientsOverStlsAndPop3s) {
  Ini("PlainTextLogin=0\r\n");
  Start();
  // curl: STLS required on the plain port, and implicit TLS.
  TRun r = Sh("curl -s -S --max-time 20 -k --ssl-reqd -u \"alice@pop.test:pw one\" pop3://" + Addr(port) + "/1");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "first body")) << r.out;
  // -X UIDL lists identifiers over implicit TLS; "1 0001.eml" shows that the file name serves as
  // the UID.
  r = Sh("curl -s -S --max-time 20 -k -u \"alice@pop.test:pw one\" pop3s://" + Addr(tlsPort) + "/ -X UIDL");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "1 0001.eml")) << r.out;
  // openssl's client with STLS.
  r = Sh("printf \"USER alice@pop.test\\r\\nPASS pw one\\r\\nLIST\\r\\nQUIT\\r\\n\" | openssl s_client -connect " +
         Addr(port) + " -starttls pop3 -crlf -ign_eof -quiet");
  EXPECT_TRUE(Has(r.out, "+OK Login OK")) << r.out;
  // "+OK 2 Messages" is the LIST status line for the two Inbox messages.
  EXPECT_TRUE(Has(r.out, "+OK 2 Messages")) << r.out;
  // poplib: stls(), then the login.
  const std::string script =
      "import poplib,ssl\n"
      "c=poplib.POP3(\"" + std::string(kHost) + "\"," + std::to_string(port) + ",timeout=20)\n"
      "print(c.capa())\n"
      "print(c.stls(context=ssl._create_unverified_context()).decode())\n"
      "c.user(\"alice@pop.test\"); print(c.pass_(\"pw one\").decode())\n"
      "print(c.stat()); c.quit()\n";
  std::ofstream(store.path("pop3_stls_peer.py")) << script;
  r = Sh("/usr/bin/python3 " + store.path("pop3_stls_peer.py"));
  EXPECT_EQ(r.exit, 0) << r.out;
  // The Python repr of the CAPA dictionary shows STLS as a key with no arguments.
  EXPECT_TRUE(Has(r.out, "'STLS': []")) << r.out;
  EXPECT_TRUE(Has(r.out, "+OK Begin TLS negotiation")) << r.out;
  EXPECT_TRUE(Has(r.out, "+OK Login OK")) << r.out;
  // stat() prints a tuple that starts with the message count, 2.
  EXPECT_TRUE(Has(r.out, "(2, ")) << r.out;
}

// fetchmail with its defaults (STLS when offered, certificate checked): the
// server carries a certificate for mail.test from a CA fetchmail is told of.
TEST_F(Pop3TlsTest, FetchmailWithItsDefaultTls) {
  MakeCa();
  const tls::TPemPair leaf = Leaf({"mail.test"});
  // The server presents the leaf followed by the CA, so fetchmail can check the chain against
  // ca.pem.
  store.put("certs/mail.pem", leaf.chain + caPair.chain);
  store.put("certs/mail.key", leaf.key);
  // Plain-text login is off, so fetchmail can only log in after its own STLS.
  Ini("PlainTextLogin=0\r\nTlsCertificateFile=certs/mail.pem\r\nTlsKeyFile=certs/mail.key\r\n");
  Start();
  const std::string dir = store.path("fetchmail");
  fs::create_directories(dir);
  const std::string rc = dir + "/fetchmailrc", out = dir + "/delivered";
  {
    std::ofstream f(rc);
    // Polling mail.test via the loopback address makes fetchmail check the certificate for
    // mail.test without any name lookup. "no keep" deletes each message after fetching, and the
    // mda appends every message to the delivered file.
    f << "set no bouncemail\n"
      << "poll mail.test via " << kHost << " with proto POP3 port " << port << " timeout 20\n"
      << "  user \"alice@pop.test\" there with password \"pw one\" is root here\n"
      << "  no keep fetchall sslcertfile " << store.path("ca.pem") << " sslcommonname mail.test\n"
      << "  mda \"/bin/sh -c 'cat >> " << out << "'\"\n";
  }
  // fetchmail rejects a run-control file that others can read, so the file is made private to the
  // owner.
  chmod(rc.c_str(), 0600);
  // FETCHMAILHOME and HOME point into the store so no real user configuration is read. -N keeps
  // fetchmail in the foreground until it finishes; the id and pid files stay inside the test
  // directory.
  TRun r = Sh("FETCHMAILHOME=" + dir + " HOME=" + dir + " fetchmail -v -f " + rc + " -i " + dir + "/ids --pidfile " +
              dir + "/pid --nosyslog -N");
  EXPECT_EQ(r.exit, 0) << r.out;
  // The -v transcript shows STLS, proving TLS was taken up by default rather than asked for.
  EXPECT_TRUE(Has(r.out, "STLS")) << r.out;
  std::ifstream f(out, std::ios::binary);
  // Reads the whole delivered file; both message bodies must have passed through the mda.
  const std::string delivered((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Has(delivered, "first body")) << r.out;
  EXPECT_TRUE(Has(delivered, "second body")) << r.out;
}

// ---- SMTP ------------------------------------------------------------------------------

struct TCapture {
  // The delivery callback runs on server connection threads while the test reads the list, so
  // every access to got goes through m.
  std::mutex m;
  std::vector<TAcceptedMessage> got;
  // Returns a copy taken under the lock, so the test can look through it without holding the
  // mutex.
  std::vector<TAcceptedMessage> Got() {
    std::lock_guard<std::mutex> lock(m);
    return got;
  }
};

class SmtpTlsTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    Ini("");
    // local.test is enabled and allowed to send, and bob's password is stored only as the digest
    // of "secret".
    store.put("Domains/local.test/Domain.ini", "Enabled=True\r\nAllowSMTPSendMail=True\r\n");
    store.put("Domains/local.test/Users/bob/User.ini", "Password=" + PasswordDigest("secret") + "\r\n");
    // A short message file that curl uploads with -T in the client tests.
    store.put("message.eml", "Subject: over tls\r\n\r\nhello\r\n");
  }
  void TearDown() override {
    // The SMTP server stops before the base fixture resets the shared TLS context.
    smtp.reset();
    TlsTest::TearDown();
  }
  void Ini(const std::string& extra) {
    // extra comes first, ahead of the fixed keys. Port 0 asks for a free port on each of the three
    // listeners, and MessageMaxSize=2000000 is the value that appears as "SIZE 2000000" in EHLO
    // and that the SIZE checks run against.
    store.put("Quorvex.ini", extra + "SmtpServerBindAddress=" + std::string(kHost) +
                                 "\r\nSmtpServerPort=0\r\nSmtpsServerPort=0\r\nSubmissionServerPort=0\r\n"
                                 "DefaultDomain=local.test\r\nSmtpServerMaxRecipientsNum=0\r\n"
                                 "MessageMaxSize=2000000\r\n");
  }
  void Start() {
    TSmtpOptions o;
    auto cap = capture;
    // The callback holds its own shared pointer to the capture, records every accepted message
    // under the mutex and returns TDeliveryResult{true, 0, "OK"}; with it, the DATA steps in these
    // tests end in "250 2.0.0 Ok".
    o.deliver = [cap](TServer&, const TAcceptedMessage& m) {
      std::lock_guard<std::mutex> lock(cap->m);
      cap->got.push_back(m);
      return TDeliveryResult{true, 0, "OK"};
    };
    smtp = std::make_unique<TSmtpServer>(std::move(o));
    smtp->SetActive(true);
    ASSERT_TRUE(smtp->Active());
    // The plain, submission and implicit-TLS ports are all ephemeral. Only the latter two are
    // asserted, because a zero there means that listener is missing.
    port = smtp->BoundPort();
    submissionPort = smtp->SubmissionBoundPort();
    smtpsPort = smtp->SmtpsBoundPort();
    ASSERT_NE(submissionPort, 0);
    ASSERT_NE(smtpsPort, 0);
  }
  std::string Addr(int p) const { return std::string(kHost) + ":" + std::to_string(p); }
  // Runs the smtplib peer; one result line per step after connect.
  std::vector<std::string> Python(int p, const std::vector<std::string>& steps) {
    // The first line is a connect instruction: host, port and a further address, separated by
    // tabs. Each step then follows on its own tab-separated line, and the file is written in
    // binary so only '\n' ends lines.
    std::string script = std::string("connect\t") + kHost + "\t" + std::to_string(p) + "\t127.0.0.62\n";
    for (const auto& s : steps) script += s + "\n";
    std::ofstream(store.path("steps.txt"), std::ios::binary) << script;
    // The peer reads its steps from standard input; Sh merges its error output into the same text.
    TRun r = Sh("/usr/bin/python3 " + kPeers + "/smtp_peer.py < " + store.path("steps.txt"));
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // Splits the output into lines; each test indexes this vector by step number, plus one for the
    // connect line.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Shared with the delivery callback so both can reach it through their own pointers.
  std::shared_ptr<TCapture> capture = std::make_shared<TCapture>();
  std::unique_ptr<TSmtpServer> smtp;
  int port = 0, submissionPort = 0, smtpsPort = 0;
};

std::string Ehlo(bool startTls, bool auth) {
  // Builds the exact EHLO reply as Reply() joins it. The host name leads and SIZE reflects
  // MessageMaxSize. STARTTLS is listed only before TLS, and AUTH only where plain-text
  // authentication is allowed; with PlainTextLogin=0 that gives Ehlo(true, false) before TLS and
  // Ehlo(false, true) after.
  std::string s = "250-" + HostName() + "\n250-SIZE 2000000\n250-8BITMIME\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n";
  if (startTls) s += "250-STARTTLS\n";
  if (auth) s += "250-AUTH PLAIN LOGIN\n";
  return s + "250 HELP";
}

std::string B64(const std::string& in) {
  // The standard base64 alphabet; each group of three input bytes becomes four characters.
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Casting to unsigned char keeps bytes of 0x80 and above from sign extension. The three bytes
    // fill 24 bits, and four 6-bit groups are taken from the top.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += tbl[v >> k & 63];
  }
  // A tail of one byte gives two characters and "==", a tail of two gives three characters and
  // "=". Example: "Ma" is 0x4D6100, whose groups 19, 22 and 4 give "TWE=".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += std::string{tbl[v >> 18 & 63], tbl[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += std::string{tbl[v >> 18 & 63], tbl[v >> 12 & 63], tbl[v >> 6 & 63], '='};
  }
  return out;
}

// The commands a client pipelines behind STARTTLS in the clear are dropped,
// never run over the secure channel; the session starts over after TLS.
TEST_F(SmtpTlsTest, StartTlsDropsInjectedCommandsAndResetsTheSession) {
  // With plain-text login forbidden, AUTH before TLS must be refused even from loopback.
  Ini("PlainTextLogin=0\r\n");
  Start();
  TPeer p(port);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.Line(), "220 Quorvex ESMTP Server Ready.");
  // Before TLS the keywords include STARTTLS and leave out AUTH.
  EXPECT_EQ(p.Cmd("EHLO client.test"), Ehlo(true, false));
  // Plain-text AUTH is refused before TLS (the setting says never).
  EXPECT_EQ(p.Cmd("AUTH LOGIN"), "538 5.7.11 Encryption required for requested authentication mechanism");
  // An AUTH PLAIN message is authzid, NUL, authcid, NUL, password. The explicit length 22 (1 + 14
  // + 1 + 6) keeps the embedded NULs, where a C-string constructor would stop at the first.
  EXPECT_EQ(p.Cmd("AUTH PLAIN " + B64(std::string("\0bob@local.test\0secret", 22))),
            "538 5.7.11 Encryption required for requested authentication mechanism");
  // MAIL is accepted in the clear, so a sender exists before STARTTLS; the test later shows TLS
  // forgets it.
  EXPECT_EQ(p.Cmd("MAIL FROM:<ann@remote.test>"), "250 2.1.0 ann@remote.test Address Okay");
  // STARTTLS with an argument is a syntax error and does not start TLS.
  EXPECT_EQ(p.Cmd("STARTTLS now"), "501 5.5.4 Syntax Error in parameters or arguments");
  // STARTTLS with commands behind it in the same packet.
  p.Send("STARTTLS\r\nRSET\r\nMAIL FROM:<evil@remote.test>\r\nRCPT TO:<bob@local.test>\r\n");
  EXPECT_EQ(p.Reply(), "220 2.0.0 Ready to start TLS");
  std::string error;
  ASSERT_TRUE(p.Tls(error)) << error;
  // Nothing of before counts: not greeted, no sender, no enhanced codes.
  EXPECT_EQ(p.Cmd("RCPT TO:<bob@local.test>"), "503 ");
  EXPECT_EQ(p.Cmd("MAIL FROM:<ann@remote.test>"), "501 Polite people say HELO");
  // After TLS the keywords include AUTH and leave out STARTTLS.
  EXPECT_EQ(p.Cmd("EHLO client.test"), Ehlo(false, true));
  EXPECT_EQ(p.Cmd("STARTTLS"), "503 5.5.1 TLS already active");
  // 21 bytes: 1 + 14 + 1 + 5 for the wrong password "wrong".
  EXPECT_EQ(p.Cmd("AUTH PLAIN " + B64(std::string("\0bob@local.test\0wrong", 21))), "535 5.7.8 Authentication Failed");
  // 27 bytes: 5 + 1 + 14 + 1 + 6; the authzid "admin" differs from the authcid, so the login is
  // refused.
  EXPECT_EQ(p.Cmd("AUTH PLAIN " + B64(std::string("admin\0bob@local.test\0secret", 27))),
            "535 5.7.8 Authentication Failed");  // no acting for another identity
  // Without an initial response the server answers with an empty 334 challenge and takes the next
  // line as the response.
  EXPECT_EQ(p.Cmd("AUTH PLAIN"), "334 ");
  EXPECT_EQ(p.Cmd(B64(std::string("\0bob@local.test\0secret", 22))), "235 2.7.0 welcome bob@local.test");
  // One byte over MessageMaxSize is refused at MAIL time, before any data.
  EXPECT_EQ(p.Cmd("MAIL FROM:<bob@local.test> SIZE=2000001"),
            "552 5.3.4 Message size exceeds fixed maximum message size");
  EXPECT_EQ(p.Cmd("MAIL FROM:<bob@local.test> SIZE=x"), "501 5.5.4 Syntax error in parameter SIZE");
  // A SIZE equal to the limit passes, and BODY=8BITMIME is accepted as advertised in EHLO.
  EXPECT_EQ(p.Cmd("MAIL FROM:<bob@local.test> SIZE=2000000 BODY=8BITMIME"), "250 2.1.0 bob@local.test Address Okay");
  // After AUTH, mail for a remote domain is accepted; bob may relay.
  EXPECT_EQ(p.Cmd("RCPT TO:<carl@far.test>"), "250 2.1.5 carl@far.test Address Okay");
  EXPECT_EQ(p.Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  // Cmd's line end completes the "\r\n.\r\n" that ends the data.
  EXPECT_EQ(p.Cmd("Subject: x\r\n\r\nover tls\r\n."), "250 2.0.0 Ok");
  EXPECT_EQ(p.Cmd("QUIT"), "221 2.0.0 Signing Off");
  const auto got = capture->Got();
  ASSERT_EQ(got.size(), 1u);
  // Only the authenticated transaction reached delivery; the pipelined sender never did.
  EXPECT_EQ(got[0].mailFrom, "bob@local.test");
  EXPECT_TRUE(got[0].authenticated);
  const std::string log = Log();
  // Neither the dropped pipelined commands nor the password may appear in the log.
  EXPECT_FALSE(Has(log, "evil@remote.test"));
  EXPECT_FALSE(Has(log, "secret"));
}

TEST_F(SmtpTlsTest, RealClientsOverStartTlsSubmissionAndImplicitTls) {
  Ini("PlainTextLogin=0\r\n");
  Start();
  // swaks --tls on port 25: AUTH PLAIN after STARTTLS.
  TRun r = Sh("swaks --server " + Addr(port) + " --helo client.test --tls --auth PLAIN --auth-user bob@local.test "
              "--auth-password secret --from bob@local.test --to bob@local.test --timeout 20");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "<-  220 2.0.0 Ready to start TLS")) << r.out;
  EXPECT_TRUE(Has(r.out, "TLS started with cipher TLSv1.3")) << r.out;
  // swaks --tlsc on the implicit-TLS port: submission, relays for bob.
  r = Sh("swaks --server " + Addr(smtpsPort) + " --helo client.test --tlsc --auth LOGIN --auth-user bob@local.test "
         "--auth-password secret --from bob@local.test --to carl@far.test --timeout 20");
  EXPECT_EQ(r.exit, 0) << r.out;
  // Submission without AUTH: MAIL is refused.
  r = Sh("swaks --server " + Addr(submissionPort) + " --helo client.test --tls --from bob@local.test "
         "--to carl@far.test --timeout 20");
  EXPECT_NE(r.exit, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "530 5.7.0 Authentication required")) << r.out;
  // curl on submission with STARTTLS required.
  r = Sh("curl -s -S --max-time 20 -k --ssl-reqd smtp://" + Addr(submissionPort) +
         " -u bob@local.test:secret --mail-from bob@local.test --mail-rcpt dave@far.test -T " +
         store.path("message.eml"));
  EXPECT_EQ(r.exit, 0) << r.out;
  // curl smtps:// on the implicit port.
  r = Sh("curl -s -S --max-time 20 -k smtps://" + Addr(smtpsPort) +
         " -u bob@local.test:secret --mail-from bob@local.test --mail-rcpt erin@far.test -T " +
         store.path("message.eml"));
  EXPECT_EQ(r.exit, 0) << r.out;

  const auto got = capture->Got();
  // Four deliveries: the refused submission delivered nothing. The order follows the runs above:
  // bob, carl, dave, erin.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].recipients, std::vector<std::string>{"bob@local.test"});
  EXPECT_EQ(got[1].recipients, std::vector<std::string>{"carl@far.test"});
  EXPECT_EQ(got[2].recipients, std::vector<std::string>{"dave@far.test"});
  EXPECT_EQ(got[3].recipients, std::vector<std::string>{"erin@far.test"});
  // Every delivery above came from a session that authenticated.
  for (const auto& m : got) EXPECT_TRUE(m.authenticated);

  // openssl's client with STARTTLS: the EHLO over TLS offers AUTH, not STARTTLS.
  r = Sh("printf \"EHLO client.test\\r\\nQUIT\\r\\n\" | openssl s_client -connect " + Addr(port) +
         " -starttls smtp -crlf -ign_eof -quiet");
  EXPECT_TRUE(Has(r.out, "250-AUTH PLAIN LOGIN")) << r.out;
  EXPECT_TRUE(Has(r.out, "221 2.0.0 Signing Off")) << r.out;
}

TEST_F(SmtpTlsTest, SmtplibStartTlsAndAuthPlain) {
  Start();  // loopback clients may authenticate in the clear by default
  // AUTH PLAIN works before STARTTLS here, because the setting is left at its default and the
  // client is on loopback; after STARTTLS the client greets again and authenticates again.
  auto r = Python(port, {"ehlo\tclient.test", "plain\tbob@local.test\tsecret", "starttls", "ehlo\tclient.test",
                         "plain\tbob@local.test\tsecret", "mail\tbob@local.test", "rcpt\tcarl@far.test",
                         "data\t" + B64("Subject: s\r\n\r\nhi\r\n"), "quit"});
  // Ten lines: one for the connect line and one for each of the nine steps.
  ASSERT_EQ(r.size(), 10u) << ::testing::PrintToString(r);
  // The peer writes the multi-line EHLO text with each newline as the two characters backslash and
  // n, so keywords appear between those markers.
  EXPECT_TRUE(Has(r[1], "\\nSTARTTLS\\n")) << r[1];
  EXPECT_TRUE(Has(r[1], "\\nAUTH PLAIN LOGIN\\n")) << r[1];
  // Result lines are tab-separated: the reply code, then the text.
  EXPECT_EQ(r[2], "235\t2.7.0 welcome bob@local.test");
  EXPECT_EQ(r[3], "220\t2.0.0 Ready to start TLS");
  // The EHLO over TLS no longer lists STARTTLS.
  EXPECT_FALSE(Has(r[4], "STARTTLS")) << r[4];
  EXPECT_EQ(r[5], "235\t2.7.0 welcome bob@local.test");
  EXPECT_EQ(r[6], "250\t2.1.0 bob@local.test Address Okay");
  // Index 8 is the DATA step; the RCPT result at 7 is not checked.
  EXPECT_EQ(r[8], "250\t2.0.0 Ok");
  ASSERT_EQ(capture->Got().size(), 1u);
}

// Enhanced status codes by command and reply code; ESMTP parameters; the
// AUTH PLAIN message.
TEST(SmtpExtensions, EnhancedCodesParametersAndAuthPlain) {
  struct Code {
    const char* verb;
    const char* line;
    const char* want;
  } codes[] = {
      {"MAIL", "250 a@b Address Okay", "250 2.1.0 a@b Address Okay"},
      {"RCPT", "250 a@b Address Okay", "250 2.1.5 a@b Address Okay"},
      {"RCPT", "500 a@b Address Error", "500 5.1.0 a@b Address Error"},
      {"DATA", "250 Ok", "250 2.0.0 Ok"},
      {"DATA", "451 Requested action aborted: error in processing",
       "451 4.3.0 Requested action aborted: error in processing"},
      {"DATA", "354 Start mail input", "354 Start mail input"},
      {"AUTH", "334 VXNlcm5hbWU6", "334 VXNlcm5hbWU6"},
      {"AUTH", "535 Authentication Failed", "535 5.7.8 Authentication Failed"},
      {"RCPT", "503 ", "503 5.5.1 "},
      {"MAIL", "552 too big", "552 5.3.4 too big"},
      {"XYZ", "500 Syntax error", "500 5.5.2 Syntax error"},
      {"MAIL", "550 5.7.1 already coded", "550 5.7.1 already coded"},
      {"HELP", "214-Commands:", "214-2.0.0 Commands:"},
  };
  // The table shows the rules: 250 after MAIL gets 2.1.0, after RCPT 2.1.5, after DATA 2.0.0. 354
  // and 334 get none, a line that already carries a code is left alone, an unknown verb with 500
  // gets 5.5.2, and "214-" keeps its dash.
  for (const Code& c : codes) EXPECT_EQ(smtpext::WithEnhancedCode(c.verb, c.line), c.want) << c.line;

  struct Param {
    const char* arg;  // after "FROM:"
    long long size;   // -1: none
    // An empty body string means no BODY parameter was given.
    const char* body;
    bool error;
  } params[] = {
      {"<a@b>", -1, "", false},
      {"<a@b> SIZE=1234", 1234, "", false},
      {"<a@b> size=7 body=8bitmime", 7, "8BITMIME", false},
      {"a@b SIZE=5", 5, "", false},
      {"<a@b> SIZE=", -1, "", true},
      {"<a@b> SIZE=12x", -1, "", true},
      {"<a@b> SIZE=99999999999999999999", -1, "", true},
      {"<a@b> BODY=BINARYMIME", -1, "", true},
      {"<a@b> AUTH=<> RET=HDRS", -1, "", false},
  };
  for (const Param& c : params) {
    // The argument is the text after "FROM:", with or without angle brackets. The table shows
    // names in any case and BODY values returned in upper case. An empty, non-numeric or
    // overflowing SIZE is an error, as is an unknown BODY value; AUTH and RET pass without error.
    const auto p = smtpext::ParseMailParameters(c.arg);
    EXPECT_EQ(!p.error.empty(), c.error) << c.arg;
    // After an error, size and body are not checked.
    if (c.error) continue;
    EXPECT_EQ(p.size.value_or(-1), c.size) << c.arg;
    EXPECT_EQ(p.body, c.body) << c.arg;
  }

  // Output parameters, reused across the calls below; a later call may overwrite them.
  std::string user, password;
  // 7 bytes = 1 + 3 + 1 + 2. An empty authzid is accepted, leaving user "bob" and password "pw".
  EXPECT_TRUE(smtpext::SplitAuthPlain(std::string("\0bob\0pw", 7), user, password));
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(password, "pw");
  // An authzid equal to the authcid is accepted; the next call, with authzid "eve", is refused.
  EXPECT_TRUE(smtpext::SplitAuthPlain(std::string("bob\0bob\0pw", 10), user, password));
  EXPECT_FALSE(smtpext::SplitAuthPlain(std::string("eve\0bob\0pw", 10), user, password));
  // Refused cases: the password field is missing, the user name is empty, and a third NUL leaves
  // an extra field.
  EXPECT_FALSE(smtpext::SplitAuthPlain(std::string("\0bob", 4), user, password));
  EXPECT_FALSE(smtpext::SplitAuthPlain(std::string("\0\0pw", 4), user, password));
  EXPECT_FALSE(smtpext::SplitAuthPlain(std::string("\0bob\0p\0w", 9), user, password));
}

// What counts as a loopback client for the plain-text login rule.
TEST(TlsPolicy, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.9.9.9", "::1"}) EXPECT_TRUE(tls::IsLoopbackAddress(a)) << a;
  // An IPv4-mapped IPv6 address, an address just outside 127/8 and the empty string are not
  // loopback.
  for (const char* a : {"192.0.2.7", "2001:db8::1", "128.0.0.1", "::ffff:10.0.0.1", ""})
    EXPECT_FALSE(tls::IsLoopbackAddress(a)) << a;
}

}  // namespace
