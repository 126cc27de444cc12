// The operator window's controls: their kinds, names, captions and places.
// Places are kept in twips, the unit the window was laid out in.
#pragma once

#include <QFont>
#include <QRect>

class QMainWindow;
class QWidget;

namespace gabbleton {

// 15 twips make a pixel at 96 dots per inch.
inline constexpr int TwipsPerPixel = 15;

// The tab strip's height; the places of the controls on a tab are measured
// from the tab control's top left, so a page starts this much lower.
inline constexpr int TabStripTwips = 300;

QRect TwipsRect(int x, int y, int width, int height);

// Arial in the given size, or a family with the same metrics where Arial
// is not installed.
QFont ArialFont(double pointSize, bool bold = false);

// Builds every control of the window into form: the menu, the tab control
// with its five tabs, the activity light and the status bar; fixes the
// window's size, frame and place. Controls are found by their names.
void BuildMainFormLayout(QMainWindow& form);

// Builds the Members window's list and buttons into `window` and fixes its
// size and frame as the main window's.
void BuildMembersLayout(QWidget& window);

}  // namespace gabbleton
