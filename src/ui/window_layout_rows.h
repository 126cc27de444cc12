// The rows the operator window is built from: every control of each tab
// with its kind, name, caption and place.
#pragma once

#include <span>

namespace gabbleton {

enum class ControlKind {
  Label,          // text at the top left
  RightLabel,     // text at the top right
  WrappedLabel,   // right-aligned over two lines
  CentredLabel,   // centred, transparent
  TextBox,
  Button,
  ListBox,        // one selection, unsorted
  CheckBox,
  GreyableBox,    // check box whose third (greyed) state the program may set
  OptionButton,   // one of the tab's option group
  Rectangle,      // a plain frame around a group of labels
  ActivityBox,    // multi-line text, both scroll bars
  Title,          // the program's name, large
  TitleShadow,    // the same in grey, behind it
};

// One control of a tab: place in twips from the tab control's top left.
// limit is a text box's typing limit, 0 for none.
struct ControlRow {
  ControlKind kind;
  const char* name;
  const char* caption;
  int x, y, width, height;
  int limit = 0;
};

struct TabRow {
  const char* caption;
  std::span<const ControlRow> controls;
};

// The five tabs, in order.
std::span<const TabRow> WindowTabs();

// The Members window's controls.
std::span<const ControlRow> MembersWindowControls();

}  // namespace gabbleton
