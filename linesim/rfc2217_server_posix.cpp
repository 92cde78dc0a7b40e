#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "linesim/rfc2217_server.h"

namespace davrilon::linesim {
namespace {

// The longest the loop sleeps: the stop request and the line's timers are
// looked at least this often.
constexpr Millis kMaxPollWait{100};
constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = 4;
// A paced line is let go in small runs: the loop wakes at least this long
// after the next byte has crossed, but always exactly when the last byte held
// has, so what follows a packet is timed from its true end.
constexpr std::chrono::microseconds kPaceTick{1000};
// What the centre sends within this of hearing the station is its answer,
// ready when the station's last byte had crossed; anything later was sent
// on the centre's own account.
constexpr std::chrono::microseconds kAnswerWindow{2000};
// The kernel may wake a sleeper this late; for a paced line, next to nothing.
constexpr unsigned long kPacedTimerSlackNanos = 1000;

// Whether `bytes` hold a data byte from `from` on, read as Telnet units from
// the start.
bool DataFrom(const telnet::Bytes& bytes, std::size_t from) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    bool is_data = false;
    const std::optional<std::size_t> unit = TelnetUnit(std::span(bytes).subspan(at), is_data);
    if (!unit)
      return false;
    if (is_data && at >= from)
      return true;
    at += *unit;
  }
  return false;
}

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Rfc2217Server::Rfc2217Server(Clock& clock, SimLog& log, Line& line, std::uint32_t baud)
    : clock_(clock), log_(log), line_(line), out_pacer_(baud), in_pacer_(baud) {
  if (out_pacer_.pacing())
    prctl(PR_SET_TIMERSLACK, kPacedTimerSlackNanos);
}

Rfc2217Server::~Rfc2217Server() {
  if (client_fd_ >= 0)
    close(client_fd_);
  if (listen_fd_ >= 0)
    close(listen_fd_);
}

bool Rfc2217Server::Listen(std::uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    log_.Line("server: " + ErrnoText("socket"));
    return false;
  }
  int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other address
  address.sin_port = htons(port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    log_.Line("server: " + ErrnoText("bind"));
    return false;
  }
  if (listen(listen_fd_, kListenBacklog) != 0 || !SetNonBlocking(listen_fd_)) {
    log_.Line("server: " + ErrnoText("listen"));
    return false;
  }
  socklen_t length = sizeof address;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    log_.Line("server: " + ErrnoText("getsockname"));
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

void Rfc2217Server::Accept() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0)
    return;
  if (client_fd_ >= 0) {
    log_.Line("server: a second client refused; one at a time");
    close(fd);
    return;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // The kernel stamps what arrives: an answer is timed from when it came,
  // not from when this loop got round to it.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes);
  client_fd_ = fd;
  out_.clear();
  held_out_.clear();
  held_in_.clear();
  drained_at_.reset();
  session_ = std::make_unique<Rfc2217Session>(log_, line_);
  session_->Start();
  log_.Line("server: client connected");
}

void Rfc2217Server::CloseClient(const char* why) {
  if (client_fd_ < 0)
    return;
  close(client_fd_);
  client_fd_ = -1;
  session_.reset();
  out_.clear();
  held_out_.clear();
  held_in_.clear();
  drained_at_.reset();
  log_.Line(std::string("server: client gone (") + why + ")");
  line_.StationGone();
}

void Rfc2217Server::ReadClient() {
  std::uint8_t buffer[kReadChunk];
  iovec data{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = recvmsg(client_fd_, &message, 0);
  if (got == 0) {
    CloseClient("closed by the client");
    return;
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return;
    CloseClient(std::strerror(errno));
    return;
  }
  const std::size_t before = held_in_.size();
  held_in_.insert(held_in_.end(), buffer, buffer + got);
  const WallTime read_at = std::chrono::system_clock::now();
  WallTime arrived = read_at;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      arrived = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    }
  }
  arrived = std::min(arrived, read_at);
  if (drained_at_ && DataFrom(held_in_, before)) {
    line_.StationTurnaround(arrived - *drained_at_);
    drained_at_.reset();
  }
  // The bytes started crossing when they came, on the loop's own clock.
  PaceIn(clock_.Monotonic() -
         std::chrono::duration_cast<std::chrono::nanoseconds>(read_at - arrived));
}

void Rfc2217Server::PaceIn(std::optional<TimePoint> arrived) {
  if (!session_ || held_in_.empty())
    return;
  const TimePoint now = clock_.Monotonic();
  const std::uint64_t data_before = in_pacer_.data_bytes();
  const std::size_t go = in_pacer_.Release(held_in_, now, arrived.value_or(now));
  if (in_pacer_.data_bytes() > data_before)
    heard_at_ = in_pacer_.crossed_until();
  if (go == 0)
    return;
  telnet::Bytes released(held_in_.begin(), held_in_.begin() + static_cast<std::ptrdiff_t>(go));
  held_in_.erase(held_in_.begin(), held_in_.begin() + static_cast<std::ptrdiff_t>(go));
  session_->FromClient(released);
}

void Rfc2217Server::PaceOut() {
  const TimePoint now = clock_.Monotonic();
  const TimePoint handed_at = heard_at_ && *heard_at_ > now - kAnswerWindow ? *heard_at_ : now;
  const std::size_t go = out_pacer_.Release(held_out_, now, handed_at);
  out_.insert(out_.end(), held_out_.begin(), held_out_.begin() + static_cast<std::ptrdiff_t>(go));
  held_out_.erase(held_out_.begin(), held_out_.begin() + static_cast<std::ptrdiff_t>(go));
}

std::optional<TimePoint> Rfc2217Server::PaceDeadline() const {
  std::optional<TimePoint> next;
  for (const auto& [pacer, held] : {std::pair{&out_pacer_, &held_out_}, {&in_pacer_, &held_in_}}) {
    const std::optional<TimePoint> byte = pacer->NextByteDone();
    if (!byte)
      continue;
    TimePoint wake = std::min(*byte + kPaceTick, *pacer->AllDone(*held));
    if (!next || wake < *next)
      next = wake;
  }
  return next;
}

void Rfc2217Server::WriteClient() {
  const bool had_data = !out_.empty();
  // Taken before the send: on a loopback the send may wake the station, which
  // can then run and answer before this process is back from the call.
  WallTime last_send = std::chrono::system_clock::now();
  while (!out_.empty()) {
    last_send = std::chrono::system_clock::now();
    ssize_t sent = send(client_fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return;
      CloseClient(std::strerror(errno));
      return;
    }
    out_.erase(out_.begin(), out_.begin() + sent);
  }
  // The last data byte for the station has gone: its answer is timed from now.
  if (had_data && held_out_.empty() && out_pacer_.data_bytes() > data_out_at_drain_) {
    data_out_at_drain_ = out_pacer_.data_bytes();
    drained_at_ = last_send;
  }
}

void Rfc2217Server::Run(const std::function<bool()>& stop, bool exit_when_done) {
  while (!stop()) {
    line_.Poll();
    if (session_) {
      PaceIn();
      session_->Update();
      telnet::Bytes more = session_->TakeToClient();
      held_out_.insert(held_out_.end(), more.begin(), more.end());
      PaceOut();
      WriteClient();
      if (client_fd_ >= 0 && line_.drop_requested()) {
        line_.clear_drop_request();
        CloseClient("dropped on purpose");
      }
    } else {
      line_.clear_drop_request();
    }
    if (exit_when_done && line_.done()) {
      WriteClient();
      log_.Line("server: every call made; ending");
      return;
    }

    std::chrono::nanoseconds wait = kMaxPollWait;
    for (const std::optional<TimePoint>& next : {line_.NextDeadline(), PaceDeadline()}) {
      if (next)
        wait = std::clamp<std::chrono::nanoseconds>(*next - clock_.Monotonic(),
                                                    std::chrono::nanoseconds{0}, wait);
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
    nfds_t count = 1;
    if (client_fd_ >= 0) {
      fds[1].events = static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
      count = 2;
    }
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    int ready = ppoll(fds, count, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      log_.Line("server: " + ErrnoText("poll"));
      return;
    }
    if (fds[0].revents & POLLIN)
      Accept();
    if (count == 2 && client_fd_ >= 0) {
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
        ReadClient();
      if (client_fd_ >= 0 && (fds[1].revents & POLLOUT))
        WriteClient();
    }
  }
}

}  // namespace davrilon::linesim
