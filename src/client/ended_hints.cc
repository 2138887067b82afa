#include "client/ended_hints.h"

#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

#include "client/conn.h"
#include "client/status.h"
#include "global/socket.h"

namespace vesk::client {
namespace {

constexpr std::chrono::milliseconds kAskLimit{1000};

// The retained logs of the last ended container the request names, with their last line (how
// it ended) apart; nullopt when the daemon has none or does not answer.
struct Retained {
  std::string lines;  // what the program wrote
  std::string ended;  // "Container ID ended: HOW"
};

std::optional<Retained> LastEnded(const Request& request, std::int64_t tail) {
  Request ask{.op = "LOGS",
              .path = request.path,
              .hash = request.hash,
              .name = request.name,
              .type = "output",
              .tail = tail,
              .previous = true};
  // A hint must never hold the client: the daemon answers this at once, or not at all.
  const auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  Result<Conn> conn = Conn::Dial(global::RuntimeSocket(), kAskLimit);
  if (!conn || !conn->Write(Encode(ask))) return std::nullopt;
  StatusSplitter splitter;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{conn->fd(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    Result<std::string> chunk = conn->Read();
    if (!chunk) return std::nullopt;
    if (chunk->empty()) break;
    text += splitter.Feed(*chunk);
  }
  StatusSplitter::End end = splitter.Finish();
  if (end.error) return std::nullopt;
  text += end.rest;
  if (text.ends_with('\n')) text.pop_back();
  const std::size_t cut = text.rfind('\n');
  Retained r;
  r.ended = cut == std::string::npos ? text : text.substr(cut + 1);
  if (cut != std::string::npos) r.lines = text.substr(0, cut + 1);
  if (!r.ended.starts_with("Container ") || r.ended.find(" ended: ") == std::string::npos) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

Status ExplainNoContainer(const Request& request, const Error& failure, Console& console) {
  const std::optional<Retained> last = LastEnded(request, 0);
  if (!last) return Fail(failure);
  const std::string_view ended(last->ended);
  const std::size_t at = ended.find(" ended: ");
  const std::string_view id = ended.substr(10, at - 10);  // after "Container "
  const std::string_view how = ended.substr(at + 8);
  console.err.Write(failure.message() + "\n");
  console.err.Write(fmt::format(
      "The last container of this directory, {}, ended: {}; see its logs with: vesk logs "
      "-previous\n",
      id, how));
  return Fail(ErrRemote());
}

Status ExplainFailedStart(const Request& request, const Error& failure, Console& console) {
  // A restart by ID names the container it stopped, not the start that failed, whose ID the
  // client never learns: its lines are left to `vesk logs -previous`.
  const std::optional<Retained> last =
      request.hash.empty() ? LastEnded(request, kFailedStartLines) : std::nullopt;
  console.err.Write(failure.message() + "\n");
  if (last && !last->lines.empty()) {
    console.err.Write(fmt::format("The program's last lines:\n{}", last->lines));
  }
  console.err.Write("see what the program printed with: vesk logs -previous\n");
  return Fail(ErrRemote());
}

}  // namespace vesk::client
