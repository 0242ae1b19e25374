// The floor under any call to a script-host process, with no engine and no
// encoding: a 64-byte round trip to a child over a socket pair (both sides
// block, so each trip is two wake-ups), against the same trip through shared
// memory with both sides spinning (no wake-up, a core busy on each side while
// it waits). Run by bench/script/engines/run beside the host hop.

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

constexpr int kTrips = 100'000;

double NsPerTrip(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kTrips;
}

double SocketPairTrip() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return -1;
  char message[64] = {};
  if (fork() == 0) {
    close(ends[0]);
    while (read(ends[1], message, sizeof message) > 0) {
      if (write(ends[1], message, sizeof message) != sizeof message) break;
    }
    _exit(0);
  }
  close(ends[1]);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTrips; ++i) {
    if (write(ends[0], message, sizeof message) != sizeof message) return -1;
    if (read(ends[0], message, sizeof message) <= 0) return -1;
  }
  double ns = NsPerTrip(start);
  close(ends[0]);
  wait(nullptr);
  return ns;
}

double SharedMemorySpinTrip() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  auto* turn = new (page) std::atomic<int>(0);  // 1: the child's turn, 2: the parent's
  if (fork() == 0) {
    for (int i = 0; i < kTrips; ++i) {
      while (turn->load(std::memory_order_acquire) != 1) {
      }
      turn->store(2, std::memory_order_release);
    }
    _exit(0);
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTrips; ++i) {
    turn->store(1, std::memory_order_release);
    while (turn->load(std::memory_order_acquire) != 2) {
    }
  }
  double ns = NsPerTrip(start);
  wait(nullptr);
  munmap(page, 4096);
  return ns;
}

}  // namespace

int main() {
  std::printf("hop floor: socket pair %.0f ns/trip, shared memory spinning %.0f ns/trip\n", SocketPairTrip(),
              SharedMemorySpinTrip());
  return 0;
}
