// Fuzz target: the POP3 server's dialogue over a loopback connection: USER,
// PASS, APOP-like junk, STAT, LIST, UIDL, RETR, TOP, DELE, RSET, NOOP, QUIT and
// anything else. The bytes are what the client sends. The mailbox holds three
// messages (put back before each input); an input with an odd first byte is
// sent after a valid login. Checks: the greeting comes first; a
// dialogue that never said PASS with the right password deleted nothing, and
// one that never sent QUIT deleted nothing either.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSession.h"
#include "FuzzStore.h"
#include "service/uServiceLimits.h"
#include "service/usPOP3Server.h"
#include "store/uPassword.h"

namespace {

constexpr char kServerIP[] = "127.0.0.151";
constexpr char kClientIP[] = "127.0.0.152";
constexpr const char* kInbox = "Domains/pop.test/Users/alice/Mail/Inbox/";
const char* const kIds[] = {"0001.eml", "0002.eml", "0003.eml"};
const char* const kMessages[] = {
    "From: a@b.test\r\nSubject: one\r\n\r\nfirst\r\n.dot line\r\n",
    "From: c@d.test\r\nSubject: two\r\n\r\nsecond\r\n\r\n\r\nlast line without end",
    "Subject: three\r\n\r\n\xe4\xb8\xad\xe6\x96\x87\r\n..\r\n.\r\n",
};

qv::service::TPop3Server& Server() {
  static qv::service::TPop3Server* server = [] {
    qv::fuzz::StoreRoot();
    // No pause after a failed login (1 to 2 s each), and no per-address limits
    // or login throttle (the settings below): the client is always the same.
    qv::service::SetFailedLoginPausesForTesting(false);
    qv::fuzz::PutFile("Quorvex.ini",
                      "DefaultDomain=pop.test\r\nAuthFailureLimit=0\r\nExemptLoopbackFromLimits=True\r\n"
                      "MaxConnectionsPerIP=0\r\nConnectionRatePerIP=0\r\nPOP3ServerStls=False\r\n"
                      "POP3SServerEnabled=False\r\n");
    qv::fuzz::PutFile("Domains/pop.test/Domain.ini", "Enabled=True\r\n");
    qv::fuzz::PutFile("Domains/pop.test/Users/alice/User.ini",
                      "Password=" + qv::PasswordDigest("pw one") + "\r\n");
    qv::service::TPop3Server::TOverrides o;
    o.bindAddress = kServerIP;
    o.port = 0;
    o.idleTimeoutSeconds = 5;
    auto* s = new qv::service::TPop3Server(o);
    s->SetActive(true);
    if (!s->Active()) {
      std::fprintf(stderr, "the POP3 server did not start\n");
      std::abort();
    }
    return s;
  }();
  return *server;
}

int MessagesLeft() {
  int n = 0;
  for (const char* id : kIds)
    if (std::filesystem::exists(qv::fuzz::StoreRoot() + "/" + kInbox + id)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  qv::service::TPop3Server& server = Server();
  for (std::size_t i = 0; i < 3; ++i) qv::fuzz::PutFile(std::string(kInbox) + kIds[i], kMessages[i]);
  // An input whose first byte is odd starts logged in: the mutations rarely
  // hit the password, so most inputs would never get past the login.
  std::string sent;
  if (size > 0 && (data[0] & 1)) sent = "USER alice\r\nPASS pw one\r\n";
  sent.append(reinterpret_cast<const char*>(data), size);
  const std::string_view input(sent);
  const std::string replies = qv::fuzz::RunDialogue(kServerIP, server.BoundPort(), kClientIP, input);
  qv::fuzz::WaitIdle([&] { return server.ConnectionCount(); });

  QV_FUZZ_CHECK(replies.rfind("+OK", 0) == 0);
  if (MessagesLeft() < 3) {
    // Something left the mailbox: the client logged in and said QUIT.
    QV_FUZZ_CHECK(input.find("pw one") != std::string_view::npos);
    bool quit = false;
    for (std::size_t p = 0; (p = input.find_first_of("qQ", p)) != std::string_view::npos; ++p)
      if (input.size() - p >= 4 && (input[p + 1] | 0x20) == 'u' && (input[p + 2] | 0x20) == 'i' &&
          (input[p + 3] | 0x20) == 't')
        quit = true;
    QV_FUZZ_CHECK(quit);
  }
  return 0;
}
