// The control socket on libuv: a Unix domain socket in the server's own
// loop, open to processes of the server's own user and of root only, each
// connection carrying one request of `gabbleton ctl`. A client has 10 s to
// send its request; a follower whose unread output passes 1 MB is dropped.
// A follower is fed after every turn of the loop and around every command,
// so what is stored reaches it before later messages rotate it out of the
// store or a restart empties the store.
#pragma once

#include <uv.h>

#include <string>
#include <unordered_set>

#include "control/commands.h"

namespace gabbleton {

class UvControlSocket {
 public:
  // `onFile`: the record of the settings file that reload and save keep.
  UvControlSocket(uv_loop_t* loop, Server& server, ControlFrontEnd& frontEnd,
                  SettingsOnFile* onFile = nullptr);
  ~UvControlSocket() = default;
  UvControlSocket(const UvControlSocket&) = delete;
  UvControlSocket& operator=(const UvControlSocket&) = delete;

  // Listens on path, created with mode 0600. A socket file left by a server
  // that is gone is replaced; throws Failure when another server answers on
  // it, when such a file cannot be removed, or when the path cannot be used.
  void Open(const std::string& path);
  // Closes every handle and removes the socket file (telling stderr when it
  // cannot); the loop frees the handles.
  void Close();
  // Sends every follower what its forum stored since it was last fed. Run
  // it before anything empties or re-makes the stores (a restart), so that
  // nothing stored before goes unseen, and after it, so that a follower
  // counts on from what the store holds then.
  void FeedFollowers();

 private:
  struct Client;

  static void OnConnection(uv_stream_t* listener, int status);
  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnWrite(uv_write_t* request, int status);
  static void OnClientClosed(uv_handle_t* handle);
  static void OnTick(uv_timer_t* timer);
  static void OnLoopTurn(uv_check_t* check);

  void Serve(Client* client, const std::string& line);
  void Write(Client* client, std::string text);
  void Finish(Client* client);  // closes once what was written has gone
  void Drop(Client* client);    // closes now, unwritten output given up
  void Feed(Client* client);
  void StopFollowing(Client* client);

  uv_loop_t* loop_;
  Server& server_;
  ControlFrontEnd& frontEnd_;
  SettingsOnFile* onFile_;
  std::string path_;
  bool open_ = false;
  uv_pipe_t listener_;
  uv_timer_t tickTimer_;  // the request time limit, while clients are connected
  uv_check_t feedCheck_;  // followers, after each turn of the loop while any follows
  int followers_ = 0;
  std::unordered_set<Client*> clients_;
};

}  // namespace gabbleton
