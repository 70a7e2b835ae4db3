// What the screenshot programs share: saving numbered PNGs of console views
// and checking that every caption the user sees has a glyph in one of the
// console's fonts (pixels are not compared).
#pragma once

#include <QList>
#include <QRawFont>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace qv::console::shots {

// Every caption shown in `root` and its visible children: window title, menu
// bar entries, labels, buttons, group boxes, combo box items, tabs, tree
// headers and items.
QStringList VisibleCaptions(QWidget* root);

class TShots {
 public:
  // Loads the console's fonts and creates `outDir`.
  explicit TShots(QString outDir);

  // Saves `widget` as <out>/<NN>-<name>.png, checks its captions and runs
  // the extra check (when set) on it.
  void Save(QWidget* widget, const QString& name);
  // Shoots the dialog named `objectName` once `open` has shown it (every
  // further tab too when `everyTab`), then rejects it.
  void Dialog(const char* objectName, const std::function<void()>& open, const QString& name, bool everyTab);
  // A failure found by a program's own checks.
  void Fail(const QString& what);

  // Prints the count and every missing glyph; the program's exit code.
  int Finish() const;

  std::function<void(QWidget*)> extraCheck;

 private:
  QString out_;
  QList<QRawFont> fonts_;
  QSet<char32_t> missing_;
  int shot_ = 0;
  int failures_ = 0;
};

}  // namespace qv::console::shots
