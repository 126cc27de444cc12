// The activity light: a small filled circle whose colour the server sets
// while it handles a connection request or runs the statistics update.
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
  QColor fill_;
};

}  // namespace gabbleton
