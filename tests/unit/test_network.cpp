// The service's network layer over real loopback sockets.
#include <gtest/gtest.h>

#include <alloca.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service/uNetwork.h"

using namespace qv::net;
using namespace std::chrono_literals;

namespace {

// A server on 127.0.0.1 with an ephemeral port, and a client connected to it.
struct Loop {
  TTcpServer server{"test"};
  std::unique_ptr<TSocketStream> Client() {
    auto c = Connect("127.0.0.1", server.BoundPort(), 2000);
    if (c) c->SetTimeout(3000);
    return c;
  }
};

// The calling thread's stack: lowest usable address and size.
std::pair<char*, std::size_t> OwnStack() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  return {static_cast<char*>(addr), size};
}

std::size_t ResidentPages(char* low, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((size + page - 1) / page);
  if (mincore(low, size, v.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

// Work that goes deep into the stack (and comes back).
__attribute__((noinline)) void TouchStack(std::size_t bytes) {
  char* p = static_cast<char*>(alloca(bytes));
  std::memset(p, 1, bytes);
  asm volatile("" : : "r"(p) : "memory");
}

}  // namespace

// Connection threads get the stack they are started with; a connection whose
// peer stays silent gives back the stack pages its earlier work touched, and
// reads on when the peer speaks again.
TEST(NetThreads, ConnectionStacksAreSizedAndIdleOnesGiveBackTheirPages) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kScale = 8;
#else
  constexpr std::size_t kScale = 1;
#endif
  std::promise<std::size_t> sized;
  ASSERT_TRUE(StartThread([&] { sized.set_value(OwnStack().second); }));
  const std::size_t size = sized.get_future().get();
  EXPECT_GE(size, kConnectionStackBytes * kScale);
  EXPECT_LE(size, kConnectionStackBytes * kScale + 64 * 1024);

  constexpr std::size_t kDeep = 192 * 1024;
  Loop loop;
  std::promise<std::pair<char*, std::size_t>> stack;
  ASSERT_TRUE(loop.server.Start("127.0.0.1", 0, [&](TSocketStream& s) {
    s.SetTimeout(20000);
    TouchStack(kDeep);
    stack.set_value(OwnStack());
    std::string line;
    while (s.ReadLine(line) == IoStatus::Ok) {
      TouchStack(kDeep);
      s.WriteLine("ok " + line);
    }
  }));
  auto c = loop.Client();
  ASSERT_TRUE(c);
  auto [low, bytes] = stack.get_future().get();
  ASSERT_NE(low, nullptr);
  for (int round = 0; round < 2; ++round) {
    // Silent for a while: at most a few pages stay (the frames it waits in).
    std::size_t resident = 0;
    for (int i = 0; i < 200; ++i) {
      resident = ResidentPages(low, bytes);
      if (resident <= 8) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(resident, 8u) << "round " << round;
    ASSERT_TRUE(c->WriteLine("hello"));
    std::string reply;
    ASSERT_EQ(c->ReadLine(reply), IoStatus::Ok);
    EXPECT_EQ(reply, "ok hello");
  }
}

// A thread whose work has ended waits for the next piece and takes it, with
// the stack it was started with; work that wants another stack size gets a
// thread of its own. Work handed out from several threads at once all runs,
// each piece once.
TEST(NetThreads, EndedThreadsTakeTheNextWorkOfTheirStackSize) {
  auto runOn = [](std::size_t stackBytes) {
    // Kernel thread ids, which (unlike thread handles) a new thread does not
    // take over from one that ended.
    std::promise<std::pair<pid_t, std::size_t>> ran;
    EXPECT_TRUE(StartThread([&] { ran.set_value({::gettid(), OwnStack().second}); }, stackBytes));
    return ran.get_future().get();
  };
  const auto first = runOn(kConnectionStackBytes);
  bool kept = false;
  for (int i = 0; i < 100 && !kept; ++i) {
    std::this_thread::sleep_for(10ms);  // the thread goes back to wait after the promise is kept
    const auto next = runOn(kConnectionStackBytes);
    EXPECT_EQ(next.second, first.second);
    kept = next.first == first.first;
  }
  EXPECT_TRUE(kept) << "no thread was used twice";
  const auto other = runOn(2 * kConnectionStackBytes);
  EXPECT_NE(other.first, first.first);
  EXPECT_GT(other.second, first.second);
  // Work that must not be kept runs on a new thread, which ends with it and
  // is not handed the next work.
  std::promise<pid_t> own;
  ASSERT_TRUE(StartThread([&] { own.set_value(::gettid()); }, kConnectionStackBytes, /*keep=*/false));
  const pid_t ownTid = own.get_future().get();
  EXPECT_NE(ownTid, first.first);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(5ms);
    EXPECT_NE(runOn(kConnectionStackBytes).first, ownTid);
  }

  constexpr int kHanders = 4, kEach = 100;
  std::atomic<int> ran{0};
  std::vector<std::thread> handers;
  for (int h = 0; h < kHanders; ++h)
    handers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(StartThread([&] { ++ran; }));
    });
  for (auto& t : handers) t.join();
  for (int i = 0; i < 500 && ran.load() < kHanders * kEach; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), kHanders * kEach);
}

// An accepted connection knows both ends (the peer's from the accept, ours
// when asked) and sends small replies at once (no Nagle delay).
TEST(NetServer, AcceptedConnectionsKnowBothEndsAndSendAtOnce) {
  Loop loop;
  struct Seen {
    std::string peer, local;
    int peerPort = 0, localPort = 0, noDelay = -1;
  };
  std::promise<Seen> seen;
  ASSERT_TRUE(loop.server.Start("127.0.0.1", 0, [&](TSocketStream& s) {
    Seen v{s.PeerAddress(), s.LocalAddress(), s.PeerPort(), s.LocalPort()};
    socklen_t len = sizeof v.noDelay;
    getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &v.noDelay, &len);
    seen.set_value(v);
  }));
  auto c = loop.Client();
  ASSERT_TRUE(c);
  const Seen v = seen.get_future().get();
  EXPECT_EQ(v.peer, "127.0.0.1");
  EXPECT_EQ(v.peerPort, c->LocalPort());
  EXPECT_EQ(v.local, "127.0.0.1");
  EXPECT_EQ(v.localPort, loop.server.BoundPort());
  EXPECT_EQ(c->PeerPort(), loop.server.BoundPort());
  EXPECT_EQ(v.noDelay, 1);
}

TEST(NetLines, LinesEndAtLfAndNeverCarryCrOrLf) {
  Loop loop;
  std::vector<std::string> got;
  std::atomic<int> tooLong{0};
  ASSERT_TRUE(loop.server.Start("127.0.0.1", 0, [&](TSocketStream& s) {
    s.SetTimeout(3000);
    std::string line;
    for (;;) {
      IoStatus st = s.ReadLine(line, 16);
      if (st == IoStatus::TooLong) {
        ++tooLong;
        continue;
      }
      if (st != IoStatus::Ok) break;
      got.push_back(line);
    }
  }));
  auto c = loop.Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("HELO a\r\nplain lf\nbare\rcr\r\n\r\n"));
  ASSERT_TRUE(c->Write(std::string(40, 'x') + "\r\nafter\r\n"));
  ASSERT_TRUE(c->Write("split "));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c->Write("across\r\n"));
  c.reset();
  loop.server.Stop();
  EXPECT_EQ(got, (std::vector<std::string>{"HELO a", "plain lf", "barecr", "", "after", "split across"}));
  EXPECT_EQ(tooLong, 1);
}

TEST(NetLines, ReadTimesOutAndDotDataKeepsTheDialogueInStep) {
  Loop loop;
  IoStatus idle = IoStatus::Ok;
  std::string body1, body2, next;
  bool big1 = true, big2 = false;
  ASSERT_TRUE(loop.server.Start("127.0.0.1", 0, [&](TSocketStream& s) {
    s.SetTimeout(200);
    std::string line;
    idle = s.ReadLine(line);  // client says nothing: times out
    s.SetTimeout(3000);
    s.WriteLine("go");
    ReadDotData(s, 17, body1, big1);
    ReadDotData(s, 17, body2, big2);
    s.ReadLine(next);
  }));
  auto c = loop.Client();
  ASSERT_TRUE(c);
  std::string line;
  ASSERT_EQ(c->ReadLine(line), IoStatus::Ok);
  EXPECT_EQ(line, "go");
  // 17 bytes exactly (with the stuffed dot removed), then one byte over.
  ASSERT_TRUE(c->Write("..abcd\r\n12345678\r\n.\r\n"));
  ASSERT_TRUE(c->Write("abcdef\r\n12345678\r\n.\r\nQUIT\r\n"));
  c->ReadLine(line);  // wait for the server to finish
  loop.server.Stop();
  EXPECT_EQ(idle, IoStatus::Timeout);
  EXPECT_FALSE(big1);
  EXPECT_EQ(body1, ".abcd\r\n12345678\r\n");
  EXPECT_TRUE(big2);
  EXPECT_TRUE(body2.empty());
  EXPECT_EQ(next, "QUIT");
}

TEST(NetServer, ConnectionLimitAndCleanStopOfIdleConnections) {
  Loop loop;
  std::atomic<int> refused{0};
  ASSERT_TRUE(loop.server.Start(
      "127.0.0.1", 0,
      [&](TSocketStream& s) {
        s.SetTimeout(0);  // idle forever: only Stop can end it
        s.WriteLine("220 hello");
        std::string line;
        while (s.ReadLine(line) == IoStatus::Ok) {
        }
      },
      3, [&](TSocketStream& s) {
        ++refused;
        s.WriteLine("421 busy");
      }));
  std::vector<std::unique_ptr<TSocketStream>> clients;
  std::string line;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(loop.Client());
    ASSERT_EQ(clients.back()->ReadLine(line), IoStatus::Ok);
    EXPECT_EQ(line, "220 hello");
  }
  auto extra = loop.Client();
  ASSERT_EQ(extra->ReadLine(line), IoStatus::Ok);
  EXPECT_EQ(line, "421 busy");
  EXPECT_EQ(extra->ReadLine(line), IoStatus::Closed);
  EXPECT_EQ(loop.server.ConnectionCount(), 3);
  EXPECT_EQ(refused, 1);

  auto start = std::chrono::steady_clock::now();
  loop.server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(loop.server.ConnectionCount(), 0);
  EXPECT_FALSE(loop.server.Active());
  for (auto& c : clients) EXPECT_EQ(c->ReadLine(line), IoStatus::Closed);
  // The port is free again and the server can start once more.
  EXPECT_TRUE(loop.server.Start("127.0.0.1", 0, [](TSocketStream&) {}));
}

// A refusal is answered outside the listener's lock: while a slow refusal
// runs, connections that finish are let go and counted at once.
TEST(NetServer, RefusalsDoNotHoldUpFinishingConnections) {
  Loop loop;
  ASSERT_TRUE(loop.server.Start(
      "127.0.0.1", 0,
      [&](TSocketStream& s) {
        std::string line;
        s.WriteLine("220 hello");
        s.ReadLine(line);  // ends when the client closes
      },
      1, [&](TSocketStream& s) {
        std::this_thread::sleep_for(1500ms);  // a refusal that takes its time
        s.WriteLine("421 busy");
      }));
  auto first = loop.Client();
  std::string line;
  ASSERT_EQ(first->ReadLine(line), IoStatus::Ok);
  auto refused = loop.Client();
  std::this_thread::sleep_for(200ms);  // the refusal is running now
  first.reset();
  const auto t0 = std::chrono::steady_clock::now();
  while (loop.server.ConnectionCount() > 0 && std::chrono::steady_clock::now() - t0 < 3s)
    std::this_thread::sleep_for(10ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 700ms);
  EXPECT_EQ(refused->ReadLine(line), IoStatus::Ok);
  EXPECT_EQ(line, "421 busy");
}

// Pieces of a line as sent: CR LF and bare LF told apart, bare CRs kept, a
// long line in pieces that never split a CR LF.
TEST(NetStream, RawLinesTellLineEndsApart) {
  Loop loop;
  std::vector<std::pair<std::string, LineEnd>> got;
  std::mutex m;
  ASSERT_TRUE(loop.server.Start("127.0.0.1", 0, [&](TSocketStream& s) {
    std::string piece;
    LineEnd end;
    while (s.ReadRawLine(piece, 4, end) == IoStatus::Ok) {
      std::lock_guard<std::mutex> lock(m);
      got.emplace_back(piece, end);
    }
  }));
  auto c = loop.Client();
  c->Write(std::string("a\r\nb\nc\rd\r\n123\r\n1234\r\n12345678\r\nxyz\r"));
  c->Write("\nend\r\n");
  c.reset();
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got.size();
  };
  for (int i = 0; i < 300 && count() < 9; ++i) std::this_thread::sleep_for(10ms);
  loop.server.Stop();  // the handler is done before `got` goes
  using E = LineEnd;
  const std::vector<std::pair<std::string, LineEnd>> want = {
      {"a", E::CrLf}, {"b", E::Lf}, {"c\rd", E::CrLf}, {"123", E::CrLf}, {"1234", E::CrLf},
      {"1234", E::None}, {"5678", E::CrLf}, {"xyz", E::CrLf}, {"end", E::CrLf},
  };
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(got, want);
}

TEST(NetServer, BindFailureIsReportedAndPeerUidIsKnown) {
  Loop a, b;
  long uid = -2;
  ASSERT_TRUE(a.server.Start("127.0.0.1", 0, [&](TSocketStream& s) {
    uid = LoopbackPeerUid(s);
    s.WriteLine("ok");
  }));
  EXPECT_FALSE(b.server.Start("127.0.0.1", a.server.BoundPort(), [](TSocketStream&) {}));
  EXPECT_FALSE(b.server.ErrorText().empty());
  auto c = a.Client();
  std::string line;
  ASSERT_EQ(c->ReadLine(line), IoStatus::Ok);
  a.server.Stop();
  EXPECT_EQ(uid, static_cast<long>(getuid()));
  EXPECT_EQ(Connect("127.0.0.1", 1, 500), nullptr);  // nothing listens there
}
