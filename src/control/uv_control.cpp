#include "control/uv_control.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/daemon_log.h"
#include "control/protocol.h"

namespace gabbleton {

namespace {

constexpr std::size_t LongestRequest = 65536;
constexpr std::size_t MostClients = 32;
constexpr std::uint64_t TickIntervalMs = 500;
// A client that has not sent its command by then is closed, so that silent
// connections cannot hold every place.
constexpr std::uint64_t RequestTimeLimitMs = 10000;
// Output a follower has not read yet: past it the follower is dropped rather
// than kept in memory. It is looked at before each new batch, so a first
// answer of any size still goes out whole.
constexpr std::size_t MostUnreadOutput = 1024 * 1024;

// Whether a server answers on the socket file: a file nobody listens on is
// what a crashed server leaves behind.
bool SomeoneListens(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answered;
}

// The user of the process at the other end, from the kernel; none when it
// cannot be told.
std::optional<uid_t> PeerUid(uv_pipe_t* pipe) {
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(pipe), &fd) != 0) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// The server's own user, and root, who may control every server on the
// machine (a package's server runs as a user of its own, which root need not
// become to operate it).
bool MayControl(std::optional<uid_t> uid) { return uid && (*uid == geteuid() || *uid == 0); }

}  // namespace

struct UvControlSocket::Client {
  uv_pipe_t handle;
  UvControlSocket* owner = nullptr;
  std::string buffer;
  bool requested = false;   // one request per connection
  bool finishing = false;   // close once the writes have gone
  int pendingWrites = 0;
  std::uint64_t connectedAt = 0;  // uv_now
  MessageForm followForm = MessageForm::Plain;
  int followForum = -1;
  std::int32_t followFrom = 0;
  uid_t uid = 0;  // whose commands these are, for the daemon log
  char readBuffer[4096];
};

namespace {
struct WriteRequest {
  uv_write_t request;
  std::string text;
  void* client;
};
}  // namespace

UvControlSocket::UvControlSocket(uv_loop_t* loop, Server& server, ControlFrontEnd& frontEnd,
                                 SettingsOnFile* onFile)
    : loop_(loop), server_(server), frontEnd_(frontEnd), onFile_(onFile) {}

void UvControlSocket::Open(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw Failure("control socket path too long (at most 107 bytes): " + path);
  }
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw Failure(path + " exists and is not a socket");
    if (SomeoneListens(path)) {
      throw Failure("another server answers on the control socket " + path +
                    " (stop it, or give this one --control PATH)");
    }
    // Left by a server that is gone. Removing it needs write access to its
    // directory, which a server started elsewhere or as another user may lack.
    if (unlink(path.c_str()) != 0) {
      throw Failure("the control socket " + path + " was left by a server that is gone and " +
                    "cannot be removed (" + std::strerror(errno) + "): remove the file by hand, " +
                    "or give this server --control ANOTHER-PATH");
    }
  }
  uv_pipe_init(loop_, &listener_, 0);
  listener_.data = this;
  // Created for the owner alone: the file's mode is the socket's guard.
  const mode_t previous = umask(0177);
  int result = uv_pipe_bind(&listener_, path.c_str());
  umask(previous);
  if (result == 0) result = chmod(path.c_str(), 0600) == 0 ? 0 : uv_translate_sys_error(errno);
  if (result == 0) result = uv_listen(reinterpret_cast<uv_stream_t*>(&listener_), 16, OnConnection);
  if (result != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&listener_), nullptr);
    throw Failure("cannot listen on the control socket " + path + ": " + uv_strerror(result));
  }
  uv_timer_init(loop_, &tickTimer_);
  tickTimer_.data = this;
  uv_check_init(loop_, &feedCheck_);
  feedCheck_.data = this;
  path_ = path;
  open_ = true;
}

void UvControlSocket::Close() {
  if (!open_) return;
  open_ = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&listener_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&tickTimer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&feedCheck_), nullptr);
  for (Client* client : clients_) {
    uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->handle);
    if (!uv_is_closing(handle)) uv_close(handle, OnClientClosed);
  }
  // A file left behind stops the next start until it is removed: say so now.
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    LogWarning("cannot remove the control socket " + path_ + " (" + std::strerror(errno) +
               "): remove it by hand before the next start");
  }
}

void UvControlSocket::OnConnection(uv_stream_t* listener, int status) {
  auto* self = static_cast<UvControlSocket*>(listener->data);
  if (status != 0) return;
  auto* client = new Client;
  client->owner = self;
  uv_pipe_init(self->loop_, &client->handle, 0);
  client->handle.data = client;
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&client->handle)) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&client->handle), [](uv_handle_t* handle) {
      delete static_cast<Client*>(handle->data);
    });
    return;
  }
  self->clients_.insert(client);
  client->connectedAt = uv_now(self->loop_);
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&self->tickTimer_))) {
    uv_timer_start(&self->tickTimer_, OnTick, TickIntervalMs, TickIntervalMs);
  }
  // The file's mode keeps others out; the peer's user is checked all the same,
  // since a mode can be widened by hand.
  const std::optional<uid_t> uid = PeerUid(&client->handle);
  if (uid) client->uid = *uid;
  if (!MayControl(uid)) {
    self->Write(client,
                "ERR permission denied: only the server's own user or root may control it\n");
    self->Finish(client);
    return;
  }
  if (self->clients_.size() > MostClients) {
    self->Write(client, "ERR too many control connections\n");
    self->Finish(client);
    return;
  }
  uv_read_start(reinterpret_cast<uv_stream_t*>(&client->handle), OnAlloc, OnRead);
}

void UvControlSocket::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* client = static_cast<Client*>(handle->data);
  *buf = uv_buf_init(client->readBuffer, sizeof(client->readBuffer));
}

void UvControlSocket::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* client = static_cast<Client*>(stream->data);
  UvControlSocket* self = client->owner;
  if (nread < 0) {
    // The client is done sending (a follower's usual end is going away):
    // what was answered still goes out, then the connection closes.
    uv_read_stop(stream);
    self->Finish(client);
    return;
  }
  if (client->requested) return;  // what follows the request is not read
  client->buffer.append(buf->base, static_cast<std::size_t>(nread));
  const std::size_t end = client->buffer.find('\n');
  if (end == std::string::npos) {
    if (client->buffer.size() > LongestRequest) {
      client->requested = true;
      self->Write(client, "ERR request too long\n");
      self->Finish(client);
    }
    return;
  }
  client->requested = true;
  self->Serve(client, client->buffer.substr(0, end));
}

// Runs the command to its end and sends its whole answer. A command may
// empty or re-make the stores (restart, forum delete): followers get what
// was stored before it, then count on from what it left.
void UvControlSocket::Serve(Client* client, const std::string& line) {
  const auto words = DecodeRequest(line);
  ControlAnswer answer;
  if (words) {
    FeedFollowers();
    const ControlContext context{"uid " + std::to_string(client->uid), onFile_};
    answer = RunControlCommand(server_, frontEnd_, *words, context);
    FeedFollowers();
  } else {
    answer.ok = false;
    answer.error = "malformed request";
  }
  std::string text;
  for (const std::string& output : answer.lines) text.append(AnswerLine(output));
  if (!answer.ok) {
    std::string reason = answer.error;
    for (char& c : reason) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    text.append(answer.usage ? "USAGE " : "ERR ").append(reason).append("\n");
  } else if (answer.followForum < 0) {
    text.append("OK\n");
  }
  Write(client, std::move(text));
  if (answer.ok && answer.followForum >= 0) {
    client->followForm = answer.followForm;
    client->followForum = answer.followForum;
    client->followFrom = answer.followFrom;
    if (++followers_ == 1) uv_check_start(&feedCheck_, OnLoopTurn);
    return;  // kept open: reading on tells when the client goes
  }
  Finish(client);
}

// Runs while any client is connected: closes the ones that are silent too
// long. Closing only marks a handle; it is freed after the loop's turn.
void UvControlSocket::OnTick(uv_timer_t* timer) {
  auto* self = static_cast<UvControlSocket*>(timer->data);
  const std::uint64_t now = uv_now(self->loop_);
  for (Client* client : self->clients_) {
    if (client->finishing) continue;
    if (!client->requested) {
      if (now - client->connectedAt >= RequestTimeLimitMs) {
        client->requested = true;
        self->Write(client, "ERR no command within 10 s\n");
        self->Finish(client);
      }
    }
  }
  if (self->clients_.empty()) uv_timer_stop(timer);
}

// Every message is stored by some handler of the loop (a page, a command):
// feeding after each turn sends it before much else can be stored.
void UvControlSocket::OnLoopTurn(uv_check_t* check) {
  static_cast<UvControlSocket*>(check->data)->FeedFollowers();
}

void UvControlSocket::FeedFollowers() {
  if (!open_) return;
  for (Client* client : clients_) {
    if (!client->finishing && client->followForum >= 0) Feed(client);
  }
}

// Drops a follower that stopped reading. The unread output is looked at
// before each batch, so a first answer of any size still goes out whole.
void UvControlSocket::Feed(Client* client) {
  const std::size_t unread =
      uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&client->handle));
  if (unread > MostUnreadOutput) {
    LogWarning("dropped a control client following forum " + std::to_string(client->followForum) +
               ": more than " + std::to_string(MostUnreadOutput / 1024) + " KB of its output unread");
    Drop(client);
    return;
  }
  std::string text;
  for (const std::string& line :
       MessagesAfter(server_, client->followForum, client->followFrom, client->followForm)) {
    text.append(AnswerLine(line));
  }
  if (!text.empty()) Write(client, std::move(text));
}

void UvControlSocket::StopFollowing(Client* client) {
  if (client->followForum < 0) return;
  client->followForum = -1;
  if (--followers_ == 0 && open_) uv_check_stop(&feedCheck_);
}

void UvControlSocket::Write(Client* client, std::string text) {
  auto* write = new WriteRequest;
  write->text = std::move(text);
  write->client = client;
  write->request.data = write;
  const uv_buf_t buf = uv_buf_init(write->text.data(), static_cast<unsigned>(write->text.size()));
  const int result =
      uv_write(&write->request, reinterpret_cast<uv_stream_t*>(&client->handle), &buf, 1, OnWrite);
  if (result != 0) {
    delete write;
    return;
  }
  ++client->pendingWrites;
}

void UvControlSocket::OnWrite(uv_write_t* request, int) {
  auto* write = static_cast<WriteRequest*>(request->data);
  auto* client = static_cast<Client*>(write->client);
  delete write;
  --client->pendingWrites;
  uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->handle);
  if (client->finishing && client->pendingWrites == 0 && !uv_is_closing(handle)) {
    uv_close(handle, OnClientClosed);
  }
}

void UvControlSocket::Finish(Client* client) {
  client->finishing = true;
  StopFollowing(client);
  uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->handle);
  if (client->pendingWrites == 0 && !uv_is_closing(handle)) uv_close(handle, OnClientClosed);
}

// Closes at once: what waits to be written is given up, and each write's
// callback frees its text.
void UvControlSocket::Drop(Client* client) {
  client->finishing = true;
  StopFollowing(client);
  uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->handle);
  if (!uv_is_closing(handle)) uv_close(handle, OnClientClosed);
}

void UvControlSocket::OnClientClosed(uv_handle_t* handle) {
  auto* client = static_cast<Client*>(handle->data);
  client->owner->clients_.erase(client);
  delete client;
}

}  // namespace gabbleton
