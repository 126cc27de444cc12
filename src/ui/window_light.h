// The activity light: a small filled circle whose colour the server sets
// while it handles a connection request or runs the statistics update.
// Handlers run to their end, so a colour set and reset within one event is
// never seen; the light repaints only when the colour it shows has changed
// once the event is over, which keeps busy serving cheap.
#pragma once

#include <QColor>
#include <QWidget>

#include <cstdint>

namespace gabbleton {

class ActivityLight : public QWidget {
  Q_OBJECT

 public:
  explicit ActivityLight(QWidget* parent = nullptr);

  void SetColor(std::uint32_t rgb);
  QColor color() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RepaintIfChanged();

  QColor fill_;
  QColor painted_;
  bool checkPending_ = false;
};

}  // namespace gabbleton
