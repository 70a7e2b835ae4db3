// A 200 MB message through the whole path in one process: received over SMTP,
// delivered to two local accounts and fetched over POP3, with the process's
// peak resident memory under 64 MB above what it was before: the message is
// streamed (staged file, copies made by the kernel, RETR from the file), never
// held whole in memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/ucServer.h"
#include "messages/ucMessage.h"
#include "service/usSMTPGateway.h"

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

// SHA-256 and length of bytes fed in pieces.
struct THash {
  std::shared_ptr<EVP_MD_CTX> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::int64_t bytes = 0;
  THash() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  THash(const THash& o) : bytes(o.bytes) { EVP_MD_CTX_copy_ex(ctx.get(), o.ctx.get()); }
  THash& operator=(const THash&) = delete;
  void Add(std::string_view s) {
    EVP_DigestUpdate(ctx.get(), s.data(), s.size());
    bytes += static_cast<std::int64_t>(s.size());
  }
  std::string Value() const {
    THash copy(*this);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(copy.ctx.get(), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
  }
};

// How many bytes of `got` belong to the data up to and with "\r\n.\r\n"
// (npos when the end is not in it); `tail` keeps the last bytes seen.
std::size_t EndOfData(std::string& tail, std::string_view got) {
  std::size_t used = std::string_view::npos;
  const std::string window = tail + std::string(got.substr(0, 4));
  if (std::size_t p = window.find("\r\n.\r\n"); p != std::string::npos)
    used = p + 5 - tail.size();
  else if (std::size_t q = got.find("\r\n.\r\n"); q != std::string_view::npos)
    used = q + 5;
  const std::string all = tail + std::string(got.substr(got.size() > 4 ? got.size() - 4 : 0));
  tail = all.substr(all.size() > 4 ? all.size() - 4 : 0);
  return used;
}

// The bytes of a file from `offset` on, hashed in pieces.
THash HashFile(const std::string& path, std::int64_t offset) {
  THash h;
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.Add(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return h;
}

// Where the message starts in a queue file.
std::int64_t QueueMessageOffset(const std::string& path) {
  const std::string head = store::ReadFileHead(path, 4096);
  const std::size_t at = head.find("[Message]\r\n");
  return at == std::string::npos ? -1 : static_cast<std::int64_t>(at + 11);
}

// A one-connection SMTP peer for the gateway: takes one transaction, hashes
// the data up to and with the final ".\r\n" in pieces and answers its end
// with `finalReply`.
class TSinkPeer {
 public:
  TSinkPeer(const char* host, std::string finalReply) : finalReply_(std::move(finalReply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TSinkPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  const THash& Data() const { return data_; }
  bool Ended() const { return ended_; }

 private:
  void Serve() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    auto say = [&](const std::string& text) { return ::send(c, text.data(), text.size(), MSG_NOSIGNAL) > 0; };
    say("220 sink\r\n");
    std::string buf(64 * 1024, '\0'), pending;
    bool inData = false;
    std::string tail;  // the last bytes of the data, for its end
    for (;;) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::string_view got(buf.data(), static_cast<std::size_t>(n));
      while (!got.empty()) {
        if (inData) {
          // Up to and with "\r\n.\r\n".
          std::size_t used = EndOfData(tail, got);
          if (used == std::string_view::npos) {
            used = got.size();
          } else {
            inData = false;
            ended_ = true;
          }
          data_.Add(got.substr(0, used));
          got.remove_prefix(used);
          if (!inData) say(finalReply_ + "\r\n");
          continue;
        }
        pending.append(got);
        got = {};
        std::size_t eol;
        while (!inData && (eol = pending.find("\r\n")) != std::string::npos) {
          const std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 2);
          const std::string verb = line.substr(0, 4);
          if (verb == "EHLO") say("250-sink\r\n250 SIZE\r\n");
          else if (verb == "DATA") {
            say("354 go on\r\n");
            inData = true;
            tail = "\r\n";  // an empty message ends at once
          } else if (verb == "QUIT") {
            say("221 bye\r\n");
            ::close(c);
            return;
          } else {
            say("250 ok\r\n");
          }
        }
        if (inData && !pending.empty()) {
          std::string rest;
          rest.swap(pending);
          // Data that came with the DATA line's piece.
          std::size_t used = EndOfData(tail, rest);
          if (used == std::string::npos) {
            used = rest.size();
          } else {
            inData = false;
            ended_ = true;
          }
          data_.Add(std::string_view(rest).substr(0, used));
          if (!inData) say(finalReply_ + "\r\n");
          pending = rest.substr(used);
        }
      }
    }
    ::close(c);
  }

  std::string finalReply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  THash data_;
  bool ended_ = false;
};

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

// A large message with a read-receipt request and one attachment, delivered
// from its file to a local account with an auto-reply, to a remote recipient
// (queued) and to the archive, scanned for viruses; then relayed by the
// gateway, once refused for now (rewritten in the queue) and once taken. The
// process's peak resident memory stays under 64 MB above what it was.
TEST_F(BigMessageTest, LargeMessageQueuedArchivedScannedAndRelayedInBoundedMemory) {
  constexpr char kPeer[] = "127.0.0.83";
  store.put("Quorvex.ini", "DefaultDomain=local.test\r\nAllowArchive=True\r\nAntiVirusApplication=/bin/true\r\n"
                           "MessageMaxSize=300000000\r\n");
  store.put("ArchiveTo.ini", "arc@local.test\r\n");
  store.put("Domains/local.test/Domain.ini", "Enabled=True\r\n");
  const std::string unlimited = "Password=" + PasswordDigest("pw") + "\r\nMailNumQuota=-1\r\nSpaceQuota=-1\r\n";
  store.put("Domains/local.test/Users/arc/User.ini", unlimited);
  store.put("Domains/local.test/Users/bob/User.ini", unlimited + "AllowAutoReply=True\r\n");
  store.put("Domains/local.test/Users/bob/ReplyMessage.ini", "away until %date%");

  const std::string header =
      "From: Ann <ann@remote.test>\r\nTo: bob@local.test, carl@remote.test\r\nSubject: big\r\n"
      "Disposition-Notification-To: ann@remote.test\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"";
  const std::string path = store.path("big.eml");
  {
    std::ofstream out(path, std::ios::binary);
    out << header << "\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b1\r\n"
        << "Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
        << "Content-Disposition: attachment; filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string line = std::string(76, 'Q') + "\r\n";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    for (std::int64_t n = 0; n < kMessageBytes; n += static_cast<std::int64_t>(chunk.size())) out << chunk;
    out << "--b1--\r\n";
  }
  const std::int64_t size = store::FileSize(path);
  const std::int64_t bodyStart = static_cast<std::int64_t>(header.size()) + 2;

  if (!ResetPeak()) GTEST_SKIP() << "cannot reset the peak resident size";
  const long idleKb = StatusKb("VmRSS:");

  TRef<TMessage> m = MakeRef<TMessage>();
  m->SetSourceFile(path, size);
  m->put_SMTP_From("ann@remote.test");
  m->put_SMTP_FromDomain("remote.test");
  m->put_SMTP_SenderIP("192.0.2.7");
  TRef<TServer> server = MakeRef<TServer>();
  server->GetInfo();
  std::int32_t errNo = 0;
  std::string errMsg;
  ASSERT_TRUE(server->DeliverMail("bob@local.test\r\ncarl@remote.test", m, false, 0, errNo, errMsg)) << errMsg;

  // bob's copy: the whole message behind the two trace lines; the archive's:
  // the same without the receipt request, the body byte for byte.
  const std::string inbox = store.path("Domains/local.test/Users/bob/Mail/Inbox");
  ASSERT_EQ(store::ListFiles(inbox).size(), 1u);
  const std::string bobFile = inbox + "/" + store::ListFiles(inbox)[0];
  const std::string trace = "Return-Path: <ann@remote.test>\r\nX-LastHopIP: 192.0.2.7\r\n";
  EXPECT_EQ(store::FileSize(bobFile), size + static_cast<std::int64_t>(trace.size()));
  const std::string archive = store.path("Domains/local.test/Users/arc/Mail/Inbox");
  ASSERT_EQ(store::ListFiles(archive).size(), 1u);
  const std::string arcFile = archive + "/" + store::ListFiles(archive)[0];
  const std::string arcHead = store::ReadFileHead(arcFile, 4096);
  EXPECT_EQ(arcHead.find("Disposition-Notification-To"), std::string::npos);
  EXPECT_NE(arcHead.find("Subject: big\r\nMIME-Version: 1.0\r\n"), std::string::npos) << arcHead.substr(0, 400);
  const std::int64_t arcBody = static_cast<std::int64_t>(arcHead.find("\r\n\r\n--b1")) + 2;
  EXPECT_EQ(HashFile(arcFile, arcBody).Value(), HashFile(path, bodyStart).Value());
  EXPECT_TRUE(store::ListSubdirectories(store.path("AntiVirusTemp")).empty());

  // The queue: carl's copy (the message byte for byte) and the auto-reply
  // to ann.
  std::string carl;
  for (const std::string& name : store::ListFiles(store.path("Queue"))) {
    const std::string head = store::ReadFileHead(store.path("Queue/" + name), 4096);
    if (head.find("To=carl@remote.test") != std::string::npos) carl = name;
    else EXPECT_NE(head.find("To=ann@remote.test"), std::string::npos) << head;
  }
  ASSERT_FALSE(carl.empty());
  const std::string queued = store.path("Queue/" + carl);
  const std::int64_t offset = QueueMessageOffset(queued);
  ASSERT_GT(offset, 0);
  const THash original = HashFile(path, 0);
  EXPECT_EQ(HashFile(queued, offset).Value(), original.Value());

  service::TSmtpGateway::TSettings s;
  s.forwardToMaster = true;
  s.masterAddress = kPeer;
  s.connectionTimeoutSeconds = 120;
  s.interval1 = s.interval2 = s.interval3 = s.intervalOther = 60;
  {
    // Refused for now: the file is rewritten with the count raised and the
    // same message.
    TSinkPeer peer(kPeer, "451 try later");
    ASSERT_GT(peer.Port(), 0);
    s.masterPort = peer.Port();
    service::TSmtpGateway::DeliverNow(s, carl);
    EXPECT_TRUE(peer.Ended());
  }
  ASSERT_TRUE(store::FileExists(queued));
  EXPECT_NE(store::ReadFileHead(queued, 4096).find("RetriedCount=1"), std::string::npos);
  EXPECT_EQ(HashFile(queued, QueueMessageOffset(queued)).Value(), original.Value());
  {
    TSinkPeer peer(kPeer, "250 taken");
    ASSERT_GT(peer.Port(), 0);
    s.masterPort = peer.Port();
    service::TSmtpGateway::DeliverNow(s, carl);
    ASSERT_TRUE(peer.Ended());
    THash expected = original;
    expected.Add(".\r\n");
    EXPECT_EQ(peer.Data().bytes, expected.bytes);
    EXPECT_EQ(peer.Data().Value(), expected.Value());
  }
  EXPECT_FALSE(store::FileExists(queued));

  const long peakKb = StatusKb("VmHWM:");
  EXPECT_LT(peakKb - idleKb, 64 * 1024) << "idle " << idleKb << " kB, peak " << peakKb << " kB";
  std::printf("resident memory: idle %ld kB, peak %ld kB (+%ld kB) for a %lld byte message\n", idleKb, peakKb,
              peakKb - idleKb, static_cast<long long>(size));
}

}  // namespace
}  // namespace qv
