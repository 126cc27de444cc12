// The window's icon, drawn at run time so no image file has to ship.
#pragma once

#include <QIcon>

namespace gabbleton {

// Two overlapping speech bubbles: people talking in a forum.
QIcon GabbletonIcon();

}  // namespace gabbleton
