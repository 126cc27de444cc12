// Small widget kinds the operator window needs beyond Qt's stock ones.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>

namespace gabbleton {

// A tab control whose tab strip has a fixed height, so the places of the
// controls on its pages can be measured from the control's own top left.
class TabControl : public QTabWidget {
 public:
  TabControl(int stripHeight, QWidget* parent);
};

// A text box's typing limit. The operator cannot type the text longer than
// the limit, while a longer text put in by the program (a value read from
// the settings file) is shown whole: the box's maximum length is raised to
// hold it and falls back to the limit as the operator shortens the text.
void SetTypingLimit(QLineEdit* box, int limit);
// Shows text in the box whole, whatever its typing limit.
void ShowWholeText(QLineEdit* box, const QString& text);

// A check box that shows all three states but that the operator can only
// tick or clear: a click on a greyed box clears it.
class GreyableCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void nextCheckState() override;
};

}  // namespace gabbleton
