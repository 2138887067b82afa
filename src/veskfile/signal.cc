// STOP_SIGNAL's argument. The names are the ones a program can usefully be asked to stop with;
// the numbers cover every signal the kernel has, real-time ones included.
#include <signal.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "util/quote.h"
#include "util/utf8.h"
#include "veskfile/file.h"

namespace vesk::veskfile {
namespace {

// The names are stored in upper case and without the SIG prefix, because the lookup below compares
// them only after normalising the argument that way.
constexpr std::array<std::pair<std::string_view, int>, 31> kSignals = {{
    {"HUP", SIGHUP},   {"INT", SIGINT},       {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"TRAP", SIGTRAP}, {"ABRT", SIGABRT},     {"BUS", SIGBUS},   {"FPE", SIGFPE},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1},     {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},     {"TERM", SIGTERM}, {"STKFLT", SIGSTKFLT},
    {"CHLD", SIGCHLD}, {"CONT", SIGCONT},     {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},     {"URG", SIGURG},   {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
    {"IO", SIGIO},     {"PWR", SIGPWR},       {"SYS", SIGSYS},
}};

}  // namespace

Result<int> ParseSignal(std::string_view text) {
  const std::string_view arg = utf8::TrimSpace(text);
  int number = 0;
  // from_chars accepts a leading minus but not a plus. So "-9" reaches the range error, while "+9"
  // falls through to the name lookup and fails there.
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), number);
  if (!arg.empty() && ec == std::errc{} && end == arg.data() + arg.size()) {
    // The numbers go up to SIGRTMAX, past the named entries, so real-time signals can be given
    // only by number.
    if (number >= 1 && number <= SIGRTMAX) return number;
    return Fail(Errorf("STOP_SIGNAL {} is not a signal number in 1-{}", Quote(text), SIGRTMAX));
  }
  std::string name;
  // Only ASCII letters are upper-cased: "sigterm" becomes "SIGTERM", and then "TERM" below.
  for (const char c : arg)
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // A single SIG prefix is removed, so "SIG" alone or "SIGSIGTERM" finds nothing.
  const std::string_view bare = std::string_view(name).starts_with("SIG")
                                    ? std::string_view(name).substr(3)
                                    : std::string_view(name);
  for (const auto& [known, sig] : kSignals) {
    if (known == bare) return sig;
  }
  return Fail(Errorf("STOP_SIGNAL {} is not a signal name or number", Quote(text)));
}

}  // namespace vesk::veskfile
