// The station's sockets are its own: a program started while they are open,
// even one that takes every inheritable handle, does not hold them.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "sockets/tcp_socket.h"
#include "test_support/tcp_listener.h"
#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHangGuard{10'000};  // a wait that has not ended by then never will

// command_probe.exe (beside this test program), started with every
// inheritable handle of this process, held running until it is let go.
class HeldProgram {
 public:
  HeldProgram() {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    const std::wstring program =
        (std::filesystem::path(self).parent_path() / "command_probe.exe").wstring();
    std::wstring line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       dir_.path().c_str(), &startup, &started)) {
      CloseHandle(started.hThread);
      process_ = started.hProcess;
    }
  }
  ~HeldProgram() {
    dir_.Write("RELEASE.TXT", "");
    if (process_ != nullptr) {
      WaitForSingleObject(process_, static_cast<DWORD>(kHangGuard.count()));
      CloseHandle(process_);
    }
  }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;
  bool Runs() const {
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  }

 private:
  ScopedVariable hold_{"PROBE_HOLD", "RELEASE.TXT"};
  TempDir dir_;
  HANDLE process_ = nullptr;
};

// Closing one end, connected or accepted, ends the connection for the other
// end while the program runs.
TEST(TcpSocketWin32, AProgramStartedMeanwhileDoesNotHoldAConnectionOpen) {
  for (const bool close_accepted : {false, true}) {
    SCOPED_TRACE(close_accepted ? "accepted end closed" : "connected end closed");
    TcpListener listener;
    std::uint32_t error = 0;
    ASSERT_TRUE(listener.Listen(0, 0, error)) << error;
    const TcpLookup lookup = LookUpTcp("127.0.0.1", std::to_string(listener.port()));
    TcpSocket connected =
        TcpSocket::Connect(lookup.endpoints, std::chrono::steady_clock::now() + kHangGuard, error);
    TcpSocket accepted = listener.Accept(kHangGuard);
    ASSERT_TRUE(connected.is_open()) << error;
    ASSERT_TRUE(accepted.is_open());

    HeldProgram program;
    ASSERT_TRUE(program.Runs());
    TcpSocket& closed = close_accepted ? accepted : connected;
    TcpSocket& peer = close_accepted ? connected : accepted;
    closed.Close();
    EXPECT_TRUE(peer.Wait(false, kHangGuard).readable) << "the connection stayed open";
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_TRUE(peer.Receive(bytes).peer_closed);
    EXPECT_TRUE(program.Runs()) << "the check proved nothing: the program had ended";
  }
}

}  // namespace
}  // namespace davrilon
