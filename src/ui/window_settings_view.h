// The settings controls as live views of ServerSettings: the one place that
// says which control shows which field.
#pragma once

#include "server/state.h"

class QWidget;

namespace gabbleton {

// Connects every settings control under root to its field: from now on each
// edit writes the field at once, through the change rule where there is one.
void BindSettingsControls(QWidget& root, ServerSettings& settings);

// Shows every field, the forum list included, in its control. The controls
// stay silent meanwhile, so no change rule runs a second time.
void ShowSettingsInControls(QWidget& root, const ServerSettings& settings);

}  // namespace gabbleton
