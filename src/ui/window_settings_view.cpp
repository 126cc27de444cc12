/*
 * Tables link each control's object name to the code that reads and writes its settings field, and
 * both public functions walk the same tables. Binding connects the controls' change signals to the
 * writes; showing goes the other way with signals blocked. The forum list is only shown, never
 * written back. Bind once, with settings that outlive the controls, because the handlers keep a
 * pointer to them.
 */
#include "ui/window_settings_view.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

#include <string>
#include <utility>

#include "config/settings_file.h"
#include "ui/window_controls.h"
#include "ui/window_text.h"

namespace gabbleton {

namespace {

// With the field as a template argument, each use is a plain function that fits the `edit` pointer
// of a table row.
template <std::string ServerSettings::*Field>
void StoreText(ServerSettings& settings, std::string text) {
  settings.*Field = std::move(text);
}

// A text box: the field it shows, and how an edit reaches the record (the
// two numeric boxes go through their change rules).
struct TextBoxField {
  const char* control;
  std::string ServerSettings::*shown;
  void (*edit)(ServerSettings&, std::string);
};

// The connected handlers keep references to these rows, so the tables need static lifetime.
const TextBoxField TextBoxFields[] = {
    {"PortNumber", &ServerSettings::PortNumber, StoreText<&ServerSettings::PortNumber>},
    {"xMaxMessages", &ServerSettings::MaxMessagesText, SetMaxMessagesText},
    {"GMTAdjust", &ServerSettings::GMTAdjust, StoreText<&ServerSettings::GMTAdjust>},
    {"xIdleLimit", &ServerSettings::IdleLimitText, SetIdleLimitText},
    {"HeaderDir", &ServerSettings::HTMLPath, StoreText<&ServerSettings::HTMLPath>},
    {"LocalServer", &ServerSettings::LocalServerName, StoreText<&ServerSettings::LocalServerName>},
};

// Check box states as the settings count them: 0 clear, 1 ticked, 2 greyed.
int BoxState(Qt::CheckState state) {
  // A plain cast would be wrong: Qt numbers greyed as 1 and ticked as 2, the reverse of the
  // settings.
  switch (state) {
    case Qt::Unchecked: return 0;
    case Qt::Checked: return 1;
    case Qt::PartiallyChecked: return 2;
  }
  return 0;
}

// Any number other than 1 or 2 shows as clear.
Qt::CheckState QtState(int boxState) {
  if (boxState == 1) return Qt::Checked;
  if (boxState == 2) return Qt::PartiallyChecked;
  return Qt::Unchecked;
}

// A check box or option group: its state as a number, both ways. An option
// group's state is the index of its selected button, -1 for none.
struct StateField {
  const char* control;
  int (*read)(const ServerSettings&);
  void (*write)(ServerSettings&, int);
};

// `ShowHostName` keeps all three states, while `Beeper` is on only for 1, so a greyed box writes
// false.
const StateField CheckBoxFields[] = {
    {"ShowHostName", [](const ServerSettings& s) { return s.ShowHostName; },
     [](ServerSettings& s, int state) { s.ShowHostName = state; }},
    {"Beeper", [](const ServerSettings& s) { return s.Beeper ? 1 : 0; },
     [](ServerSettings& s, int state) { s.Beeper = state == 1; }},
};

const StateField OptionGroupFields[] = {
    {"LogOption", [](const ServerSettings& s) { return s.LogSetting; },
     [](ServerSettings& s, int option) { s.LogSetting = option; }},
};

// Searches all descendants of root. The assertion vanishes in release builds, so the names in the
// tables have to match the window's.
template <typename Control>
Control* Find(QWidget& root, const char* name) {
  auto* control = root.findChild<Control*>(QString::fromLatin1(name));
  Q_ASSERT_X(control != nullptr, "settings view", name);
  return control;
}

void ShowOption(QButtonGroup& group, int option) {
  const QSignalBlocker blockGroup(group);
  // An option without a button, such as -1, finds null here and goes on to clear the whole group.
  if (QAbstractButton* button = group.button(option)) {
    const QSignalBlocker blockButton(button);
    button->setChecked(true);
    return;
  }
  // No option selected: an exclusive group cannot show that.
  group.setExclusive(false);
  for (QAbstractButton* button : group.buttons()) {
    const QSignalBlocker blockButton(button);
    button->setChecked(false);
  }
  // Exclusive again, so the next click leaves just one button selected.
  group.setExclusive(true);
}

void ShowForums(QListWidget& list, const ServerSettings& settings) {
  const QSignalBlocker block(list);
  list.clear();
  for (const std::string& name : settings.ForumsList) list.addItem(FromCore(name));
}

}  // namespace

void BindSettingsControls(QWidget& root, ServerSettings& settings) {
  ServerSettings* record = &settings;
  for (const TextBoxField& field : TextBoxFields) {
    QObject::connect(Find<QLineEdit>(root, field.control), &QLineEdit::textChanged, &root,
                     [record, &field](const QString& text) { field.edit(*record, ToCore(text)); });
  }
  for (const StateField& field : CheckBoxFields) {
    QObject::connect(Find<QCheckBox>(root, field.control), &QCheckBox::stateChanged, &root,
                     [record, &field](int state) {
                       field.write(*record, BoxState(static_cast<Qt::CheckState>(state)));
                     });
  }
  for (const StateField& field : OptionGroupFields) {
    QObject::connect(Find<QButtonGroup>(root, field.control), &QButtonGroup::idToggled, &root,
                     [record, &field](int option, bool checked) {
                       // Moving from option 0 to 2 signals both (0, false) and (2, true); only the
                       // second holds the new choice.
                       if (checked) field.write(*record, option);
                     });
  }
}

void ShowSettingsInControls(QWidget& root, const ServerSettings& settings) {
  for (const TextBoxField& field : TextBoxFields) {
    QLineEdit* box = Find<QLineEdit>(root, field.control);
    // The blocker lasts for one pass of the loop, so each control can signal again as soon as it
    // is filled.
    const QSignalBlocker block(box);
    ShowWholeText(box, FromCore(settings.*field.shown));
  }
  for (const StateField& field : CheckBoxFields) {
    QCheckBox* box = Find<QCheckBox>(root, field.control);
    const QSignalBlocker block(box);
    box->setCheckState(QtState(field.read(settings)));
  }
  for (const StateField& field : OptionGroupFields) {
    ShowOption(*Find<QButtonGroup>(root, field.control), field.read(settings));
  }
  ShowForums(*Find<QListWidget>(root, "ForumsList"), settings);
}

}  // namespace gabbleton
