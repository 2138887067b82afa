/*
 * Serves one control connection. router reads a single request, takes the caller's credentials
 * from the connection and hands the bytes to Serve. Serve answers the two probes directly.
 * Otherwise it runs before_request, decodes the JSON into a daemonAction, looks its Op up in the
 * Routes map, overwrites peer and calls the handler. After the handler it writes either the
 * route's success line or a "VESK 1" error line. DefaultRoutes fills that map with the operations
 * of the container, image, build, kube and doctor modules.
 */
#include "daemon/router.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "build/build.h"
#include "container/commands.h"
#include "container/compose_up.h"
#include "container/ended_commands.h"
#include "container/lifecycle.h"
#include "container/list.h"
#include "container/restart.h"
#include "container/stats.h"
#include "container/stop.h"
#include "container/volumes.h"
#include "daemon/cleanup.h"
#include "doctor/doctor.h"
#include "image/image.h"
#include "kube/project.h"
#include "util/io.h"
#include "util/utf8.h"

namespace vesk::daemon {
namespace {

// One read, as a client's single write arrives; false on end of stream, error or silence.
bool ReadRequest(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  // poll is retried when a signal interrupts it. A timeout or any other poll error returns false,
  // and the connection is dropped without a reply.
  pollfd pfd{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  // The buffer grows to kRequestBuffer and then shrinks to the bytes read. A request longer than
  // 65536 bytes, or one split across several writes, is cut at whatever the first read returns.
  buf.resize(kRequestBuffer);
  const ssize_t n = io::Read(fd, buf.data(), buf.size());
  if (n <= 0) return false;
  buf.resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Every route except DOWN has an empty success line, so on success the reply is only what its
// handler wrote.
Routes DefaultRoutes() {
  Routes r;
  r.before_request = container::RuntimeCleanup;
  // A PS without the additions is the specified listing, byte for byte.
  r.ops["PS"] = {[](Stream& out, const daemonAction& a) {
                   // Without --all or --quiet the plain listing runs. With all=true, quiet=false,
                   // for example, PsAll(out, true, false) runs instead.
                   if (!a.All && !a.Quiet) return container::Ps(out);
                   return container::PsAll(out, a.All, a.Quiet);
                 },
                 {}};
  r.ops["INSPECT"] = {[](Stream& out, const daemonAction& a) {
                        return container::Inspect(out, a.Path, a.Hash, a.Name);
                      },
                      {}};
  r.ops["RM"] = {[](Stream& out, const daemonAction& a) {
                   return container::Remove(out, a.Path, a.Hash, a.Name);
                 },
                 {}};
  r.ops["VOLUME_LIST"] = {
      [](Stream& out, const daemonAction&) { return container::VolumeList(out); }, {}};
  r.ops["VOLUME_DELETE"] = {[](Stream& out, const daemonAction& a) {
                              return container::VolumeDelete(out, a.Name, a.Path);
                            },
                            {}};
  r.ops["UP"] = {[](Stream& out, const daemonAction& a) {
                   // UP builds the project first unless no_build is set. A failed build returns
                   // its error before any container starts.
                   if (!a.NoBuild) {
                     if (auto built = build::BuildProject(a.Path, out); !built) return built;
                   }
                   return container::Up(a.Path, out, a.Wait);
                 },
                 {}};
  // One service of a compose project: name is the project, type the service.
  r.ops["COMPOSE_UP"] = {[](Stream& out, const daemonAction& a) {
                           return container::ComposeUp(out, a.Name, a.Type, a.Service, a.Wait,
                                                       container::GraceOf(a.Time));
                         },
                         {}};
  r.ops["COMPOSE_DOWN"] = {
      [](Stream& out, const daemonAction& a) { return ComposeDownNetworks(out, a.Name, a.Cmd); },
      {}};
  // DOWN writes nothing itself. "Container stopped\n" comes from the router, and only when Down
  // succeeds.
  r.ops["DOWN"] = {[](Stream&, const daemonAction& a) {
                     return container::Down(a.Hash, a.Name, a.Path, container::GraceOf(a.Time));
                   },
                   "Container stopped\n"};
  r.ops["RESTART"] = {[](Stream& out, const daemonAction& a) {
                        return container::Restart(out, a.Hash, a.Name, a.Path,
                                                  container::GraceOf(a.Time));
                      },
                      {}};
  r.ops["LOGS"] = {
      [](Stream& out, const daemonAction& a) {
        return container::Logs(out, a.Path, a.Hash, a.Name, a.Type, {a.Follow, a.Tail, a.Previous});
      },
      {}};
  r.ops["EXEC"] = {[](Stream& out, const daemonAction& a) {
                     return container::Exec(out, a.Hash, a.Name, a.Cmd, a.Interactive);
                   },
                   {}};
  r.ops["STATS"] = {[](Stream& out, const daemonAction& a) {
                      return container::Stats(out, a.Hash, a.Name, a.Follow);
                    },
                    {}};
  r.ops["IMAGE_LIST"] = {[](Stream& out, const daemonAction&) { return image::List(out); }, {}};
  r.ops["IMAGE_PULL"] = {
      [](Stream& out, const daemonAction& a) { return image::Pull(out, a.Name); }, {}};
  r.ops["IMAGE_IMPORT"] = {[](Stream& out, const daemonAction& a) {
                             return image::Import(
                                 out, {.name = a.Name,
                                       .ref = a.Ref,
                                       .path = a.Path,
                                       .replace = a.Replace,
                                       .rootfs = a.Rootfs,
                                       .cmd = a.Rootfs ? a.Cmd : std::vector<std::string>{},
                                       .peer = a.peer});
                           },
                           {}};
  r.ops["IMAGE_PUSH"] = {
      [](Stream& out, const daemonAction& a) { return image::Push(out, a.Name, a.Ref); }, {}};
  r.ops["IMAGE_SAVE"] = {[](Stream& out, const daemonAction& a) {
                           return image::Save(out, a.Name, a.Path, a.Type, a.peer);
                         },
                         {}};
  r.ops["KUBE_GENERATE"] = {[](Stream& out, const daemonAction& a) {
                              return kube::Generate(out, {.dir = a.Path,
                                                          .compose = a.File,
                                                          .registry = a.Ref,
                                                          .out_dir = a.Out,
                                                          .peer = a.peer});
                            },
                            {}};
  r.ops["IMAGE_DELETE"] = {
      [](Stream& out, const daemonAction& a) { return image::Delete(out, a.Name); }, {}};
  r.ops["BUILD"] = {[](Stream& out, const daemonAction& a) {
                      return build::Serve(out, {.name = a.Name,
                                                .args = a.BuildArgs,
                                                .target = a.Target,
                                                .no_cache = a.NoCache,
                                                .prune = a.Prune});
                    },
                    {}};
  // The host report, for users who may not run veskd doctor themselves; name is the asking
  // user, whose membership of group vesk is checked.
  r.ops["DOCTOR"] = {[](Stream& out, const daemonAction& a) {
                       doctor::Settings s = doctor::DefaultSettings();
                       // The report is given this daemon's own pid, and the user name taken from
                       // the request.
                       s.daemon_pid = getpid();
                       s.user = a.Name;
                       return doctor::Report(doctor::Run(s), out);
                     },
                     {}};
  return r;
}

// Every failure ends the reply with this single line, a fixed "VESK 1" prefix followed by the
// error's message.
void report(Stream& out, const Error& err) {
  out.Print("VESK 1 {}\n", err.message());
}

void Serve(std::string_view request, Stream& out, const Routes& routes, const system::Peer& peer) {
  const std::string_view text = utf8::TrimASCIISpace(request);
  // The probes are compared after trimming, so "ping\n" also counts. They skip before_request and
  // decoding, which means heartbeat probes never trigger the runtime cleanup.
  if (text == "ping") {
    out.Write("pong");
    return;
  }
  if (text == "status") {
    out.Write("ok");
    return;
  }
  // Cleanup runs before decoding, so it happens even for invalid JSON or an unknown operation.
  if (routes.before_request) routes.before_request();
  auto action = DecodeAction(text);
  if (!action) {
    out.Write("VESK 1 invalid JSON\n");
    return;
  }
  const auto route = routes.ops.find(action->Op);
  if (route == routes.ops.end()) {
    out.Write("VESK 1 unknown operation\n");
    return;
  }
  // The peer is set after decoding, so the caller's identity always comes from the connection and
  // never from the request text.
  action->peer = peer;
  if (auto done = route->second.handler(out, *action); !done) {
    report(out, done.error());
    return;
  }
  out.Write(route->second.success_line);
}

void router(Fd conn, const Routes& routes, std::chrono::milliseconds read_timeout) {
  std::string request;
  if (!ReadRequest(conn.get(), request, read_timeout)) return;
  FdStream out(conn.get());
  // If the credentials of the connection cannot be read, the caller gets an error line and no
  // handler runs.
  auto peer = system::PeerOf(conn.get());
  if (!peer) {
    report(out, peer.error());
    return;
  }
  Serve(request, out, routes, *peer);
}

}  // namespace vesk::daemon
