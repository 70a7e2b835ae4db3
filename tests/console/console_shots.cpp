// qvconsole_shots <directory>: opens the console on a temporary store with one
// domain, selects every node of the tree (and every tab of the general page)
// and saves one PNG of the main window per view. Fails (exit 1) when a
// character of a caption has no glyph in any of the console's fonts; pixels
// are not compared. Meant to run under Xvfb (xvfb-run).
#include <QApplication>
#include <QTabWidget>
#include <QTreeWidget>

#include "console/uConsoleCommon.h"
#include "console/uMain.h"
#include "console/uPage.h"
#include "directory/ucDomains.h"
#include "ShotSupport.h"
#include "support/TempStore.h"

using namespace qv;
using namespace qv::console;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  PrepareApplication();
  shots::TShots shots(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("console-shots"));
  test::TempStore store;
  MakeRef<TDomains>()->Add("example.test");

  TfMain w;
  w.resize(1100, 720);
  w.show();
  QApplication::processEvents();

  auto take = [&](const QString& name) { shots.Save(&w, name); };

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
  return shots.Finish();
}
