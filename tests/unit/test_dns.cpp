// The DNS client against real servers on loopback: dnsmasq for ordinary
// answers, and a scripted server (dnslib) for failure codes, mismatched ids,
// silence and a chosen record order.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "service/uDns.h"
#include "support/PeerProcess.h"

namespace qv {
namespace {

using dns::TQueryType;
using test::PeerProcess;

// Both servers use this port and differ only by loopback address, so each test reaches the server
// it started.
constexpr int kDnsPort = 5399;
const char* const kDnsmasqAddress = "127.0.8.10";
const char* const kFakeAddress = "127.0.8.12";

// Joins exchangers as "preference:host" in the order given, one space apart, so one string
// comparison checks values and order together; {10,"b"},{20,"a"} gives "10:b 20:a", and an empty
// list gives "".
std::string Hosts(const std::vector<dns::TMxHost>& mx) {
  std::string s;
  for (const auto& h : mx) s += (s.empty() ? "" : " ") + std::to_string(h.preference) + ":" + h.host;
  return s;
}

class DnsTest : public ::testing::Test {
 protected:
  // Runs dnsmasq in the foreground with an empty config, no upstream servers and no hosts file, so
  // the only names it serves are remote.test (one MX to mx1 at preference 10) and the two host
  // records.
  static bool StartDnsmasq(PeerProcess& p) {
    if (!p.Start({"dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  "--pid-file=", std::string("--listen-address=") + kDnsmasqAddress,
                  "--port=" + std::to_string(kDnsPort), "--local=/remote.test/",
                  "--mx-host=remote.test,mx1.remote.test,10", "--host-record=mx1.remote.test,127.0.8.11",
                  "--host-record=aonly.remote.test,127.0.8.13"}))
      return false;
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
      // The process may be running before it has bound its socket, so readiness is probed with
      // real A queries of a one-second timeout, up to 100 tries 50 ms apart, instead of trusting
      // Start.
      if (dns::Query(kDnsmasqAddress, "mx1.remote.test", TQueryType::A, 1, kDnsPort).ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The server never answered within the probe budget, so the caller's ASSERT fails instead of
    // the test hanging.
    return false;
  }

  // The rules file must exist before the script starts, because its path is passed on the command
  // line. Waiting for the "ready" line keeps the first query from racing the server's bind.
  static bool StartFake(PeerProcess& p, const std::string& rules, const std::string& rulesFile) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Start runs.
    std::ofstream(rulesFile) << rules;
    return p.Start({"/usr/bin/python3", test::PeerScript("fake_dns.py"), kFakeAddress, std::to_string(kDnsPort),
                    rulesFile}) &&
           p.WaitLine("ready");
  }
};

TEST_F(DnsTest, DnsmasqAnswers) {
  PeerProcess dnsmasq;
  ASSERT_TRUE(StartDnsmasq(dnsmasq));

  // The arguments are server, name, type, timeout in seconds and port; the one-second cases
  // further down confirm the timeout unit.
  dns::TResult mx = dns::Query(kDnsmasqAddress, "remote.test", TQueryType::MX, 2, kDnsPort);
  ASSERT_TRUE(mx.ok) << mx.error;
  EXPECT_EQ(mx.rcode, 0);
  EXPECT_EQ(Hosts(mx.Exchangers()), "10:mx1.remote.test");
  // The glue address comes back in the additional section.
  bool glue = false;
  // Glue is matched on section, type 1 (A), owner name and address together, so an A record in the
  // answer section would not count.
  for (const auto& r : mx.records)
    if (r.section == dns::TSection::Additional && r.type == 1 && r.name == "mx1.remote.test" && r.data == "127.0.8.11")
      glue = true;
  EXPECT_TRUE(glue);

  dns::TResult a = dns::Query(kDnsmasqAddress, "mx1.remote.test", TQueryType::A, 2, kDnsPort);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.Addresses(), std::vector<std::string>{"127.0.8.11"});

  // A name with only an address: the MX query succeeds and yields no host.
  dns::TResult nodata = dns::Query(kDnsmasqAddress, "aonly.remote.test", TQueryType::MX, 2, kDnsPort);
  // A name that exists but has no MX records is a success with rcode 0, so callers must test
  // Exchangers for emptiness rather than rely on ok.
  EXPECT_TRUE(nodata.ok) << nodata.error;
  EXPECT_TRUE(nodata.Exchangers().empty());

  // NXDOMAIN and REFUSED are failed queries, with their codes.
  dns::TResult nx = dns::Query(kDnsmasqAddress, "missing.remote.test", TQueryType::MX, 2, kDnsPort);
  EXPECT_FALSE(nx.ok);
  EXPECT_EQ(nx.rcode, 3);
  dns::TResult refused = dns::Query(kDnsmasqAddress, "elsewhere.example", TQueryType::MX, 2, kDnsPort);
  // elsewhere.example lies outside the only --local domain and no upstream is configured, so
  // dnsmasq refuses it; ok is false but the reply code is still reported.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.rcode, 5);
}

TEST_F(DnsTest, ScriptedServer) {
  const std::string rulesFile = ::testing::TempDir() + "/qv_dns_rules.txt";
  PeerProcess fake;
  // Each rule line gives a name, a query type, a behaviour and, for answers, the records to send.
  ASSERT_TRUE(StartFake(fake,
                        "order.test MX answer 30:c.order.test 10:b.order.test 20:a.order.test 10:d.order.test\n"
                        "servfail.test MX servfail\n"
                        "wrongid.test MX wrongid\n"
                        "silent.test MX silence\n"
                        "nodata.test MX nodata\n"
                        "host.test A answer 192.0.2.7 192.0.2.8\n",
                        rulesFile));

  // Records come back in the order the server sent them.
  dns::TResult order = dns::Query(kFakeAddress, "order.test", TQueryType::MX, 2, kDnsPort);
  ASSERT_TRUE(order.ok) << order.error;
  // Nothing is sorted by preference: the two preference-10 hosts stay apart, exactly as sent.
  EXPECT_EQ(Hosts(order.Exchangers()), "30:c.order.test 10:b.order.test 20:a.order.test 10:d.order.test");

  dns::TResult a = dns::Query(kFakeAddress, "host.test", TQueryType::A, 2, kDnsPort);
  EXPECT_EQ(a.Addresses(), (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));

  dns::TResult nodata = dns::Query(kFakeAddress, "nodata.test", TQueryType::MX, 2, kDnsPort);
  EXPECT_TRUE(nodata.ok);
  EXPECT_TRUE(nodata.records.empty());

  dns::TResult servfail = dns::Query(kFakeAddress, "servfail.test", TQueryType::MX, 2, kDnsPort);
  EXPECT_FALSE(servfail.ok);
  // A SERVFAIL reply leaves ok false and keeps no records, while rcode still reports 2.
  EXPECT_EQ(servfail.rcode, 2);
  EXPECT_TRUE(servfail.records.empty());

  // A reply with another id is ignored like silence: the query fails after its timeout.
  for (const char* name : {"wrongid.test", "silent.test"}) {
    // A steady clock is used so the measured time cannot jump with wall-clock changes.
    auto t0 = std::chrono::steady_clock::now();
    dns::TResult r = dns::Query(kFakeAddress, name, TQueryType::MX, 1, kDnsPort);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(r.ok) << name;
    EXPECT_TRUE(r.records.empty()) << name;
    EXPECT_FALSE(r.error.empty()) << name;
    // With a one-second timeout the elapsed time must reach about a second (100 ms slack) and stay
    // under three, so a mismatched id neither ends the wait early nor stretches it past that
    // bound.
    EXPECT_GE(ms, 900) << name;
    EXPECT_LT(ms, 3000) << name;
  }

  // Nothing listening: fails, no exception.
  EXPECT_FALSE(dns::Query("127.0.8.250", "order.test", TQueryType::MX, 1, kDnsPort).ok);
  // Not a server address or not a name: fails at once.
  EXPECT_FALSE(dns::Query("", "order.test", TQueryType::MX, 1, kDnsPort).ok);
  EXPECT_FALSE(dns::Query("dns.example", "order.test", TQueryType::MX, 1, kDnsPort).ok);
  EXPECT_FALSE(dns::Query(kFakeAddress, "", TQueryType::MX, 1, kDnsPort).ok);
}

TEST(DnsAddress, DottedIPv4) {
  struct Case {
    const char* text;
    bool ipv4;
  } cases[] = {{"127.0.0.1", true},  {"255.255.255.255", true}, {"0.0.0.0", true},   {"256.0.0.1", false},
               {"1.2.3", false},     {"1.2.3.4.5", false},      {"a.b.c.d", false},  {"mx1.remote.test", false},
               {"1..2.3", false},    {"1.2.3.4.", false},       {"", false},         {"0001.2.3.4", false}};
  // Each case must give exactly four dot-separated decimal parts of 0–255, none empty and no
  // trailing dot; "0001" fails although its value is 1, so more than the numeric value is checked.
  for (const Case& c : cases) EXPECT_EQ(dns::IsIPv4Address(c.text), c.ipv4) << c.text;
}

}  // namespace
}  // namespace qv
