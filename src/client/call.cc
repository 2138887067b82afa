#include "client/call.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "client/conn.h"
#include "client/status.h"
#include "global/socket.h"

namespace vesk::client {

namespace {

constexpr std::chrono::seconds kDialTimeout{3};

}  // namespace

// A refused permission means the daemon runs but this user may not use its socket: telling them
// to start it would send them the wrong way.
Error DialFailure(const std::string& socket, const Error& cause) {
  const std::string& text = cause.message();
  if (text.ends_with("connect: " + ErrnoText(EACCES))) {
    const char* user = std::getenv("USER");
    return Errorf(
        "cannot reach veskd at {}: {}\nonly root and members of group vesk may use it: "
        "sudo usermod -aG vesk {}, then open a new login so the group is applied",
        socket, text, user != nullptr && *user != '\0' ? user : "<your-user>");
  }
  return Errorf("cannot reach veskd at {}: {}\nstart the daemon on Linux with: sudo veskd up",
                socket, text);
}

const Error& ErrRemote() {
  static const Error err("daemon reported an error");
  return err;
}

Status call(const Request& request, Console& console) {
  const std::string socket = global::RuntimeSocket();
  Result<Conn> conn = Conn::Dial(socket, kDialTimeout);
  if (!conn) return Fail(DialFailure(socket, conn.error()));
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
