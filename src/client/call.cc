#include "client/call.h"

#include <chrono>

#include "client/conn.h"
#include "client/status.h"
#include "global/socket.h"

namespace vesk::client {

namespace {
constexpr std::chrono::seconds kDialTimeout{3};
}

const Error& ErrRemote() {
  static const Error err("daemon reported an error");
  return err;
}

Status call(const Request& request, Console& console) {
  const std::string socket = global::RuntimeSocket();
  Result<Conn> conn = Conn::Dial(socket, kDialTimeout);
  if (!conn) {
    return Fail(
        Errorf("cannot reach veskd at {}: {}\nstart the daemon on Linux with: sudo veskd up",
               socket, conn.error().message()));
  }
  if (Status st = conn->Write(Encode(request)); !st) return st;

  // Off a terminal nothing is shown until the reply is complete, so a broken reply prints
  // nothing at all.
  StatusSplitter splitter;
  std::string held;
  for (;;) {
    Result<std::string> chunk = conn->Read();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    std::string show = splitter.Feed(*chunk);
    if (console.live) {
      if (!show.empty()) console.out.Write(show);
    } else {
      held += show;
    }
  }
  StatusSplitter::End end = splitter.Finish();
  held += end.rest;
  if (!held.empty()) console.out.Write(held);
  if (end.error) return Fail(Error(*end.error));
  return {};
}

}  // namespace vesk::client
