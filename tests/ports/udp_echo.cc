// udp_echo PORT: sends every datagram on PORT back to its sender, until SIGTERM (status 143).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

void Stop(int) {
  // _exit is async-signal-safe where exit is not; 143 is 128 plus SIGTERM's 15, the status a shell
  // reports for a SIGTERM kill.
  _exit(143);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGTERM, Stop);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // addr{} leaves sin_addr zero, so every local address is bound; a non-numeric argument makes
  // atoi return 0 and the kernel picks the port.
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  // Larger than any UDP payload, so recvfrom never cuts a datagram short.
  char buf[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0)
      sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}
