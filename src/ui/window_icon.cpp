#include "ui/window_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace gabbleton {

namespace {

// A rounded bubble with a tail at its lower left (or right when mirrored).
QPainterPath Bubble(const QRectF& body, bool tailRight) {
  QPainterPath path;
  path.addRoundedRect(body, body.height() * 0.3, body.height() * 0.3);
  const qreal tailX = tailRight ? body.right() - body.width() * 0.3 : body.left() + body.width() * 0.3;
  const qreal tipX = tailRight ? body.right() - body.width() * 0.1 : body.left() + body.width() * 0.1;
  QPainterPath tail;
  tail.moveTo(tailX - body.width() * 0.12, body.bottom() - 1);
  tail.lineTo(tipX, body.bottom() + body.height() * 0.35);
  tail.lineTo(tailX + body.width() * 0.12, body.bottom() - 1);
  tail.closeSubpath();
  return path.united(tail);
}

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 32.0, size / 32.0);
  painter.setPen(QPen(QColor(20, 60, 120), 1.2));
  painter.setBrush(QColor(70, 140, 220));
  painter.drawPath(Bubble(QRectF(1.5, 2.5, 20, 13), false));
  painter.setPen(QPen(QColor(120, 70, 10), 1.2));
  painter.setBrush(QColor(250, 190, 60));
  painter.drawPath(Bubble(QRectF(10.5, 12.5, 20, 13), true));
  // Three dots of talk in the front bubble.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(120, 70, 10));
  for (int i = 0; i < 3; ++i) painter.drawEllipse(QPointF(15.5 + i * 5.5, 19), 1.5, 1.5);
  return pixmap;
}

}  // namespace

QIcon GabbletonIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addPixmap(DrawIcon(size));
  return icon;
}

}  // namespace gabbleton
