// Shared helpers of the administration console: text conversion between the
// library (UTF-8 std::string) and Qt, the page font, the standard message
// boxes (always plain text: data never renders as markup) and the one catcher
// that turns a library error into the standard error box.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QWidget;

namespace qv::console {

inline QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string S(const QString& s) { return s.toUtf8().toStdString(); }

// The CJK family list of every page, in order of preference; fontconfig knows
// no alias for the classic family name, so the installed CJK families come first.
QStringList CjkFamilies();
// The page font: the families above, 9 point.
QFont PageFont();

// Process set-up right after the application object exists: numbers in the C
// locale (a desktop locale must never turn "45678.5" into "45678,5"), the
// umask that keeps files written by the console usable by the service's group,
// and the application font.
void PrepareApplication();

// The title of the message boxes.
QString BoxTitle();
void ShowError(QWidget* parent, const QString& text);
void ShowInfo(QWidget* parent, const QString& text);
// A confirmation with Yes and No; true for Yes.
bool AskYesNo(QWidget* parent, const QString& text);

// Runs `fn`; a library error (or any other exception) shows its text in the
// standard error box. Returns whether `fn` completed.
bool Guarded(QWidget* parent, const std::function<void()>& fn);

// Whether focus came from the user moving into a field (mouse, Tab, a
// shortcut), not from a window being activated again: such focus selects the
// field's choice in the dialogs that pair fields with radio buttons.
inline bool ChosenByUser(Qt::FocusReason reason) {
  return reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
         reason == Qt::ShortcutFocusReason;
}

// Member text (entries each followed by CR LF, or joined by CR LF) to the
// lines of a multi-line field, and back (lines joined by CR LF).
QString MemberToLines(const std::string& text);
std::string LinesToMember(const QString& text);

}  // namespace qv::console
