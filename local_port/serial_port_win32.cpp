#include "local_port/serial_port_win32.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "local_port/local_port.h"
#include "serial_port/port_base.h"

namespace davrilon {

namespace {

// The station's settings are numbered as the system numbers them.
static_assert(kModemCtsOn == MS_CTS_ON && kModemDsrOn == MS_DSR_ON && kModemRingOn == MS_RING_ON &&
              kModemRlsdOn == MS_RLSD_ON);
static_assert(kNoParity == NOPARITY && kOneStopBit == ONESTOPBIT);

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kComPrefix = "COM";
constexpr BYTE kSmallestByte = 5;
constexpr BYTE kLargestByte = 8;

std::uint32_t LastError() {
  return static_cast<std::uint32_t>(GetLastError());
}

// "COM" and one or more digits, in any case, as the system takes it.
bool IsComName(std::string_view name) {
  if (name.size() <= kComPrefix.size())
    return false;
  for (std::size_t i = 0; i < kComPrefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != kComPrefix[i])
      return false;
  }
  for (char c : name.substr(kComPrefix.size())) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0)
      return false;
  }
  return true;
}

class Win32Port final : public PortBase {
 public:
  explicit Win32Port(HANDLE handle) : handle_(handle) {}
  ~Win32Port() override { Close(); }
  Win32Port(const Win32Port&) = delete;
  Win32Port& operator=(const Win32Port&) = delete;

  bool GetLineSettings(LineSettings& settings) override {
    if (!Usable())
      return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb))
      return Fail(LastError());
    settings = LineSettingsOf(dcb);
    return true;
  }

  // The block is read from the port, the four settings changed and the whole
  // block written back, raw (MakeRaw) whatever the port had: the one call
  // that sets the line up, so that a port that opens but cannot be set up
  // fails here, after it was reported open.
  bool SetLineSettings(const LineSettings& settings) override {
    if (!Usable())
      return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb))
      return Fail(LastError());
    if (!ApplyLineSettings(settings, dcb))
      return Fail(std::errc::invalid_argument);  // as SetCommState refuses them
    MakeRaw(dcb);
    if (!SetCommState(handle_, &dcb))
      return Fail(LastError());
    return true;
  }

  // The system applies the time-outs to every ReadFile and WriteFile.
  bool GetTimeouts(PortTimeouts& timeouts) override {
    if (!Usable())
      return false;
    COMMTIMEOUTS t{};
    if (!GetCommTimeouts(handle_, &t))
      return Fail(LastError());
    timeouts = PortTimeoutsOf(t);
    return true;
  }

  bool SetTimeouts(const PortTimeouts& timeouts) override {
    if (!Usable())
      return false;
    COMMTIMEOUTS t = CommTimeoutsOf(timeouts);
    if (!SetCommTimeouts(handle_, &t))
      return Fail(LastError());
    return true;
  }

  bool GetModemStatus(std::uint32_t& status) override {
    if (!Usable())
      return false;
    DWORD lines = 0;
    if (!GetCommModemStatus(handle_, &lines))
      return Fail(LastError());
    status = lines;
    return true;
  }

  bool PurgeReceive() override {
    if (!Usable())
      return false;
    if (!PurgeComm(handle_, PURGE_RXCLEAR))
      return Fail(LastError());
    return true;
  }

  bool Read(std::span<std::uint8_t> into, std::uint32_t& got) override {
    got = 0;
    if (!Usable())
      return false;
    DWORD n = 0;
    if (!ReadFile(handle_, into.data(), static_cast<DWORD>(into.size()), &n, nullptr))
      return Fail(LastError());
    got = n;
    return true;
  }

  bool Write(std::span<const std::uint8_t> bytes, std::uint32_t& written) override {
    written = 0;
    if (!Usable())
      return false;
    DWORD n = 0;
    const BOOL ok = WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    written = n;
    if (!ok)
      return Fail(LastError());
    return true;
  }

  // DTR and RTS drop before the port goes, as a POSIX port hangs up on its
  // last close: a modem set to follow DTR ends a call still up.
  void Release() override {
    EscapeCommFunction(handle_, CLRDTR);
    EscapeCommFunction(handle_, CLRRTS);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::optional<std::string> Win32DeviceName(const std::string& location) {
  std::string_view name = location;
  if (name.starts_with(kDevicePrefix))
    name.remove_prefix(kDevicePrefix.size());
  if (!IsComName(name))
    return std::nullopt;
  return std::string(kDevicePrefix) + std::string(name);
}

void MakeRaw(DCB& dcb) {
  dcb.fBinary = TRUE;  // the only mode Windows has
  dcb.fParity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fAbortOnError = FALSE;
  if (dcb.fDtrControl != DTR_CONTROL_HANDSHAKE)
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
  if (dcb.fRtsControl == RTS_CONTROL_DISABLE)
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
}

bool ApplyLineSettings(const LineSettings& s, DCB& dcb) {
  if (s.baud_rate == 0 || s.byte_size < kSmallestByte || s.byte_size > kLargestByte ||
      s.parity > SPACEPARITY || s.stop_bits > TWOSTOPBITS)
    return false;
  const bool five_bits = s.byte_size == kSmallestByte;
  if ((s.stop_bits == ONE5STOPBITS && !five_bits) || (s.stop_bits == TWOSTOPBITS && five_bits))
    return false;
  dcb.BaudRate = s.baud_rate;
  dcb.ByteSize = s.byte_size;
  dcb.Parity = s.parity;
  dcb.StopBits = s.stop_bits;
  return true;
}

LineSettings LineSettingsOf(const DCB& dcb) {
  return LineSettings{dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits};
}

COMMTIMEOUTS CommTimeoutsOf(const PortTimeouts& t) {
  COMMTIMEOUTS c{};
  c.ReadIntervalTimeout = t.read_interval_ms;
  c.ReadTotalTimeoutMultiplier = t.read_total_multiplier_ms;
  c.ReadTotalTimeoutConstant = t.read_total_constant_ms;
  c.WriteTotalTimeoutMultiplier = t.write_total_multiplier_ms;
  c.WriteTotalTimeoutConstant = t.write_total_constant_ms;
  return c;
}

PortTimeouts PortTimeoutsOf(const COMMTIMEOUTS& c) {
  return PortTimeouts{c.ReadIntervalTimeout, c.ReadTotalTimeoutMultiplier,
                      c.ReadTotalTimeoutConstant, c.WriteTotalTimeoutMultiplier,
                      c.WriteTotalTimeoutConstant};
}

std::unique_ptr<SerialPort> MakeWin32Port(HANDLE handle) {
  return std::make_unique<Win32Port>(handle);
}

// Windows has no lock files: the exclusive open is the lock.
PortOpenResult OpenLocalPort(const std::string& location, const std::string& variable,
                             const std::string& /*lock_dir*/) {
  const std::optional<std::string> device = Win32DeviceName(location);
  if (!device)
    return {nullptr, SystemErrorNumber(std::errc::invalid_argument),
            variable + " is neither a COM device name (COM12) nor rfc2217://HOST:PORT", ""};
  // Exclusive (no sharing) and synchronous: every transfer blocks the
  // station's one thread until it ends or its time-out runs out. Nothing more
  // is done here: reading and setting the line are the set-up's own steps.
  const HANDLE handle = CreateFileA(device->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return {nullptr, LastError()};
  return {MakeWin32Port(handle), 0};
}

}  // namespace davrilon
