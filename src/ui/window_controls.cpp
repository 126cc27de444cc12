#include "ui/window_controls.h"

#include <QTabBar>
#include <QVariant>

#include <algorithm>

namespace gabbleton {

namespace {

class FixedHeightTabBar : public QTabBar {
 public:
  FixedHeightTabBar(int height, QWidget* parent) : QTabBar(parent), height_(height) {}

 protected:
  QSize tabSizeHint(int index) const override {
    QSize size = QTabBar::tabSizeHint(index);
    size.setHeight(height_);
    return size;
  }
  QSize minimumTabSizeHint(int index) const override {
    QSize size = QTabBar::minimumTabSizeHint(index);
    size.setHeight(height_);
    return size;
  }

 private:
  int height_;
};

}  // namespace

TabControl::TabControl(int stripHeight, QWidget* parent) : QTabWidget(parent) {
  auto* strip = new FixedHeightTabBar(stripHeight, this);
  strip->setExpanding(false);
  strip->setDrawBase(true);
  setTabBar(strip);
}

namespace {
constexpr const char* TypingLimitProperty = "typingLimit";
}

void SetTypingLimit(QLineEdit* box, int limit) {
  box->setProperty(TypingLimitProperty, limit);
  box->setMaxLength(limit);
  QObject::connect(box, &QLineEdit::textEdited, box, [box, limit](const QString& text) {
    const qsizetype length = std::max<qsizetype>(limit, text.size());
    if (box->maxLength() > length) box->setMaxLength(static_cast<int>(length));
  });
}

void ShowWholeText(QLineEdit* box, const QString& text) {
  const QVariant limit = box->property(TypingLimitProperty);
  if (limit.isValid()) {
    box->setMaxLength(static_cast<int>(std::max<qsizetype>(limit.toInt(), text.size())));
  }
  box->setText(text);
}

void GreyableCheckBox::nextCheckState() {
  setCheckState(checkState() == Qt::Unchecked ? Qt::Checked : Qt::Unchecked);
}

}  // namespace gabbleton
