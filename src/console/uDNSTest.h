// The DNS test window "DNS Test": asks one DNS server for the mail exchangers
// of a fixed test domain (falling back to its addresses) and lists them.
#pragma once

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace qv::console {

class TfDNSTest : public QDialog {
  Q_OBJECT
 public:
  explicit TfDNSTest(QWidget* parent = nullptr);

  // The fixed domain every test asks about.
  static QString TestDomain() { return QStringLiteral("example.com"); }

  // Runs one test against `server` and shows the result modally until "Close".
  void Run(const QString& server, int timeoutSeconds);

  // The result lines of a test ("host=preference", "address=10"); false when
  // the MX query failed. Used by Run; tests call it with a port of their own.
  static bool Resolve(const QString& server, const QString& domain, int timeoutSeconds, int port,
                      QStringList& lines);

  // Internal API for tests: the DNS port and domain the window asks.
  void SetTargetForTesting(int port, const QString& domain) {
    port_ = port;
    domain_ = domain;
  }

 private:
  QLabel* NewLabelText(const QString& text);

  QLabel* lbServer;
  QLabel* lbDomain;
  QListWidget* lbResult;
  QLabel* pnWait;
  QPushButton* bnClose;
  int port_ = 53;
  QString domain_ = TestDomain();
};

}  // namespace qv::console
