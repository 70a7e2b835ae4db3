// Helpers of the account page tests: a domain without limits, modal dialogs
// driven while they run, rows of a list by their first column.
#pragma once

#include <QDialog>
#include <QHeaderView>
#include <QTreeWidget>

#include "ConsoleTestSupport.h"
#include "directory/ucDomain.h"
#include "directory/ucUsers.h"

namespace qv::test {

// Runs `trigger` (which opens a modal dialog named `name`) and, once the
// dialog shows, `drive` on it. `drive` must close the dialog (OK or Cancel).
inline bool WithDialog(const char* name, const std::function<void()>& trigger,
                       const std::function<void(QDialog*)>& drive) {
  bool ran = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (ran) return;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QDialog*>(w);
      if (!d || !d->isVisible() || d->objectName() != QLatin1String(name)) continue;
      ran = true;
      poll.stop();
      drive(d);
      if (d->isVisible()) {
        ADD_FAILURE() << name << " left open";
        d->reject();
      }
      return;
    }
  });
  poll.start();
  trigger();
  poll.stop();
  EXPECT_TRUE(ran) << name << " never opened";
  return ran;
}

inline QTreeWidgetItem* Row(QTreeWidget* list, const QString& first) {
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(0) == first) return list->topLevelItem(i);
  return nullptr;
}

inline QStringList Column(QTreeWidget* list, int column) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(column);
  return out;
}

inline void SelectOnly(QTreeWidget* list, QTreeWidgetItem* item) {
  ASSERT_NE(item, nullptr);
  list->clearSelection();
  list->setCurrentItem(item);
  item->setSelected(true);
}

class AccountPageTest : public ConsoleTest {
 protected:
  // A domain that takes any number of accounts and any quota, without the
  // administrator account a new domain gets.
  void MakeOpenDomain(const char* name) {
    MakeDomains({name});
    auto d = MakeRef<TDomain>();
    d->BindDomain(name);
    d->put_MaxUserNum(0);
    d->put_SpaceQuota(-1);
    d->SetInfo();
    d->get_Users()->Delete("admin");
  }
  std::string UserIni(const std::string& domain, const std::string& user) const {
    return store.get("Domains/" + domain + "/Users/" + user + "/User.ini");
  }
  static bool Has(const std::string& text, const std::string& line) {
    return text.find(line + "\r\n") != std::string::npos;
  }
};

}  // namespace qv::test
