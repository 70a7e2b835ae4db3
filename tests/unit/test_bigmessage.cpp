// A 200 MB message through the whole path in one process: received over SMTP,
// delivered to two local accounts and fetched over POP3, with the process's
// peak resident memory under 64 MB above what it was before: the message is
// streamed (staged file, copies made by the kernel, RETR from the file), never
// held whole in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "service/uNetwork.h"
#include "service/usPOP3Server.h"
#include "service/usSMTPServer.h"
#include "store/uPassword.h"
#include "store/uStore.h"
#include "support/TempStore.h"

namespace qv {
namespace {

constexpr char kHost[] = "127.0.0.28";
constexpr std::int64_t kMessageBytes = 200ll * 1000 * 1000;

// A field of /proc/self/status in kB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

class BigMessageTest : public test::StoreTest {};

TEST_F(BigMessageTest, TwoHundredMegabytesReceivedDeliveredTwiceAndFetchedInBoundedMemory) {
  store.put("Quorvex.ini", "SmtpServerBindAddress=" + std::string(kHost) +
                               "\r\nSmtpServerPort=0\r\nDefaultDomain=local.test\r\nMessageMaxSize=300000000\r\n"
                               "SMTPServiceTimeout=60\r\n");
  store.put("Domains/local.test/Domain.ini", "Enabled=True\r\nAllowSMTPSendMail=True\r\n");
  for (const char* user : {"bob", "amy"})
    store.put(std::string("Domains/local.test/Users/") + user + "/User.ini",
              "Password=" + PasswordDigest("pw") + "\r\nMailNumQuota=-1\r\nSpaceQuota=-1\r\n");

  service::TSmtpOptions options;
  options.deliver = &service::DeliverToServer;
  service::TSmtpServer smtp(options);
  smtp.SetActive(true);
  ASSERT_TRUE(smtp.Active());
  service::TPop3Server pop3({.bindAddress = kHost, .port = 0, .idleTimeoutSeconds = 60});
  pop3.SetActive(true);
  ASSERT_TRUE(pop3.Active());

  // One line of text, sent again and again.
  const std::string line = std::string(998, 'x') + "\r\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;

  if (!ResetPeak()) GTEST_SKIP() << "cannot reset the peak resident size";
  const long idleKb = StatusKb("VmRSS:");

  {
    auto c = net::Connect(kHost, smtp.BoundPort(), 5000);
    ASSERT_TRUE(c);
    c->SetTimeout(120000);
    std::string reply;
    auto cmd = [&](const std::string& text) {
      if (!text.empty()) c->WriteLine(text);
      c->ReadLine(reply);
      return reply;
    };
    EXPECT_EQ(cmd("").substr(0, 3), "220");
    EXPECT_EQ(cmd("HELO big.test").substr(0, 3), "250");
    EXPECT_EQ(cmd("MAIL FROM:<ann@remote.test>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<bob@local.test>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<amy@local.test>").substr(0, 3), "250");
    EXPECT_EQ(cmd("DATA").substr(0, 3), "354");
    ASSERT_TRUE(c->Write("Subject: big\r\n\r\n"));
    std::int64_t sent = 0;
    while (sent < kMessageBytes) {
      ASSERT_TRUE(c->Write(chunk));
      sent += static_cast<std::int64_t>(chunk.size());
    }
    EXPECT_EQ(cmd(".").substr(0, 3), "250") << reply;
  }

  // Both mailboxes hold the whole message.
  for (const char* user : {"bob", "amy"}) {
    const auto files = store::ListFiles(store.path(std::string("Domains/local.test/Users/") + user + "/Mail/Inbox"));
    ASSERT_EQ(files.size(), 1u) << user;
    EXPECT_GT(store::FileSize(store.path(std::string("Domains/local.test/Users/") + user + "/Mail/Inbox/" + files[0])),
              kMessageBytes);
  }

  // POP3 RETR of bob's copy, counted as it arrives.
  {
    auto c = net::Connect(kHost, pop3.BoundPort(), 5000);
    ASSERT_TRUE(c);
    c->SetTimeout(120000);
    std::string reply;
    c->ReadLine(reply);
    c->WriteLine("USER bob@local.test");
    c->ReadLine(reply);
    c->WriteLine("PASS pw");
    c->ReadLine(reply);
    ASSERT_EQ(reply, "+OK Login OK");
    c->WriteLine("RETR 1");
    c->ReadLine(reply);
    ASSERT_EQ(reply.substr(0, 3), "+OK");
    std::int64_t got = 0, lines = 0;
    std::string piece;
    net::LineEnd end;
    for (;;) {
      ASSERT_EQ(c->ReadRawLine(piece, 64 * 1024, end), net::IoStatus::Ok);
      if (end == net::LineEnd::CrLf && piece == ".") break;
      got += static_cast<std::int64_t>(piece.size()) + (end == net::LineEnd::None ? 0 : 2);
      if (end != net::LineEnd::None) ++lines;
    }
    EXPECT_GT(got, kMessageBytes);
    EXPECT_GT(lines, kMessageBytes / 1000);
    c->WriteLine("QUIT");
    c->ReadLine(reply);
  }

  const long peakKb = StatusKb("VmHWM:");
  EXPECT_LT(peakKb - idleKb, 64 * 1024) << "idle " << idleKb << " kB, peak " << peakKb << " kB";
  std::printf("resident memory: idle %ld kB, peak %ld kB (+%ld kB) for a %lld byte message\n", idleKb, peakKb,
              peakKb - idleKb, static_cast<long long>(kMessageBytes));
  smtp.SetActive(false);
  pop3.SetActive(false);
}

}  // namespace
}  // namespace qv
