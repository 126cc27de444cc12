// The activity light: a small filled circle whose colour the server sets
// while it handles a connection request or runs the statistics update.
// Handlers run to their end, so a colour set and reset within one event
// would never be painted; each red or yellow phase is therefore held on
// screen for a tenth of a second before the next colour shows.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace gabbleton {

class ActivityLight : public QWidget {
  Q_OBJECT

 public:
  // How long a red or yellow phase stays on screen at least.
  static constexpr int HoldMs = 100;

  explicit ActivityLight(QWidget* parent = nullptr);

  void SetColor(std::uint32_t rgb);
  // The colour on screen now (a held phase may still cover a newer one).
  QColor color() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Show(const QColor& color);
  void HoldEnded();

  QColor shown_;
  // The colour the server set last: shown once no phase is held any more.
  QColor latest_;
  // Phases set while another was held, each shown in turn; a colour
  // appears here once at most, so the queue stays short under load.
  std::vector<QColor> waiting_;
  QTimer hold_;
};

}  // namespace gabbleton
