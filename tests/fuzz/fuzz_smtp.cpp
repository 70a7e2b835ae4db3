// Fuzz target: the SMTP receiver's dialogue over a loopback connection, from
// the greeting through commands, AUTH, MAIL/RCPT decisions and DATA capture
// into the staged file. The bytes are what the client sends; delivery is a
// stub that checks the captured message. Checks: every reply line is a
// status line ending CR LF; a message handed over has recipients, starts
// with its Received line, holds only CR LF line ends and is as long as said.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSession.h"
#include "FuzzStore.h"
#include "service/uServiceLimits.h"
#include "service/usSMTPServer.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"

namespace {

constexpr char kServerIP[] = "127.0.0.150";
constexpr char kClientIP[] = "127.0.0.152";

qv::service::TDeliveryResult CheckAndAccept(qv::TServer&, const qv::service::TAcceptedMessage& m) {
  QV_FUZZ_CHECK(!m.recipients.empty());
  std::string list;
  for (const std::string& r : m.recipients) {
    QV_FUZZ_CHECK(!r.empty() && r.find_first_of("\r\n") == std::string::npos);
    list += r + "\r\n";
  }
  QV_FUZZ_CHECK(m.recipientList == list);
  QV_FUZZ_CHECK(m.mailFrom.find_first_of("\r\n") == std::string::npos);
  const std::string source = m.Source();
  if (!m.sourceFile.empty()) QV_FUZZ_CHECK(static_cast<std::int64_t>(source.size()) == m.sourceSize);
  QV_FUZZ_CHECK(source.rfind("Received:", 0) == 0);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') QV_FUZZ_CHECK(i + 1 < source.size() && source[i + 1] == '\n');
    if (source[i] == '\n') QV_FUZZ_CHECK(i > 0 && source[i - 1] == '\r');
  }
  QV_FUZZ_CHECK(source.size() >= 2 && source.compare(source.size() - 2, 2, "\r\n") == 0);
  // A message that says so is refused temporarily, the rest taken.
  if (source.find("X-Fuzz-Refuse: yes") != std::string::npos) return {false, 451, "not now"};
  return {true, 0, "OK"};
}

qv::service::TSmtpServer& Server() {
  static qv::service::TSmtpServer* server = [] {
    qv::fuzz::StoreRoot();
    // No pause after a failed login (1 to 2 s each), and no per-address limits
    // or login throttle (the settings below): the client is always the same.
    qv::service::SetFailedLoginPausesForTesting(false);
    qv::fuzz::PutFile("Quorvex.ini",
                      qv::Utf8ToGbk(std::string("SmtpServerBindAddress=") + kServerIP +
                                    "\r\nSmtpServerPort=0\r\nDefaultDomain=local.test\r\n"
                                    "SMTPServiceTimeout=5\r\nSmtpServerMaxRecipientsNum=5\r\n"
                                    "SmtpServerStartTls=False\r\nSmtpsServerEnabled=False\r\n"
                                    "SubmissionServerEnabled=False\r\nExemptLoopbackFromLimits=True\r\n"
                                    "AuthFailureLimit=0\r\nMaxConnectionsPerIP=0\r\nConnectionRatePerIP=0\r\n"
                                    "SMTPServerNoRelayForeignMail=True\r\nMessageMaxSize=1048576\r\n"));
    qv::fuzz::PutFile("RelayedDomains.ini", "relay.test\r\n");
    qv::fuzz::PutFile("Domains/local.test/Domain.ini",
                      "Enabled=True\r\nAllowSMTPSendMail=True\r\nAcceptunknownMail=False\r\n");
    qv::fuzz::PutFile("Domains/local.test/Users/bob/User.ini",
                      "Password=" + qv::PasswordDigest("secret") + "\r\n");
    qv::fuzz::PutFile("Domains/local.test/Users/postmaster/User.ini",
                      "Password=" + qv::PasswordDigest("pm") + "\r\n");
    qv::service::TSmtpOptions options;
    options.deliver = CheckAndAccept;
    options.ownAddresses = std::vector<std::string>{};
    auto* s = new qv::service::TSmtpServer(std::move(options));
    s->SetActive(true);
    if (!s->Active()) {
      std::fprintf(stderr, "the SMTP receiver did not start\n");
      std::abort();
    }
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  qv::service::TSmtpServer& server = Server();
  const std::string replies = qv::fuzz::RunDialogue(
      kServerIP, server.BoundPort(), kClientIP, std::string_view(reinterpret_cast<const char*>(data), size));
  qv::fuzz::WaitIdle([&] { return server.ConnectionCount(); });

  QV_FUZZ_CHECK(replies.rfind("220 ", 0) == 0);
  // Every line is a status line: no client text can start a line of its own.
  std::size_t pos = 0;
  while (pos < replies.size()) {
    const std::size_t eol = replies.find("\r\n", pos);
    QV_FUZZ_CHECK(eol != std::string::npos);
    const std::string_view line(replies.data() + pos, eol - pos);
    QV_FUZZ_CHECK(line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
                  line[2] >= '0' && line[2] <= '9');
    QV_FUZZ_CHECK(line.size() == 3 || line[3] == ' ' || line[3] == '-');
    QV_FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    pos = eol + 2;
  }
  return 0;
}
