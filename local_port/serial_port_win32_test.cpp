#include "local_port/serial_port_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "local_port/local_port.h"

namespace davrilon {
namespace {

// A block as a port may have it before the station opens it: every field
// set to something other than what the station writes.
DCB UsedBlock() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = CBR_9600;
  dcb.fBinary = FALSE;
  dcb.fParity = TRUE;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fOutxDsrFlow = TRUE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = TRUE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  dcb.fErrorChar = TRUE;
  dcb.fNull = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fAbortOnError = TRUE;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = '?';
  dcb.EofChar = 0x1A;
  dcb.EvtChar = '\n';
  return dcb;
}

constexpr DWORD kTwoBits = 0x3;  // the width of the DTR and RTS control fields

bool SameBlock(const DCB& a, const DCB& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The station's settings change the four fields and nothing else: flow
// control, control lines and special characters are those the port had.
TEST(Win32SerialPort, LineSettingsChangeOnlyTheirFourFields) {
  const DCB before = UsedBlock();
  DCB dcb = before;
  ASSERT_TRUE(ApplyLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit}, dcb));
  EXPECT_EQ(dcb.BaudRate, 115200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  DCB others = dcb;
  others.BaudRate = before.BaudRate;
  others.ByteSize = before.ByteSize;
  others.Parity = before.Parity;
  others.StopBits = before.StopBits;
  EXPECT_TRUE(SameBlock(others, before)) << "a field besides the four changed";

  const LineSettings read = LineSettingsOf(dcb);
  EXPECT_EQ(read.baud_rate, 115200u);
  EXPECT_EQ(read.byte_size, 8);
  EXPECT_EQ(read.parity, kNoParity);
  EXPECT_EQ(read.stop_bits, kOneStopBit);
}

// Settings no port can have are refused before the system sees them, and
// the block stays as it was; every other combination goes through.
TEST(Win32SerialPort, LineSettingsAPortCannotHaveAreRefused) {
  struct Case {
    LineSettings settings;
    bool taken;
  };
  const Case cases[] = {
      {{115200, 8, NOPARITY, ONESTOPBIT}, true},   {{9600, 7, EVENPARITY, TWOSTOPBITS}, true},
      {{300, 5, SPACEPARITY, ONE5STOPBITS}, true}, {{1200, 6, MARKPARITY, TWOSTOPBITS}, true},
      {{0, 8, NOPARITY, ONESTOPBIT}, false},       {{115200, 4, NOPARITY, ONESTOPBIT}, false},
      {{115200, 9, NOPARITY, ONESTOPBIT}, false},  {{115200, 8, 5, ONESTOPBIT}, false},
      {{115200, 8, NOPARITY, 3}, false},           {{115200, 8, NOPARITY, ONE5STOPBITS}, false},
      {{115200, 5, NOPARITY, TWOSTOPBITS}, false},
  };
  for (const Case& c : cases) {
    const LineSettings& s = c.settings;
    SCOPED_TRACE(std::to_string(s.baud_rate) + " " + std::to_string(s.byte_size) + " " +
                 std::to_string(s.parity) + " " + std::to_string(s.stop_bits));
    const DCB before = UsedBlock();
    DCB dcb = before;
    ASSERT_EQ(ApplyLineSettings(s, dcb), c.taken);
    if (!c.taken) {
      EXPECT_TRUE(SameBlock(dcb, before));
      continue;
    }
    const LineSettings back = LineSettingsOf(dcb);
    EXPECT_EQ(back.baud_rate, s.baud_rate);
    EXPECT_EQ(back.byte_size, s.byte_size);
    EXPECT_EQ(back.parity, s.parity);
    EXPECT_EQ(back.stop_bits, s.stop_bits);
  }
}

// Setting the line makes every byte pass as it is, whatever the port had; hardware
// flow control stays, and DTR and RTS are raised unless they do handshaking.
TEST(Win32SerialPort, SettingTheLinePassesEveryByteAndKeepsHardwareFlowControl) {
  struct Case {
    const char* name;
    DWORD dtr_before;
    DWORD rts_before;
    DWORD dtr_after;
    DWORD rts_after;
  };
  const Case cases[] = {
      {"lines off", DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, DTR_CONTROL_ENABLE,
       RTS_CONTROL_ENABLE},
      {"lines on", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"handshaking", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, DTR_CONTROL_HANDSHAKE,
       RTS_CONTROL_HANDSHAKE},
      {"RTS toggled", DTR_CONTROL_DISABLE, RTS_CONTROL_TOGGLE, DTR_CONTROL_ENABLE,
       RTS_CONTROL_TOGGLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB before = UsedBlock();
    before.fDtrControl = c.dtr_before & kTwoBits;
    before.fRtsControl = c.rts_before & kTwoBits;
    DCB dcb = before;
    MakeRaw(dcb);
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_FALSE(dcb.fParity) << "parity errors would be checked";
    EXPECT_FALSE(dcb.fOutX) << "XOFF would stop sending";
    EXPECT_FALSE(dcb.fInX) << "XON/XOFF would be sent";
    EXPECT_FALSE(dcb.fErrorChar) << "bytes with errors would be replaced";
    EXPECT_FALSE(dcb.fNull) << "NUL bytes would be dropped";
    EXPECT_FALSE(dcb.fDsrSensitivity) << "bytes would be dropped while DSR is off";
    EXPECT_FALSE(dcb.fAbortOnError) << "an error would stop every transfer";
    EXPECT_EQ(dcb.fDtrControl, c.dtr_after);
    EXPECT_EQ(dcb.fRtsControl, c.rts_after);
    EXPECT_EQ(dcb.fOutxCtsFlow, before.fOutxCtsFlow);
    EXPECT_EQ(dcb.fOutxDsrFlow, before.fOutxDsrFlow);
    EXPECT_EQ(dcb.BaudRate, before.BaudRate);
    EXPECT_EQ(dcb.ByteSize, before.ByteSize);
    EXPECT_EQ(dcb.Parity, before.Parity);
    EXPECT_EQ(dcb.StopBits, before.StopBits);
    EXPECT_EQ(dcb.XonLim, before.XonLim);
    EXPECT_EQ(dcb.XoffLim, before.XoffLim);
    EXPECT_EQ(dcb.XonChar, before.XonChar);
    EXPECT_EQ(dcb.XoffChar, before.XoffChar);
  }
}

// The station's time-outs reach the system's record field by field, the
// per-byte read part that the port had among them, and come back the same.
TEST(Win32SerialPort, TimeoutsAreTheSystemsRecordFieldByField) {
  const PortTimeouts cases[] = {
      {3000, 0, 3000, 3000, 3000}, {3000, 17, 3000, 3000, 3000}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0},
      {MAXDWORD, 0, 0, 0, 0},
  };
  for (const PortTimeouts& t : cases) {
    const COMMTIMEOUTS c = CommTimeoutsOf(t);
    EXPECT_EQ(c.ReadIntervalTimeout, t.read_interval_ms);
    EXPECT_EQ(c.ReadTotalTimeoutMultiplier, t.read_total_multiplier_ms);
    EXPECT_EQ(c.ReadTotalTimeoutConstant, t.read_total_constant_ms);
    EXPECT_EQ(c.WriteTotalTimeoutMultiplier, t.write_total_multiplier_ms);
    EXPECT_EQ(c.WriteTotalTimeoutConstant, t.write_total_constant_ms);
    const PortTimeouts back = PortTimeoutsOf(c);
    EXPECT_EQ(back.read_interval_ms, t.read_interval_ms);
    EXPECT_EQ(back.read_total_multiplier_ms, t.read_total_multiplier_ms);
    EXPECT_EQ(back.read_total_constant_ms, t.read_total_constant_ms);
    EXPECT_EQ(back.write_total_multiplier_ms, t.write_total_multiplier_ms);
    EXPECT_EQ(back.write_total_constant_ms, t.write_total_constant_ms);
  }
}

TEST(Win32SerialPort, DeviceNamesOfComPorts) {
  struct Case {
    const char* location;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"COM1", "\\\\.\\COM1"},   {"COM12", "\\\\.\\COM12"},
      {"com3", "\\\\.\\com3"},   {"\\\\.\\COM7", "\\\\.\\COM7"},
      {"COM", std::nullopt},     {"COM1:", std::nullopt},
      {"LPT1", std::nullopt},    {"/dev/ttyS0", std::nullopt},
      {"\\\\.\\", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Win32DeviceName(c.location), c.device) << c.location;
}

// A port that does not exist is refused with the system's error number for
// it; a variable that names no COM device is named as such.
TEST(Win32SerialPort, MissingPortIsRefusedWithItsErrorNumber) {
  PortOpenResult r = OpenLocalPort("COM199", "", "");
  EXPECT_EQ(r.port, nullptr);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));

  r = OpenLocalPort("/dev/ttyS0", "DAVRILON_COM2", "");
  EXPECT_EQ(r.port, nullptr);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(r.reason, "DAVRILON_COM2 is neither a COM device name (COM12) nor rfc2217://HOST:PORT");
}

// The port around a handle: transfers are the handle's, a failing call keeps
// GetLastError's number, and once closed every call fails with the number
// for a closed handle and touches nothing. A pipe stands in for the device.
TEST(Win32SerialPort, CallsAreTheHandlesAndEndWithClose) {
  HANDLE read_end = INVALID_HANDLE_VALUE;
  HANDLE write_end = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  std::unique_ptr<SerialPort> writer = MakeWin32Port(write_end);
  std::unique_ptr<SerialPort> reader = MakeWin32Port(read_end);

  const std::uint8_t at[] = {'A', 'T', '\r'};
  std::uint32_t written = 0;
  ASSERT_TRUE(writer->Write(at, written)) << writer->last_error();
  EXPECT_EQ(written, 3u);
  std::uint8_t got_bytes[3] = {};
  std::uint32_t got = 0;
  ASSERT_TRUE(reader->Read(got_bytes, got)) << reader->last_error();
  EXPECT_EQ(std::string(got_bytes, got_bytes + got), "AT\r");

  std::uint32_t status = 0;
  EXPECT_FALSE(writer->GetModemStatus(status)) << "a pipe has no modem lines";
  EXPECT_NE(writer->last_error(), 0u);
  EXPECT_NE(writer->last_error(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));

  writer->Close();
  EXPECT_TRUE(writer->is_closed());
  EXPECT_FALSE(writer->Write(at, written));
  EXPECT_EQ(writer->last_error(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(writer->PurgeReceive());
  PortTimeouts t;
  EXPECT_FALSE(writer->GetTimeouts(t));
  writer->Close();  // once only
  // The far end sees the pipe closed: the handle was let go.
  EXPECT_FALSE(reader->Read(got_bytes, got));
  EXPECT_EQ(reader->last_error(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace davrilon
