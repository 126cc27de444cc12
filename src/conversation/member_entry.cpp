#include "conversation/member_entry.h"

#include <sodium.h>
#include <uv.h>

#include <memory>
#include <unordered_map>

#include "conversation/members.h"
#include "conversation/notices.h"
#include "pages/escape.h"
#include "server/answers.h"

namespace gabbleton {

namespace {

// What the checks of one server share: the loop lent, the checks running,
// the tries per network and who entered as a member (by session id).
struct PasswordChecks {
  uv_loop_t* loop = nullptr;
  int running = 0;
  EntryTries tries;
  // Who entered as a member, by participant Id: the folded name and whether
  // a moderator then.
  struct Entered {
    std::string Folded;
    bool Moderator = false;
  };
  std::unordered_map<std::string, Entered> members;
};

std::unordered_map<const Server*, PasswordChecks>& AllChecks() {
  static std::unordered_map<const Server*, PasswordChecks> checks;
  return checks;
}

PasswordChecks* ChecksOf(const Server& server) {
  const auto found = AllChecks().find(&server);
  return found == AllChecks().end() ? nullptr : &found->second;
}

// One verification: what the thread pool reads, what it writes, and what
// the loop does with it.
struct Check {
  uv_work_t work{};
  Server* server = nullptr;
  std::uint64_t stream = 0;
  KeptMember member;
  std::string password;
  bool matched = false;
  MemberCheckDone done;
};

void VerifyInPool(uv_work_t* work) {
  Check* check = static_cast<Check*>(work->data);
  check->matched = VerifyPassword(check->member.Hash, check->password);
  sodium_memzero(check->password.data(), check->password.size());
}

void CheckDone(uv_work_t* work, int status) {
  std::unique_ptr<Check> check(static_cast<Check*>(work->data));
  PasswordChecks* checks = ChecksOf(*check->server);
  if (checks == nullptr) return;  // stopped: the streams end with the sockets
  checks->running -= 1;
  if (status != 0) {
    // Not checked (the work was cancelled): no verdict on the password.
    Server& server = *check->server;
    const std::string framed = FramedResponse(
        server.state.HttpHeaderPrefix,
        NoticePage(server,
                   "<p class=\"gb-notice\" role=\"alert\">Your password could not be checked: "
                   "the server is stopping. Please enter again in a moment.</p>\r\n",
                   "Please try again"));
    CountSent(server, framed.size());
    if (server.streams != nullptr) server.streams->Finish(check->stream, framed);
    return;
  }
  check->done(*check->server, check->stream,
              check->matched ? std::optional<KeptMember>(check->member) : std::nullopt);
}

MemberGate Refusal(std::string text, std::string title) {
  return {MemberGate::Kind::Refused,
          "<p class=\"gb-notice\" role=\"alert\">" + std::move(text) + "</p>\r\n", std::move(title)};
}

}  // namespace

void UsePasswordChecks(Server& server, uv_loop_s* loop) { AllChecks()[&server].loop = loop; }

void StopPasswordChecks(Server& server) { AllChecks().erase(&server); }

MemberGate GateMemberEntry(Server& server, int Index, std::string_view name,
                           std::string_view password, const std::string& network,
                           MemberCheckDone done) {
  std::string problem;
  const std::optional<std::vector<KeptMember>> members = LoadMembers(server, problem);
  // Members that cannot be read are not guessed at: no name enters as a
  // guest that might be a member's.
  if (!members) {
    return Refusal("Names cannot be checked just now: please try again in a moment.",
                   "Please try again");
  }
  const std::optional<KeptMember> member = MemberNamed(*members, name);
  if (!member) return {};
  const std::string shown = EscapeHtml(member->Name);
  if (password.empty()) {
    return Refusal("&quot;" + shown + "&quot; is a member's name: it enters only with its password.",
                   "Password needed");
  }
  PasswordChecks* checks = ChecksOf(server);
  if (checks == nullptr || checks->loop == nullptr || server.streams == nullptr) {
    return Refusal("Members cannot enter just now: please try again later.", "Please try again");
  }
  if (const std::int64_t wait = CountEntryTry(checks->tries, network, server.clock.Now()); wait > 0) {
    return Refusal("Too many password tries from your address: please try again in " +
                       std::to_string(wait) + (wait == 1 ? " second." : " seconds."),
                   "Too many tries");
  }
  if (checks->running >= PasswordChecksAtOnce) {
    return Refusal("The server is busy checking passwords: please try again in a moment.",
                   "Server busy");
  }
  auto check = std::make_unique<Check>();
  check->server = &server;
  check->member = *member;
  check->password = std::string(password);
  check->done = std::move(done);
  check->stream = server.streams->Open(Index, std::string());
  if (check->stream == 0) {
    return Refusal("The server is busy: please try again in a moment.", "Server busy");
  }
  check->work.data = check.get();
  if (uv_queue_work(checks->loop, &check->work, VerifyInPool, CheckDone) != 0) {
    // The connection has left its slot and cannot be told: it ends.
    server.streams->Close(check->stream);
    return {MemberGate::Kind::Checking, {}, {}};
  }
  checks->running += 1;
  check.release();
  return {MemberGate::Kind::Checking, {}, {}};
}

void MarkMemberParticipant(Server& server, const Participant& participant, const KeptMember& member) {
  PasswordChecks* checks = ChecksOf(server);
  if (checks == nullptr) return;
  // Sessions that ended leave their marks behind: past a bound, only those
  // of participants still here are kept.
  constexpr std::size_t MarksBound = 4096;
  if (checks->members.size() >= MarksBound) {
    std::unordered_map<std::string, PasswordChecks::Entered> live;
    for (const ForumRegistry& registry : server.state.ForumParticipants) {
      for (const Participant& p : registry.Slots) {
        const auto found = checks->members.find(p.Id);
        if (!p.NameText.empty() && found != checks->members.end()) live.insert(*found);
      }
    }
    checks->members = std::move(live);
  }
  checks->members[participant.Id] = {member.Folded, member.Moderator};
}

std::optional<KeptMember> MemberOfParticipant(Server& server, const Participant& participant) {
  PasswordChecks* checks = ChecksOf(server);
  if (checks == nullptr || participant.Id.empty()) return std::nullopt;
  const auto found = checks->members.find(participant.Id);
  if (found == checks->members.end()) return std::nullopt;
  std::string problem;
  const std::optional<std::vector<KeptMember>> members = LoadMembers(server, problem);
  if (!members) return std::nullopt;
  for (const KeptMember& member : *members) {
    if (member.Folded == found->second.Folded) return member;
  }
  return std::nullopt;
}

std::string MemberMarks(const Server& server, const std::string& participantId) {
  const PasswordChecks* checks = ChecksOf(server);
  if (checks == nullptr || participantId.empty()) return {};
  const auto found = checks->members.find(participantId);
  if (found == checks->members.end()) return {};
  return found->second.Moderator ? " gb-member gb-moderator" : " gb-member";
}

bool EnteredAsModerator(const Server& server, const std::string& participantId) {
  const PasswordChecks* checks = ChecksOf(server);
  if (checks == nullptr || participantId.empty()) return false;
  const auto found = checks->members.find(participantId);
  return found != checks->members.end() && found->second.Moderator;
}

}  // namespace gabbleton
