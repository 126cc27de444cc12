#include "ui/window_light.h"

#include <QPainter>

#include "server/server.h"

namespace gabbleton {

namespace {
const QColor LightBorder(192, 192, 192);
}

ActivityLight::ActivityLight(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("UpdateLight"));
  SetColor(LightGreen);
}

void ActivityLight::SetColor(std::uint32_t rgb) {
  const QColor color(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                     static_cast<int>(rgb & 0xFF));
  if (color == fill_) return;
  fill_ = color;
  if (checkPending_) return;
  checkPending_ = true;
  QMetaObject::invokeMethod(this, &ActivityLight::RepaintIfChanged, Qt::QueuedConnection);
}

void ActivityLight::RepaintIfChanged() {
  checkPending_ = false;
  if (fill_ != painted_) update();
}

void ActivityLight::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(LightBorder, 1));
  painter.setBrush(fill_);
  painted_ = fill_;
  // Half a pixel in, so the border stays inside the widget.
  painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace gabbleton
