#include "conversation/posting.h"

#include "conversation/listeners.h"
#include "forum/message_store.h"
#include "history/history.h"
#include "pages/escape.h"

namespace gabbleton {

namespace {

void AddParticipantMessage(Server& server, std::int16_t Index, std::int16_t forum,
                           std::int16_t slot, std::string_view text, MessageKind kind,
                           const Participant* recipient, std::string_view iconUrl,
                           std::string_view xprivate) {
  Participant& author = server.state.ForumParticipants[forum].Slots[static_cast<std::size_t>(slot)];
  AddForumMessage(server, Index, forum, author.Name, text, iconUrl, xprivate, slot);
  StoredMessage& stored = server.state.ForumMessages[forum].back();
  stored.Kind = kind;
  stored.AuthorId = author.Id;
  if (recipient != nullptr) {
    stored.PrivateTo = recipient->Id;
    stored.RecipientHtml = EscapeHtml(recipient->Name);
  }
}

}  // namespace

bool StoreParticipantMessage(Server& server, std::int16_t Index, std::int16_t forum,
                             std::int16_t slot, std::string_view text, MessageKind kind,
                             const Participant* recipient, std::string_view iconUrl,
                             std::string_view xprivate) {
  AddParticipantMessage(server, Index, forum, slot, text, kind, recipient, iconUrl, xprivate);
  if (!KeepNewestMessage(server, forum)) return false;
  PublishNewestMessage(server, forum);
  return true;
}

bool StorePostInTurn(Server& server, std::int16_t Index, std::int16_t forum, std::int16_t slot,
                     std::string_view text, MessageKind kind, const Participant* recipient,
                     std::string_view iconUrl, std::string_view xprivate,
                     std::function<void()> refused) {
  AddParticipantMessage(server, Index, forum, slot, text, kind, recipient, iconUrl, xprivate);
  if (!KeepNewestMessageInTurn(server, forum, Index, std::move(refused))) return false;
  // The streams' lines are held with the turn's answers until the commit.
  PublishNewestMessage(server, forum);
  return true;
}

}  // namespace gabbleton
