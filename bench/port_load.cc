// The load of bench/ports_bench.sh, linked statically so that it also runs inside a container.
//   port_load get ADDRESS PORT CONNECTIONS SECONDS: HTTP/1.0 GETs of "/" from CONNECTIONS
//     clients at once, each a new connection read to its end; prints "requests/s median_us p99_us
//     errors".
//   port_load idle ADDRESS PORT COUNT: opens COUNT connections, prints "open N", then holds them
//     until its standard input ends.
//   port_load hold PORT: listens on PORT with a long backlog and never accepts (a server whose
//     connections stay idle).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// One request; its latency in microseconds, or -1.
long Get(const sockaddr_in& to) {
  const auto t0 = Clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  long result = -1;
  static const char kRequest[] = "GET / HTTP/1.0\r\nHost: bench\r\n\r\n";
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1) {
    char buf[4096];
    ssize_t n, total = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      total += n;
    if (n == 0 && total > 0) {
      result = static_cast<long>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    }
  }
  close(fd);
  return result;
}

int LoadGet(const char* ip, int port, int clients, int seconds) {
  const sockaddr_in to = Address(ip, port);
  std::vector<std::vector<long>> lat(static_cast<std::size_t>(clients));
  std::atomic<long> errors{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = lat[static_cast<std::size_t>(i)];
      while (Clock::now() < end) {
        const long us = Get(to);
        if (us < 0) {
          ++errors;
        } else {
          mine.push_back(us);
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  std::vector<long> all;
  for (const auto& l : lat)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("0 0 0 %ld\n", errors.load());
    return 1;
  }
  std::printf("%.0f %ld %ld %ld\n", static_cast<double>(all.size()) / seconds, all[all.size() / 2],
              all[all.size() * 99 / 100], errors.load());
  return 0;
}

int Idle(const char* ip, int port, int count) {
  const sockaddr_in to = Address(ip, port);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) break;
    fds.push_back(fd);
  }
  std::printf("open %zu\n", fds.size());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

int Hold(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = Address("0.0.0.0", port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4096) != 0) {
    return 1;
  }
  for (;;)
    pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "get" && argc == 6) {
    return LoadGet(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "idle" && argc == 5) return Idle(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "hold" && argc == 3) return Hold(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: port_load get|idle ADDRESS PORT N [SECONDS] | hold PORT\n");
  return 2;
}
