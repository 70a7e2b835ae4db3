// qvconsole_shots <directory>: opens the console on a temporary store with one
// domain, selects every node of the tree (and every tab of the general page)
// and saves one PNG of the main window per view. Fails (exit 1) when a
// character of a caption has no glyph in any of the console's fonts; pixels
// are not compared. Meant to run under Xvfb (xvfb-run).
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QRawFont>
#include <QSet>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdio>

#include "console/uConsoleCommon.h"
#include "console/uMain.h"
#include "console/uPage.h"
#include "directory/ucDomains.h"
#include "support/TempStore.h"

namespace {

using namespace qv;
using namespace qv::console;

QList<QRawFont> Fonts() {
  QList<QRawFont> fonts;
  for (const QString& family : CjkFamilies()) {
    QFont f(family);
    f.setPointSize(9);
    fonts << QRawFont::fromFont(f);
  }
  fonts << QRawFont::fromFont(QApplication::font());
  return fonts;
}

// Every caption the user sees in `w`: window title, menus, tree, labels,
// buttons, group boxes, tabs.
QStringList Captions(QMainWindow& w) {
  QStringList texts{w.windowTitle()};
  for (QAction* menu : w.menuBar()->actions()) {
    texts << menu->text();
    if (menu->menu())
      for (QAction* a : menu->menu()->actions()) texts << a->text();
  }
  for (QTreeWidgetItemIterator it(w.findChild<QTreeWidget*>()); *it; ++it) texts << (*it)->text(0);
  for (QWidget* c : w.findChildren<QWidget*>()) {
    if (!c->isVisible()) continue;
    if (auto* l = qobject_cast<QLabel*>(c)) texts << l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(c)) texts << b->text();
    if (auto* g = qobject_cast<QGroupBox*>(c)) texts << g->title();
    if (auto* t = qobject_cast<QTabBar*>(c))
      for (int i = 0; i < t->count(); ++i) texts << t->tabText(i);
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  PrepareApplication();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("console-shots");
  QDir().mkpath(out);
  test::TempStore store;
  MakeRef<TDomains>()->Add("example.test");

  TfMain w;
  w.resize(1100, 720);
  w.show();
  QApplication::processEvents();

  const QList<QRawFont> fonts = Fonts();
  QSet<char32_t> missing;
  int shot = 0;
  auto take = [&](const QString& name) {
    QApplication::processEvents();
    const QString file = QStringLiteral("%1/%2-%3.png").arg(out).arg(++shot, 2, 10, QLatin1Char('0')).arg(name);
    if (!w.grab().save(file)) std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
    for (const QString& text : Captions(w))
      for (char32_t c : text.toUcs4()) {
        if (c <= 0x20 || c == U'&') continue;
        bool found = false;
        for (const QRawFont& f : fonts) found = found || (f.isValid() && f.supportsCharacter(c));
        if (!found) missing.insert(c);
      }
  };

  QTreeWidget* tree = w.Tree();
  int node = 0;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    tree->setCurrentItem(*it);
    const QString name = QStringLiteral("node%1").arg(++node);
    take(name);
    if (auto* tabs = w.ShownPage() ? w.ShownPage()->findChild<QTabWidget*>() : nullptr)
      for (int i = 1; i < tabs->count(); ++i) {
        if (!tabs->isTabVisible(i)) continue;
        tabs->setCurrentIndex(i);
        take(name + QStringLiteral("-tab%1").arg(i));
      }
  }
  std::printf("%d screenshots in %s\n", shot, qPrintable(out));
  if (!missing.isEmpty()) {
    for (char32_t c : missing) std::fprintf(stderr, "no glyph for U+%04X\n", static_cast<unsigned>(c));
    return 1;
  }
  return 0;
}
