#include "conversation/people_list.h"

#include <vector>

#include "common/text_forms.h"
#include "conversation/member_entry.h"
#include "conversation/rows.h"
#include "forum/participants.h"
#include "pages/escape.h"
#include "server/answers.h"

namespace gabbleton {

namespace {

// The participants the list names: the first PeopleListBound occupied
// slots, each as it is now.
struct PersonNow {
  bool shown = false;
  bool here = false;
};

PersonNow PersonAsNow(const Participant& p, DateTime now) {
  if (p.NameText.empty() || p.Id.empty()) return {};
  return {true, SecondsBetween(ActivityMoment(p, now), now) < HereSeconds};
}

std::string EntryId(std::size_t slot, std::uint32_t version) {
  return "gb-p" + std::to_string(slot) + "-" + std::to_string(version);
}

std::string MoreId(std::uint32_t version) { return "gb-more-" + std::to_string(version); }

// A line that hides the entry it replaces, in a frame without a script.
std::string Hides(std::string_view id) {
  return std::string("<style>#").append(id).append("{display:none}</style>");
}

// One person's entry: the name, the member classes, and "here" or since
// when idle (a time that does not go stale on an open page).
std::string Entry(const Server& server, const Participant& p, std::size_t slot,
                  const ShownPerson& shown, std::string_view hidden) {
  std::string entry = "<li id=\"" + EntryId(slot, shown.Version) + "\" class=\"gb-person";
  entry.append(MemberMarks(server, p.Id)).append("\" data-person=\"").append(std::to_string(slot));
  entry.append("\"><b class=\"gb-name\">").append(EscapeHtml(p.Name)).append("</b> ");
  if (shown.Here) {
    entry.append("<span class=\"gb-here\">here</span>");
  } else {
    const DateTime since = ActivityMoment(p, server.clock.Now());
    entry.append("<span class=\"gb-idle\">idle since <time datetime=\"").append(IsoTimeText(since));
    entry.append("\">").append(PostedText(since, server.clock.Now())).append("</time></span>");
  }
  if (!hidden.empty()) entry.append(Hides(hidden));
  return entry.append("</li>");
}

std::string GoneLine(std::size_t slot, std::uint32_t version, std::string_view hidden) {
  std::string line = "<li id=\"" + EntryId(slot, version) + "\" class=\"gb-person-gone\" data-person=\"";
  line.append(std::to_string(slot)).append("\" hidden>").append(Hides(hidden)).append("</li>\n");
  return line;
}

std::string MoreEntry(std::size_t more, std::uint32_t version, std::string_view hidden) {
  std::string entry = "<li id=\"" + MoreId(version) + "\" class=\"gb-person gb-people-more\" "
                      "data-person=\"more\"";
  if (more == 0) entry.append(" hidden");
  entry.append(">");
  if (more > 0) entry.append("and ").append(PatternText(static_cast<double>(more), "#,##0")).append(" more");
  if (!hidden.empty()) entry.append(Hides(hidden));
  return entry.append("</li>");
}

// Every entry as last published, in slot order.
std::string Entries(const Server& server, std::int16_t forum, std::string_view between) {
  const std::vector<ShownPerson>& people = server.listeners.People[forum];
  const std::vector<Participant>& slots = server.state.ForumParticipants[forum].Slots;
  std::string entries;
  for (std::size_t slot = 1; slot < people.size() && slot < slots.size(); ++slot) {
    if (people[slot].Id.empty()) continue;
    entries.append(Entry(server, slots[slot], slot, people[slot], {})).append(between);
  }
  const std::uint32_t more = server.listeners.MoreVersion[forum];
  if (more != 0 && server.listeners.PeopleMore[forum] > 0) {
    entries.append(MoreEntry(server.listeners.PeopleMore[forum], more, {})).append(between);
  }
  return entries;
}

}  // namespace

void PublishPeopleChanges(Server& server, std::int16_t forum) {
  if (forum < 0 || forum >= StoreForums ||
      static_cast<std::size_t>(forum) >= server.state.ForumParticipants.size()) {
    return;
  }
  ListenerRegistry& registry = server.listeners;
  std::vector<ShownPerson>& people = registry.People[forum];
  std::uint32_t& version = registry.PeopleVersion[forum];
  const std::vector<Participant>& slots = server.state.ForumParticipants[forum].Slots;
  if (people.size() < slots.size()) people.resize(slots.size());
  const DateTime now = server.clock.Now();
  std::string lines;
  std::size_t listed = 0;
  std::size_t more = 0;
  for (std::size_t slot = 1; slot < people.size(); ++slot) {
    ShownPerson& shown = people[slot];
    PersonNow person = slot < slots.size() ? PersonAsNow(slots[slot], now) : PersonNow{};
    if (person.shown && listed >= PeopleListBound) {
      ++more;
      person = {};
    } else if (person.shown) {
      ++listed;
    }
    const Participant* p = slot < slots.size() ? &slots[slot] : nullptr;
    if (!person.shown) {
      if (shown.Id.empty()) continue;
      const std::string was = EntryId(slot, shown.Version);
      lines.append(GoneLine(slot, ++version, was));
      shown = {};
      continue;
    }
    if (shown.Id == p->Id && shown.Here == person.here) continue;
    const std::string was = shown.Id.empty() ? std::string() : EntryId(slot, shown.Version);
    shown = {p->Id, person.here, ++version};
    lines.append(Entry(server, *p, slot, shown, was)).append("\n");
  }
  std::uint32_t& moreVersion = registry.MoreVersion[forum];
  if (more != registry.PeopleMore[forum]) {
    const std::string was = moreVersion == 0 ? std::string() : MoreId(moreVersion);
    moreVersion = ++version;
    registry.PeopleMore[forum] = more;
    lines.append(MoreEntry(more, moreVersion, was)).append("\n");
  }
  if (lines.empty() || server.streams == nullptr) return;
  for (Listener& listener : registry.ByForum[forum]) {
    server.streams->Write(listener.Stream, lines);
    listener.LastWrite = now;
    CountSent(server, lines.size());
  }
}

std::string PeopleSection(const Server& server, std::int16_t forum) {
  std::string section = "<section class=\"gb-people\" aria-labelledby=\"gb-people-title\">";
  section.append("<h2 id=\"gb-people-title\">In this forum</h2><ul id=\"gb-people-list\">");
  section.append(Entries(server, forum, {}));
  return section.append("</ul></section>\n");
}

const std::string& PeopleLines(Server& server, std::int16_t forum) {
  ListenerRegistry& registry = server.listeners;
  std::string& lines = registry.PeopleHead[forum];
  if (lines.empty() || registry.PeopleHeadVersion[forum] != registry.PeopleVersion[forum]) {
    lines = "<li class=\"gb-people-head\" data-people=\"head\"><h2>In this forum</h2></li>\n";
    lines.append(Entries(server, forum, "\n"));
    registry.PeopleHeadVersion[forum] = registry.PeopleVersion[forum];
  }
  return lines;
}

}  // namespace gabbleton
