// qvconsole: the administration console.
#include <QApplication>

#include "console/uConsoleCommon.h"
#include "console/uMain.h"

// Creates the Qt application before any widget, then shows the main window and runs the event
// loop.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qv::console::PrepareApplication();
  qv::console::TfMain window;
  window.show();
  return app.exec();
}
