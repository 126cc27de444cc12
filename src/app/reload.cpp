#include "app/reload.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "app/startup.h"
#include "common/daemon_log.h"
#include "config/settings_check.h"
#include "config/settings_file.h"
#include "config/templates.h"
#include "conversation/conversation_settings.h"
#include "forum/moderation.h"
#include "server/bans.h"

namespace gabbleton {

namespace {

using TextField = std::string ServerSettings::*;

// Read only at start: the listener's port and addresses, the metrics
// listener, the history file, and the kind of page every forum serves.
struct StartOnlyKey {
  const char* key;
  TextField field;
};
const StartOnlyKey StartOnlyKeys[] = {
    {"PortNumber", &ServerSettings::PortNumber},
    {"ListenAddress", &ServerSettings::ListenAddress},
    {"MetricsAddress", &ServerSettings::MetricsAddress},
    {"HistoryFile", &ServerSettings::HistoryFile},
    {"Conversation", &ServerSettings::Conversation},
};

// Texts read at every use: taking the file's value is applying it.
struct RunningKey {
  const char* key;
  TextField field;
};
const RunningKey RunningKeys[] = {
    {"HTMLPath", &ServerSettings::HTMLPath},
    {"LocalServerName", &ServerSettings::LocalServerName},
    {"GMTAdjust", &ServerSettings::GMTAdjust},
    {"PublicURL", &ServerSettings::PublicURL},
    {"TrustedProxy", &ServerSettings::TrustedProxy},
    {"Charset", &ServerSettings::Charset},
    {"RequestGrace", &ServerSettings::RequestGrace},
    {"MaxPerAddress", &ServerSettings::MaxPerAddress},
    {"Scrollback", &ServerSettings::Scrollback},
    {"MaxListeners", &ServerSettings::MaxListeners},
    {"FloodLimit", &ServerSettings::FloodLimit},
    {"ParticipantsPerAddress", &ServerSettings::ParticipantsPerAddress},
    {"HistoryLimit", &ServerSettings::HistoryLimit},
    {"ListenersPerAddress", &ServerSettings::ListenersPerAddress},
    {"MaxParticipants", &ServerSettings::MaxParticipants},
};

// Two values of a key are the same when Save would write them alike.
bool SameValue(const std::string& a, const std::string& b) {
  return SettingsValueText(a) == SettingsValueText(b);
}

std::string Joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text.append(between);
    text.append(part);
  }
  return text;
}

std::string Counted(std::size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The message boxes of a loading, caught as reasons instead of shown.
class CollectingPanel : public OperatorPanel {
 public:
  void Beep() override {}
  void SetLight(std::uint32_t) override {}
  void ShowMessage(const std::string& text, MessageIcon, const std::string&) override {
    shown.push_back(text);
  }
  bool ShutdownTicked() override { return false; }
  void SetCaption(const std::string&) override {}
  void SetServerUpLabel(const std::string&) override {}
  void ShowStatistics(const StatisticsDisplay&) override {}
  std::vector<std::string> shown;
};

// The whole file; nothing, and `why` says so, when it cannot be read (a
// reload never makes an empty file, as a start does).
bool ReadWholeFile(std::string& text, std::string& why) {
  std::ifstream in(SettingsFileName, std::ios::binary);
  if (!in) {
    why = std::string(SettingsFileName) + " cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = std::string(SettingsFileName) + " cannot be read";
    return false;
  }
  return true;
}

std::string WithoutProgramName(std::string line) {
  constexpr std::string_view Name = "gabbleton: ";
  if (std::string_view(line).starts_with(Name)) line.erase(0, Name.size());
  return line;
}

ReloadResult Refused(std::vector<std::string> lines, const std::string& why) {
  ReloadResult result;
  result.lines = std::move(lines);
  result.refusal = "reload refused: " + why + "; nothing was applied, the settings in force stay";
  return result;
}

// The settings the file gives, read as start-up reads them: the forum list
// starts with the Main Forum, the server's name with the host's, and the
// history file's word on each ban comes over the file's list.
ServerSettings FileSettings(Server& server, const std::string& text, std::vector<std::string>& faults) {
  ServerSettings fresh;
  fresh.ForumsList.assign(1, "Main Forum");
  fresh.LocalServerName = server.sockets.LocalHostName();
  CollectingPanel panel;
  std::ostringstream warnings;
  LoadSettingsText(fresh, panel, text, warnings);
  faults = panel.shown;
  std::istringstream lines(warnings.str());
  for (std::string line; std::getline(lines, line);) faults.push_back(WithoutProgramName(line));
  if (server.history) {
    for (const auto& [address, banned] : server.history->Bans()) {
      if (banned) {
        BanAddress(fresh, address);
      } else {
        UnbanAddress(fresh, address);
      }
    }
  }
  return fresh;
}

// The forum list: names that match the running list position by position
// apply, and new ones at the end are added; any other change (a forum
// renamed, removed or moved) would hand one forum's participants to another,
// so it waits for the next start. Gives what waits, in words.
std::string ApplyForums(Server& server, const std::vector<std::string>& onFile,
                        std::vector<std::string>& changed, DateTime now) {
  std::vector<std::string>& running = server.settings.ForumsList;
  std::vector<std::string> differences;
  for (std::size_t i = 0; i < running.size(); ++i) {
    const std::string id = "forum " + std::to_string(i) + " \"" + running[i] + "\"";
    if (i >= onFile.size()) {
      differences.push_back(id + " is not in it");
    } else if (onFile[i] != running[i]) {
      differences.push_back(id + " is \"" + onFile[i] + "\" there");
    }
  }
  if (!differences.empty()) {
    return "the forum list of " + std::string(SettingsFileName) +
           " takes effect at the next start: " + Joined(differences, ", ");
  }
  ServerState& state = server.state;
  for (std::size_t i = running.size(); i < onFile.size() && i < StoreForums; ++i) {
    running.push_back(onFile[i]);
    if (state.StoredForumNames.size() <= i) state.StoredForumNames.resize(i + 1);
    // The position may still hold a forum deleted since the last start.
    if (state.StoredForumNames[i] != onFile[i]) {
      StartForumAfresh(server, static_cast<int>(i), state.StoredForumNames[i], now);
      state.StoredForumNames[i] = onFile[i];
    }
    changed.push_back("forum " + std::to_string(i) + " \"" + onFile[i] + "\" added");
  }
  return {};
}

// The bans: the file's list (with the history file's word), and those made
// since the last save that the file does not hold yet. Gives what was kept
// over the file, in words.
std::string ApplyBans(Server& server, const SettingsOnFile& onFile, BanList fromFile,
                      std::vector<std::string>& changed) {
  const BanList& running = server.settings.Banned;
  std::size_t kept = 0;
  for (const std::string& ban : running) {
    if (!onFile.bans.Lists(ban) && !fromFile.Lists(ban)) kept += fromFile.Add(ban) ? 1 : 0;
  }
  std::size_t added = 0;
  std::size_t lifted = 0;
  for (const std::string& ban : fromFile) added += running.Lists(ban) ? 0 : 1;
  for (const std::string& ban : running) lifted += fromFile.Lists(ban) ? 0 : 1;
  if (added > 0) changed.push_back(Counted(added, "ban", "bans") + " added");
  if (lifted > 0) changed.push_back(Counted(lifted, "ban", "bans") + " lifted");
  server.settings.Banned = std::move(fromFile);
  // Whoever is banned now leaves, as with ctl ban.
  if (added > 0) RemoveBannedParticipants(server);
  if (kept == 0) return {};
  return Counted(kept, "ban", "bans") + " made since the last save " +
         (kept == 1 ? "is" : "are") + " not in " + SettingsFileName + " and " +
         (kept == 1 ? "stays" : "stay") + " in force; 'gabbleton ctl save' writes " +
         (kept == 1 ? "it" : "them");
}

// The settings read at every use, and what hangs on them: the store's
// capacity, the header prefix, the activity logs.
void ApplyRunningSettings(Server& server, const ServerSettings& fresh,
                          std::vector<std::string>& changed) {
  ServerSettings& settings = server.settings;
  const auto note = [&changed](const char* key, const std::string& value) {
    changed.push_back(std::string(key) + "=" + SettingsValueText(value));
  };
  if (settings.LogSetting != fresh.LogSetting) note("LogSettings", std::to_string(fresh.LogSetting));
  if (settings.MaxMessages != fresh.MaxMessages) note("MaxMessages", fresh.MaxMessagesText);
  if (settings.ShowHostName != fresh.ShowHostName) note("ShowHostName", std::to_string(fresh.ShowHostName));
  if (settings.IdleLimit != fresh.IdleLimit) note("IdleLimit", fresh.IdleLimitText);
  for (const RunningKey& key : RunningKeys) {
    if (!SameValue(settings.*key.field, fresh.*key.field)) note(key.key, fresh.*key.field);
    settings.*key.field = fresh.*key.field;
  }
  settings.LogSetting = fresh.LogSetting;
  settings.MaxMessages = fresh.MaxMessages;
  settings.MaxMessagesText = fresh.MaxMessagesText;
  settings.ShowHostName = fresh.ShowHostName;
  settings.IdleLimit = fresh.IdleLimit;
  settings.IdleLimitText = fresh.IdleLimitText;

  ServerState& state = server.state;
  // A smaller store lets its oldest messages go now, as a restart would; a
  // larger one fills as messages come.
  state.MessageCapacity = StoreCapacity(settings);
  for (ForumMessageList& messages : state.ForumMessages) {
    while (messages.size() > static_cast<std::size_t>(state.MessageCapacity)) messages.pop_front();
  }
  // The Date line keeps the moment of the last initialization.
  state.HttpHeaderPrefix = BuildHttpHeaderPrefix(state.ServerStart, settings.GMTAdjust,
                                                 settings.Charset, ConversationOn(settings));
  // A log no longer written is closed; one written again opens at its next line.
  if (settings.LogSetting != 0) server.fullLog.Close();
  if (settings.LogSetting == 2) server.usersLog.Close();
}

// Start-only keys whose value in the file is not the one in force.
std::vector<PendingSetting> PendingSettings(const ServerSettings& running, const ServerSettings& fresh) {
  std::vector<PendingSetting> pending;
  for (const StartOnlyKey& key : StartOnlyKeys) {
    if (SameValue(running.*key.field, fresh.*key.field)) continue;
    pending.push_back({key.key, running.*key.field, fresh.*key.field});
  }
  return pending;
}

}  // namespace

void RememberSettingsOnFile(const Server& server, SettingsOnFile& onFile) {
  onFile.pending.clear();
  onFile.bans = server.settings.Banned;
}

ReloadResult ReloadSettings(Server& server, SettingsOnFile& onFile) {
  std::string text;
  std::string unreadable;
  if (!ReadWholeFile(text, unreadable)) return Refused({}, unreadable);
  const std::vector<SettingsProblem> problems = CheckSettingsText(text);
  if (!problems.empty()) {
    std::vector<std::string> lines;
    for (const SettingsProblem& problem : problems) {
      lines.push_back(WithoutProgramName(ProblemLine(SettingsFileName, problem)));
    }
    return Refused(std::move(lines), Counted(problems.size(), "problem", "problems") + " in " +
                                         SettingsFileName);
  }
  std::vector<std::string> faults;
  ServerSettings fresh = FileSettings(server, text, faults);
  if (!faults.empty()) {
    return Refused(faults, std::string(SettingsFileName) + " does not load as it is written");
  }

  const DateTime now = server.clock.Now();
  ReloadResult result;
  result.applied = true;
  result.lines.push_back(std::string(SettingsFileName) +
                         " and the templates reloaded; every participant, stream, message and "
                         "counter kept");
  std::vector<std::string> changed;
  std::vector<std::string> told;
  ApplyRunningSettings(server, fresh, changed);
  const std::string forums = ApplyForums(server, fresh.ForumsList, changed, now);
  if (!forums.empty()) told.push_back(forums);
  const BanList fileBans = fresh.Banned;
  const std::string bans = ApplyBans(server, onFile, std::move(fresh.Banned), changed);
  if (!bans.empty()) told.push_back(bans);
  LoadTemplates(server.state, server.settings);
  double visitors = 0;
  for (const ForumRegistry& registry : server.state.ForumParticipants) visitors += registry.Count;
  server.state.CurrentVisitors = visitors;

  onFile.pending = PendingSettings(server.settings, fresh);
  onFile.bans = fileBans;
  if (!onFile.pending.empty()) {
    std::vector<std::string> named;
    for (const PendingSetting& setting : onFile.pending) {
      named.push_back(setting.key + "=" + SettingsValueText(setting.onFile));
    }
    told.insert(told.begin(), Joined(named, ", ") +
                                  (named.size() == 1 ? " takes" : " take") +
                                  " effect at the next start");
  }
  result.lines.push_back(changed.empty() ? std::string("no setting changed")
                                         : "changed: " + Joined(changed, ", "));
  result.lines.insert(result.lines.end(), told.begin(), told.end());
  return result;
}

void LogReload(const ReloadResult& result, const std::string& source) {
  if (!result.applied) {
    for (const std::string& line : result.lines) LogWarning(line);
    LogWarning(source + ": " + result.refusal);
    return;
  }
  for (std::size_t i = 0; i < result.lines.size(); ++i) {
    LogInfo((i == 0 ? source : std::string("reload")) + ": " + result.lines[i]);
  }
}

ServerSettings SettingsToSave(const Server& server, const SettingsOnFile& onFile) {
  ServerSettings settings = server.settings;
  for (const PendingSetting& pending : onFile.pending) {
    for (const StartOnlyKey& key : StartOnlyKeys) {
      if (pending.key != key.key) continue;
      // Changed in the window since: the operator's newer word is written.
      if (settings.*key.field == pending.running) settings.*key.field = pending.onFile;
    }
  }
  return settings;
}

bool SaveRunningSettings(Server& server, SettingsOnFile& onFile, OperatorPanel& panel) {
  if (!SaveSettings(SettingsToSave(server, onFile), panel)) return false;
  onFile.bans = server.settings.Banned;
  return true;
}

}  // namespace gabbleton
