#include "console/uConsoleCommon.h"

#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <clocale>
#include <exception>

#include "automation/Errors.h"

namespace qv::console {

QStringList CjkFamilies() {
  return {QStringLiteral("Noto Serif CJK SC"), QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Sans CJK SC"),
          QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("宋体")};
}

QFont PageFont() {
  QFont f;
  f.setFamilies(CjkFamilies());
  f.setPointSize(9);
  return f;
}

void PrepareApplication() {
  // QApplication has just called setlocale(LC_ALL, "") for the desktop locale.
  std::setlocale(LC_NUMERIC, "C");
  ::umask(007);
  QApplication::setFont(PageFont());
}

QString BoxTitle() { return QStringLiteral("Quorvex"); }

namespace {

int Box(QWidget* parent, QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton def) {
  QMessageBox box(icon, BoxTitle(), text, buttons, parent);
  box.setObjectName(QStringLiteral("MessageBox"));
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(def);
  return box.exec();
}

}  // namespace

void ShowError(QWidget* parent, const QString& text) {
  Box(parent, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
}

void ShowInfo(QWidget* parent, const QString& text) {
  Box(parent, QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool AskYesNo(QWidget* parent, const QString& text) {
  return Box(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

bool Guarded(QWidget* parent, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const EQuorvexError& e) {
    ShowError(parent, Q(e.message()));
  } catch (const std::exception& e) {
    ShowError(parent, Q(e.what()));
  }
  return false;
}

QString MemberToLines(const std::string& text) {
  QString s = Q(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  if (s.endsWith(QLatin1Char('\n'))) s.chop(1);
  return s;
}

std::string LinesToMember(const QString& text) {
  QString s = text;
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return S(s);
}

}  // namespace qv::console
