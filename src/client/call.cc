#include "client/call.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "build/context.h"
#include "client/conn.h"
#include "client/status.h"
#include "global/socket.h"
#include "util/files.h"
#include "util/frame.h"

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

namespace {

// Shows the reply, `first` being what of it was already read.
Status ShowReply(Conn& conn, Console& console, std::string first) {
  // Off a terminal nothing is shown until the reply is complete, so a broken reply prints
  // nothing at all.
  StatusSplitter splitter;
  std::string held;
  for (bool pending = !first.empty();; pending = false) {
    Result<std::string> chunk = pending ? Result<std::string>(std::move(first)) : conn.Read();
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

// The Dockerfile and the context, as frames, once the daemon has asked for them.
void SendContext(Conn& conn, const std::string& dockerfile, const std::string& dir) {
  if (!conn.Write(frame::Encode(frame::kDockerfile, dockerfile))) return;
  // A daemon that stops reading has said why in its reply, which is read next.
  IgnoreError(build::WriteContext(dir,
                                  [&conn](std::string_view chunk) {
                                    return conn.Write(frame::Encode(frame::kContext, chunk));
                                  }),
              "the reply says what went wrong");
  IgnoreError(conn.Write(frame::Encode(frame::kEndInput, "")), "the reply follows");
}

}  // namespace

Status call(const Request& request, Console& console) {
  std::string dockerfile;
  if (request.op == "BUILD" && !request.prune) {
    auto text = files::Read(request.dockerfile);
    if (!text) return Fail(text.error());
    dockerfile = std::move(*text);
  }
  const std::string socket = global::RuntimeSocket();
  Result<Conn> conn = Conn::Dial(socket, kDialTimeout);
  if (!conn) return Fail(DialFailure(socket, conn.error()));
  if (Status st = conn->Write(Encode(request)); !st) return st;
  if (request.op != "BUILD" || request.prune) return ShowReply(*conn, console, "");

  // Up to the first line: the daemon's ask for the context, or a reply that refuses the build.
  std::string got;
  for (;;) {
    if (got.find('\n') != std::string::npos || got.size() >= frame::kContextReady.size()) break;
    Result<std::string> chunk = conn->Read();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    got += *chunk;
  }
  if (!got.starts_with(frame::kContextReady)) return ShowReply(*conn, console, got);
  SendContext(*conn, dockerfile, request.context);
  return ShowReply(*conn, console, got.substr(frame::kContextReady.size()));
}

}  // namespace vesk::client
