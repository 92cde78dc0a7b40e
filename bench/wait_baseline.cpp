// The least a program that looks once a second can cost: it waits for a
// socket with a one-second time-out, over and over, and does nothing else.
// The line benchmark runs it beside the idle station, so that the station's
// idle processor time is read against what the machine charges for waking
// up at all. Usage: wait_baseline SECONDS
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace std::chrono;
  constexpr milliseconds kPass{1000};
  const seconds run_for(argc > 1 ? std::atoi(argv[1]) : 60);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
    return 1;
  const auto end = steady_clock::now() + run_for;
  while (steady_clock::now() < end) {
    pollfd fd{pair[0], POLLIN, 0};
    poll(&fd, 1, static_cast<int>(kPass.count()));
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
