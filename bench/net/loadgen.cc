// bench_net_loadgen: load for connection-per-request servers, on loopback.
//
//   rate:   K threads, each looping connect - send the request - read to the server's close -
//           close, for T seconds. Prints requests/s, p50/p99/max latency and errors.
//           bench_net_loadgen rate PORT K T REQUEST [EXPECT]
//           (REQUEST may use \r and \n; a reply not starting with EXPECT counts as an error)
//   idle:   opens N connections to PORT and keeps them open for T seconds.
//           bench_net_loadgen idle PORT N T
//   fanout: opens N connections to the broadcast port, then R times asks the request port for
//           "BCAST" and times until every connection has the broadcast line, from the server's
//           own time stamp in the line (same monotonic clock on one machine).
//           bench_net_loadgen fanout PORT BROADCAST_PORT N R

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'r') {
      out += '\r';
      ++p;
    } else if (p[0] == '\\' && p[1] == 'n') {
      out += '\n';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// One request on a new connection; the reply is read until the server closes.
bool OneRequest(int port, const std::string& request, const std::string& expect,
                std::string* reply_out = nullptr) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  std::string reply;
  char buf[4096];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply_out != nullptr) *reply_out = reply;
  return ok && !reply.empty() && reply.compare(0, expect.size(), expect) == 0;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// With NUMBERS=<marker> in the environment, the decimal number after the marker in every reply
// is collected and the count of distinct numbers printed (numbers handed out must never repeat).
int Rate(int port, int threads, int seconds, const std::string& request,
         const std::string& expect) {
  const char* marker_env = std::getenv("NUMBERS");
  const std::string marker = marker_env != nullptr ? Unescape(marker_env) : "";
  std::vector<std::vector<long long>> numbers(static_cast<size_t>(threads));
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  std::vector<long> errors(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& lat = latencies[static_cast<size_t>(t)];
      lat.reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        std::string reply;
        const bool ok = OneRequest(port, request, expect, marker.empty() ? nullptr : &reply);
        const auto t1 = Clock::now();
        if (ok && !marker.empty()) {
          const size_t at = reply.find(marker);
          if (at != std::string::npos) {
            numbers[static_cast<size_t>(t)].push_back(
                std::strtoll(reply.c_str() + at + marker.size(), nullptr, 10));
          }
        }
        if (ok) {
          lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++errors[static_cast<size_t>(t)];
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  long error_count = 0;
  for (size_t t = 0; t < latencies.size(); ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    error_count += errors[t];
  }
  const double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  const double rate = static_cast<double>(all.size()) / elapsed;
  const double p50 = Percentile(all, 0.50);
  const double p99 = Percentile(all, 0.99);
  std::printf("requests/s %.0f  p50 %.3f ms  p99 %.3f ms  max %.3f ms  errors %ld  (K=%d, %ds)\n",
              rate, p50, p99, max, error_count, threads, seconds);
  if (!marker.empty()) {
    std::vector<long long> all_numbers;
    for (const auto& n : numbers) all_numbers.insert(all_numbers.end(), n.begin(), n.end());
    std::sort(all_numbers.begin(), all_numbers.end());
    const size_t total = all_numbers.size();
    all_numbers.erase(std::unique(all_numbers.begin(), all_numbers.end()), all_numbers.end());
    std::printf("numbers %zu  distinct %zu\n", total, all_numbers.size());
    if (all_numbers.size() != total) return 1;
  }
  return 0;
}

std::vector<int> OpenMany(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

int Idle(int port, int count, int seconds) {
  std::vector<int> fds = OpenMany(port, count);
  std::printf("open %zu\n", fds.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int fd : fds) ::close(fd);
  return 0;
}

int Fanout(int port, int broadcast_port, int count, int rounds) {
  std::vector<int> fds = OpenMany(broadcast_port, count);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every worker in place
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
  }
  std::vector<double> times;
  std::vector<std::string> pending(fds.size());
  for (int r = 0; r < rounds; ++r) {
    if (!OneRequest(port, "BCAST\r\n", "TIME")) {
      std::fprintf(stderr, "trigger failed\n");
      return 1;
    }
    size_t done = 0;
    long long stamp = 0;
    Clock::time_point last{};
    std::vector<bool> got(fds.size(), false);
    epoll_event events[256];
    while (done < fds.size()) {
      const int n = ::epoll_wait(ep, events, 256, 5000);
      if (n <= 0) {
        std::fprintf(stderr, "only %zu of %zu received\n", done, fds.size());
        return 1;
      }
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        char buf[256];
        const ssize_t m = ::recv(fds[i], buf, sizeof buf, 0);
        if (m <= 0) continue;
        pending[i].append(buf, static_cast<size_t>(m));
        const size_t lf = pending[i].find('\n');
        if (lf == std::string::npos || got[i]) continue;
        stamp = std::atoll(pending[i].c_str() + 6);  // after "PRINT¦"
        pending[i].erase(0, lf + 1);
        got[i] = true;
        ++done;
        last = Clock::now();
      }
    }
    const long long end_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count();
    times.push_back(static_cast<double>(end_ns - stamp) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("fan-out to %zu clients: median %.3f ms  max %.3f ms  (%d rounds)\n", fds.size(),
              sorted[sorted.size() / 2], sorted.back(), rounds);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "rate") == 0) {
    return Rate(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), Unescape(argv[5]),
                argc >= 7 ? Unescape(argv[6]) : std::string());
  }
  if (argc >= 5 && std::strcmp(argv[1], "idle") == 0) {
    return Idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc >= 6 && std::strcmp(argv[1], "fanout") == 0) {
    return Fanout(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: bench_net_loadgen rate PORT K T REQUEST [EXPECT]\n"
               "       bench_net_loadgen idle PORT N T\n"
               "       bench_net_loadgen fanout PORT BROADCAST_PORT N ROUNDS\n");
  return 2;
}
