// The DNS test window against a scripted DNS server on loopback.
#include <QListWidget>
#include <QPushButton>

#include <fstream>

#include "ConsoleTestSupport.h"
#include "console/uDNSTest.h"
#include "support/PeerProcess.h"

namespace qv::test {
namespace {

constexpr const char* kAddress = "127.0.0.68";
constexpr int kPort = 5368;

class DnsTestWindowTest : public ConsoleTest {
 protected:
  bool StartFake(const std::string& rules) {
    const std::string file = store.path("dns-rules.txt");
    std::ofstream(file) << rules;
    return dns_.Start({"/usr/bin/python3", PeerScript("fake_dns.py"), kAddress, std::to_string(kPort), file}) &&
           dns_.WaitLine("ready");
  }
  // Runs the window's test and closes it when it shows its result; returns the lines.
  QStringList RunWindow(console::TfDNSTest& w, const QString& domain) {
    w.SetTargetForTesting(kPort, domain);
    QStringList lines;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (!w.isModal() || !w.isVisible()) return;
      for (int i = 0; i < w.findChild<QListWidget*>(QStringLiteral("lbResult"))->count(); ++i)
        lines << w.findChild<QListWidget*>(QStringLiteral("lbResult"))->item(i)->text();
      w.findChild<QPushButton*>(QStringLiteral("bnClose"))->click();
      closer.stop();
    });
    closer.start();
    w.Run(QString::fromLatin1(kAddress), 2);
    return lines;
  }
  PeerProcess dns_;
};

TEST_F(DnsTestWindowTest, ListsExchangersFallsBackToAddressesAndReportsFailure) {
  ASSERT_TRUE(StartFake("mx.test MX answer 10:mx1.mx.test 20:mx2.mx.test\n"
                        "aonly.test MX nodata\n"
                        "aonly.test A answer 192.0.2.1\n"
                        "broken.test MX servfail\n"));
  console::TfDNSTest w;
  EXPECT_EQ(RunWindow(w, U("mx.test")).join(QLatin1Char('|')), U("mx1.mx.test=10|mx2.mx.test=20"));
  EXPECT_EQ(RunWindow(w, U("aonly.test")).join(QLatin1Char('|')), U("192.0.2.1=10"));
  // A failed MX query: "Error!", and the list keeps what it showed.
  TBoxAnswerer ok(QMessageBox::Ok);
  EXPECT_EQ(RunWindow(w, U("broken.test")).join(QLatin1Char('|')), U("192.0.2.1=10"));
  EXPECT_EQ(ok.Count(), 1);
  EXPECT_EQ(ok.Text(), U("Error!"));
}

}  // namespace
}  // namespace qv::test
