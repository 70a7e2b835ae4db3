#include "console/uPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

TPage::TPage(TConsoleContext& ctx, const QString& title, QWidget* parent) : QWidget(parent), ctx_(ctx), title_(title) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QLabel(title, this);
  bar->setObjectName(QStringLiteral("lbTitle"));
  bar->setTextFormat(Qt::PlainText);
  bar->setAutoFillBackground(true);
  bar->setFrameShape(QFrame::StyledPanel);
  bar->setMargin(6);
  QFont f = bar->font();
  f.setBold(true);
  bar->setFont(f);
  outer->addWidget(bar);
  auto* content = new QWidget(this);
  body_ = new QVBoxLayout(content);
  outer->addWidget(content, 1);
}

TSettingsPage::TSettingsPage(TConsoleContext& ctx, const QString& title, QWidget* parent) : TPage(ctx, title, parent) {}

void TSettingsPage::AddSaveRow() {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  save_ = new QPushButton(QStringLiteral("保存"), this);
  save_->setObjectName(QStringLiteral("bnSave"));
  save_->setEnabled(false);
  connect(save_, &QPushButton::clicked, this, [this] { Save(); });
  row->addWidget(save_);
  Body()->addLayout(row);
}

void TSettingsPage::PageShow() {
  filling_ = true;
  Guarded(this, [this] { Load(); });
  filling_ = false;
  ctx_.modified = false;
  if (save_) save_->setEnabled(false);
}

bool TSettingsPage::PageHide() {
  if (!ctx_.modified) return true;
  if (!AskYesNo(this, QStringLiteral("设置已被修改, 您要保存吗?"))) {
    ctx_.modified = false;
    return true;
  }
  return Save();
}

bool TSettingsPage::Save() {
  if (!Guarded(this, [this] { Store(); })) return false;
  ctx_.modified = false;
  if (save_) save_->setEnabled(false);
  return true;
}

void TSettingsPage::MarkModified() {
  if (filling_) return;
  ctx_.modified = true;
  if (save_) save_->setEnabled(true);
}

void TSettingsPage::Watch(QLineEdit* w) { connect(w, &QLineEdit::textChanged, this, [this] { MarkModified(); }); }
void TSettingsPage::Watch(QSpinBox* w) {
  connect(w, &QSpinBox::valueChanged, this, [this] { MarkModified(); });
}
void TSettingsPage::Watch(QCheckBox* w) { connect(w, &QCheckBox::toggled, this, [this] { MarkModified(); }); }
void TSettingsPage::Watch(QComboBox* w) {
  connect(w, &QComboBox::currentIndexChanged, this, [this] { MarkModified(); });
}
void TSettingsPage::Watch(QPlainTextEdit* w) {
  connect(w, &QPlainTextEdit::textChanged, this, [this] { MarkModified(); });
}

QSpinBox* NewSpin(const QString& objectName, int minimum, int maximum, QWidget* parent) {
  auto* s = new QSpinBox(parent);
  s->setObjectName(objectName);
  s->setRange(minimum, maximum);
  s->setMinimumWidth(90);
  return s;
}

QLabel* NewLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QCheckBox* NewCheck(const QString& objectName, const QString& caption, QWidget* parent) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(objectName);
  return c;
}

QPlainTextEdit* NewMemo(const QString& objectName, QWidget* parent) {
  auto* m = new QPlainTextEdit(parent);
  m->setObjectName(objectName);
  m->setLineWrapMode(QPlainTextEdit::NoWrap);
  return m;
}

namespace {
std::int32_t Clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

int BytesToMB(std::int64_t bytes) { return Clamp32(bytes / kBytesPerMB); }
std::int32_t MBToBytes(std::int64_t mb) { return Clamp32(mb * kBytesPerMB); }
int SecondsToMinutes(std::int64_t seconds) { return Clamp32(seconds / 60); }
std::int32_t MinutesToSeconds(std::int64_t minutes) { return Clamp32(minutes * 60); }

}  // namespace qv::console
