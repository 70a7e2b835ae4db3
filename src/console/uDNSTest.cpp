/*
 * Builds the DNS test window and runs one blocking lookup while a wait panel covers the fields.
 * Resolve asks for MX records and, when the server answers with no exchangers, asks for A records,
 * writing each address with the preference 10.
 */
#include "console/uDNSTest.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "console/uConsoleCommon.h"
#include "service/uDns.h"

namespace qv::console {

TfDNSTest::TfDNSTest(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TfDNSTest"));
  setWindowTitle(QStringLiteral("DNS Test"));
  auto* g = new QGridLayout(this);
  g->addWidget(NewLabelText(QStringLiteral("DNS Server")), 0, 0);
  lbServer = NewLabelText({});
  lbServer->setObjectName(QStringLiteral("lbServer"));
  g->addWidget(lbServer, 0, 1);
  g->addWidget(NewLabelText(QStringLiteral("Domain")), 1, 0);
  lbDomain = NewLabelText({});
  lbDomain->setObjectName(QStringLiteral("lbDomain"));
  g->addWidget(lbDomain, 1, 1);
  g->addWidget(NewLabelText(QStringLiteral("Result")), 2, 0, Qt::AlignTop);
  lbResult = new QListWidget(this);
  lbResult->setObjectName(QStringLiteral("lbResult"));
  lbResult->setSelectionMode(QAbstractItemView::NoSelection);
  g->addWidget(lbResult, 2, 1);
  pnWait = NewLabelText(QStringLiteral("Resolving the domain, wait moment..."));
  pnWait->setObjectName(QStringLiteral("pnWait"));
  pnWait->setAlignment(Qt::AlignCenter);
  pnWait->setAutoFillBackground(true);
  pnWait->hide();
  // The wait panel spans rows 0 to 2 and both columns, so it hides the fields while shown.
  g->addWidget(pnWait, 0, 0, 3, 2);
  bnClose = new QPushButton(QStringLiteral("Close"), this);
  bnClose->setObjectName(QStringLiteral("bnClose"));
  g->addWidget(bnClose, 3, 1, Qt::AlignRight);
  connect(bnClose, &QPushButton::clicked, this, &QDialog::accept);
  resize(360, 260);
}

QLabel* TfDNSTest::NewLabelText(const QString& text) {
  auto* l = new QLabel(text, this);
  l->setTextFormat(Qt::PlainText);
  return l;
}

bool TfDNSTest::Resolve(const QString& server, const QString& domain, int timeoutSeconds, int port,
                        QStringList& lines) {
  lines.clear();
  // Only the server text is trimmed; the domain is passed as given.
  const std::string host = S(server.trimmed());
  const std::string name = S(domain);
  const dns::TResult mx = dns::Query(host, name, dns::TQueryType::MX, timeoutSeconds, port);
  if (!mx.ok) return false;
  for (const auto& e : mx.Exchangers()) lines << Q(e.host) + QLatin1Char('=') + QString::number(e.preference);
  // The A fallback runs only when the MX query succeeded but yielded nothing; a failed A query
  // still returns true with an empty list.
  if (lines.isEmpty()) {
    const dns::TResult a = dns::Query(host, name, dns::TQueryType::A, timeoutSeconds, port);
    if (a.ok)
      for (const auto& ip : a.Addresses()) lines << Q(ip) + QStringLiteral("=10");
  }
  return true;
}

void TfDNSTest::Run(const QString& server, int timeoutSeconds) {
  lbServer->setText(server);
  lbDomain->setText(domain_);
  pnWait->show();
  pnWait->raise();
  show();
  // Lets the window and the wait panel paint before the lookup blocks the event loop.
  QApplication::processEvents();
  QStringList lines;
  const bool ok = Resolve(server, domain_, timeoutSeconds, port_, lines);
  // Hidden so that exec() shows the window again, now modally.
  hide();
  pnWait->hide();
  if (!ok) {
    // On failure the list keeps its previous contents and the window still opens.
    ShowError(parentWidget(), QStringLiteral("Error!"));
  } else {
    lbResult->clear();
    lbResult->addItems(lines);
  }
  exec();
}

}  // namespace qv::console
