#include "ShotSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

#include "console/uConsoleCommon.h"

namespace qv::console::shots {

QStringList VisibleCaptions(QWidget* root) {
  QStringList texts{root->windowTitle()};
  for (QWidget* c : root->findChildren<QWidget*>()) {
    if (!c->isVisible()) continue;
    if (auto* l = qobject_cast<QLabel*>(c)) texts << l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(c)) texts << b->text();
    if (auto* g = qobject_cast<QGroupBox*>(c)) texts << g->title();
    if (auto* cb = qobject_cast<QComboBox*>(c))
      for (int i = 0; i < cb->count(); ++i) texts << cb->itemText(i);
    if (auto* t = qobject_cast<QTabBar*>(c))
      for (int i = 0; i < t->count(); ++i) texts << t->tabText(i);
    if (auto* m = qobject_cast<QMenuBar*>(c))
      for (QAction* menu : m->actions()) {
        texts << menu->text();
        if (menu->menu())
          for (QAction* a : menu->menu()->actions()) texts << a->text();
      }
    if (auto* tree = qobject_cast<QTreeWidget*>(c)) {
      for (int i = 0; i < tree->columnCount(); ++i) texts << tree->headerItem()->text(i);
      for (QTreeWidgetItemIterator it(tree); *it; ++it)
        for (int i = 0; i < tree->columnCount(); ++i) texts << (*it)->text(i);
    }
  }
  return texts;
}

TShots::TShots(QString outDir) : out_(std::move(outDir)) {
  for (const QString& family : CjkFamilies()) {
    QFont f(family);
    f.setPointSize(9);
    fonts_ << QRawFont::fromFont(f);
  }
  fonts_ << QRawFont::fromFont(QApplication::font());
  QDir().mkpath(out_);
}

void TShots::Save(QWidget* widget, const QString& name) {
  QApplication::processEvents();
  const QString file = QStringLiteral("%1/%2-%3.png").arg(out_).arg(++shot_, 2, 10, QLatin1Char('0')).arg(name);
  if (!widget->grab().save(file)) Fail(QStringLiteral("cannot save ") + file);
  for (const QString& text : VisibleCaptions(widget))
    for (char32_t ch : text.toUcs4()) {
      if (ch <= 0x20 || ch == U'&') continue;
      bool found = false;
      for (const QRawFont& f : fonts_) found = found || (f.isValid() && f.supportsCharacter(ch));
      if (!found) missing_.insert(ch);
    }
  if (extraCheck) extraCheck(widget);
}

void TShots::Dialog(const char* objectName, const std::function<void()>& open, const QString& name, bool everyTab) {
  QTimer::singleShot(300, [this, objectName, name, everyTab] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QDialog*>(top);
      if (!d || !d->isVisible() || d->objectName() != QLatin1String(objectName)) continue;
      Save(d, name);
      if (auto* tabs = everyTab ? d->findChild<QTabWidget*>() : nullptr)
        for (int i = 1; i < tabs->count(); ++i) {
          tabs->setCurrentIndex(i);
          Save(d, name + QStringLiteral("-tab%1").arg(i));
        }
      d->reject();
    }
  });
  open();
}

void TShots::Fail(const QString& what) {
  std::fprintf(stderr, "%s\n", qPrintable(what));
  ++failures_;
}

int TShots::Finish() const {
  std::printf("%d screenshots in %s\n", shot_, qPrintable(out_));
  for (char32_t c : missing_) std::fprintf(stderr, "no glyph for U+%04X\n", static_cast<unsigned>(c));
  return failures_ == 0 && missing_.isEmpty() ? 0 : 1;
}

}  // namespace qv::console::shots
