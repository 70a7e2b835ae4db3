// The page framework of the console. Every page is a TPage: created once at
// program start, embedded in the main window's page area while its tree node
// is selected. The main window calls PageShow after embedding and PageHide
// before another page (or another domain) takes its place.
//
// TSettingsPage adds the load-edit-save cycle of the settings pages:
//   Show  fill the controls from the library (Load) under a fill guard, so
//         nothing filled by code counts as an edit; clear the modified flag;
//         disable "保存".
//   Edit  any change of a watched control sets the flag and enables "保存".
//   Save  Store() puts the members and calls SetInfo; a library error shows
//         the error box and leaves the flag set and "保存" enabled.
//   Hide  with the flag set, asks "设置已被修改, 您要保存吗?"; Yes saves (a
//         failed save keeps the page), No discards the edits.
#pragma once

#include <QWidget>

#include <cstdint>

class QLabel;
class QVBoxLayout;
class QPushButton;
class QLineEdit;
class QSpinBox;
class QCheckBox;
class QComboBox;
class QPlainTextEdit;

namespace qv::console {

struct TConsoleContext;

class TPage : public QWidget {
  Q_OBJECT
 public:
  TPage(TConsoleContext& ctx, const QString& title, QWidget* parent = nullptr);

  QString Title() const { return title_; }
  // Called after the page is embedded and visible.
  virtual void PageShow() {}
  // Called before the page leaves; false keeps it (the selection goes back).
  virtual bool PageHide() { return true; }

 protected:
  // The layout below the title bar that the page fills.
  QVBoxLayout* Body() const { return body_; }
  TConsoleContext& ctx_;

 private:
  QString title_;
  QVBoxLayout* body_ = nullptr;
};

class TSettingsPage : public TPage {
  Q_OBJECT
 public:
  TSettingsPage(TConsoleContext& ctx, const QString& title, QWidget* parent = nullptr);

  void PageShow() override;
  bool PageHide() override;
  // Runs Store; true when every member was put and SetInfo succeeded.
  bool Save();
  QPushButton* SaveButton() const { return save_; }

 protected:
  virtual void Load() = 0;   // GetInfo and fill the controls
  virtual void Store() = 0;  // put the members and SetInfo (throws on failure)

  // Adds the save button row at the bottom of the page.
  void AddSaveRow();
  bool Filling() const { return filling_; }
  void MarkModified();

  // Watched controls: a change outside the fill sets the modified flag.
  void Watch(QLineEdit* w);
  void Watch(QSpinBox* w);
  void Watch(QCheckBox* w);
  void Watch(QComboBox* w);
  void Watch(QPlainTextEdit* w);

 private:
  QPushButton* save_ = nullptr;
  bool filling_ = false;
};

// A spin field for whole numbers with its range (Qt's default 0..99 never
// stands for a member's range).
QSpinBox* NewSpin(const QString& objectName, int minimum, int maximum, QWidget* parent = nullptr);
QLabel* NewLabel(const QString& text, QWidget* parent = nullptr);
QCheckBox* NewCheck(const QString& objectName, const QString& caption, QWidget* parent);
// A multi-line field without wrapping (one entry a line).
QPlainTextEdit* NewMemo(const QString& objectName, QWidget* parent);

// Unit conversions of the settings pages, in 64-bit arithmetic: the field
// ranges keep every product within the 32-bit member.
inline constexpr int kBytesPerMB = 1048576;
inline constexpr int kMaxMB = 2147483647 / kBytesPerMB;       // 2047
inline constexpr int kMaxMinutes = 2147483647 / 60;           // 35791394
int BytesToMB(std::int64_t bytes);
std::int32_t MBToBytes(std::int64_t mb);
int SecondsToMinutes(std::int64_t seconds);
std::int32_t MinutesToSeconds(std::int64_t minutes);

}  // namespace qv::console
