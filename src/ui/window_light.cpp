#include "ui/window_light.h"

#include <QPainter>

#include <algorithm>

#include "server/server.h"

namespace gabbleton {

namespace {

const QColor LightBorder(192, 192, 192);

QColor FromRgb(std::uint32_t rgb) {
  return QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                static_cast<int>(rgb & 0xFF));
}

}  // namespace

ActivityLight::ActivityLight(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("UpdateLight"));
  hold_.setSingleShot(true);
  // A coarse timer may end a phase early; the hold is the point.
  hold_.setTimerType(Qt::PreciseTimer);
  hold_.setInterval(HoldMs);
  connect(&hold_, &QTimer::timeout, this, [this] { HoldEnded(); });
  latest_ = FromRgb(LightGreen);
  Show(latest_);
}

void ActivityLight::SetColor(std::uint32_t rgb) {
  latest_ = FromRgb(rgb);
  if (!hold_.isActive()) {
    Show(latest_);
    return;
  }
  // Green is the rest between phases: it shows once the held ones are over.
  if (latest_ == FromRgb(LightGreen) || latest_ == shown_) return;
  if (std::find(waiting_.begin(), waiting_.end(), latest_) == waiting_.end()) {
    waiting_.push_back(latest_);
  }
}

void ActivityLight::HoldEnded() {
  if (!waiting_.empty()) {
    const QColor next = waiting_.front();
    waiting_.erase(waiting_.begin());
    Show(next);
    return;
  }
  if (latest_ != shown_) Show(latest_);
}

void ActivityLight::Show(const QColor& color) {
  if (color != FromRgb(LightGreen)) hold_.start();
  if (color == shown_) return;
  shown_ = color;
  update();
}

void ActivityLight::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(LightBorder, 1));
  painter.setBrush(shown_);
  // Half a pixel in, so the border stays inside the widget.
  painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace gabbleton
