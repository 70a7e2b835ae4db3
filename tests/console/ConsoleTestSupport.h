// Helpers of the console tests: controls by object name, answering message
// boxes, waiting on the event loop, and a main window over a temporary store.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <string>

#include "console/uConsoleCommon.h"
#include "console/uMain.h"
#include "console/uPage.h"
#include "directory/ucDomains.h"
#include "support/TempStore.h"

namespace qv::test {

template <class T>
T* Child(QObject* root, const char* name) {
  T* w = root->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << "no control " << name;
  return w;
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline void Spin(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Answers the next message box that opens with `button`; its text goes to
// *text and the number of boxes answered to *count.
class TBoxAnswerer {
 public:
  explicit TBoxAnswerer(QMessageBox::StandardButton button) : button_(button) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        texts_ << box->text();
        formats_ << box->textFormat();
        if (QAbstractButton* b = box->button(button_))
          b->click();
        else
          box->reject();
      }
    });
    timer_.start();
  }
  int Count() const { return static_cast<int>(texts_.size()); }
  QString Text() const { return texts_.isEmpty() ? QString() : texts_.last(); }
  bool AllPlain() const {
    for (auto f : formats_)
      if (f != Qt::PlainText) return false;
    return true;
  }

 private:
  QMessageBox::StandardButton button_;
  QTimer timer_;
  QStringList texts_;
  QList<Qt::TextFormat> formats_;
};

inline QString U(const char* s) { return QString::fromUtf8(s); }

// A store with the given domains (made by the library) and a main window on it.
// A message box that nothing answers fails the test and is closed.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    watchdog_.setInterval(700);
    QObject::connect(&watchdog_, &QTimer::timeout, [this] {
      QList<QMessageBox*> open;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) open << box;
      for (QMessageBox* box : open)
        if (seen_.contains(box)) {
          ADD_FAILURE() << "unanswered message box: " << box->text().toStdString();
          box->reject();
        }
      seen_ = open;
    });
    watchdog_.start();
  }

  void MakeDomains(std::initializer_list<const char*> names) {
    auto domains = MakeRef<TDomains>();
    for (const char* n : names) domains->Add(n);
  }
  console::TfMain& OpenMain(console::TMainOptions options = {}) {
    main_ = std::make_unique<console::TfMain>(std::move(options));
    main_->show();
    QCoreApplication::processEvents();
    return *main_;
  }
  void Select(QTreeWidgetItem* item) {
    ASSERT_NE(item, nullptr);
    main_->Tree()->setCurrentItem(item);
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    if (main_) {
      // Nothing may ask on the way out.
      main_->Context().modified = false;
      main_.reset();
    }
  }

  TempStore store;
  std::unique_ptr<console::TfMain> main_;
  QTimer watchdog_;
  QList<QMessageBox*> seen_;
};

}  // namespace qv::test
