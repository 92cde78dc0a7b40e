// Stand-in for the store's companion programs on Windows, for the tests under
// wine: copied as zelpo.exe and as FONTY\RUMAX.EXE, it plays the part its name
// gives, as demo/companions/ do on Linux. Every run is recorded in
// COMPANION.TXT in the current directory.
//
// zelpo.exe 2 reads the parameter text from DETAL\START.PC (its first line).
// When that text is a file name it writes progress values into
// DETAL\POSTEP.PC, then the upload file of DEMO_UPLOAD_SIZE bytes (default
// 2500) and its INF file, and last DETAL\GOTOWE.PC; DEMO_STEP_SECONDS (default
// 1) paces it. zelpo.exe 4 (a Prezes request) writes PREZES.PC from the number
// of days in ILE_DNI.PC. DEMO_COMPANION_SECONDS makes every run last that long.
//
// RUMAX.EXE "/m /w PROGRAM ARGS" runs the program and waits for it; "/M
// PROGRAM ARGS" starts it and returns at once.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

double EnvSeconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : fallback;
}

void Pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void Record(const std::string& line) {
  std::ofstream(fs::path("COMPANION.TXT"), std::ios::app | std::ios::binary) << line << "\n";
}

std::string FirstLine(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == ' '; }),
             line.end());
  return line;
}

// Writes through a temporary name, so the station never sees half a file.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

// Waits (at most 10 s) until the station has taken the progress file.
void WaitTaken(const fs::path& path) {
  for (int i = 0; i < 200 && fs::exists(path); ++i)
    Pause(0.05);
}

int Zelpo(const std::vector<std::string>& args) {
  std::string line = "zelpo.exe";
  for (const std::string& a : args)
    line += " " + a;
  Record(line);
  Pause(EnvSeconds("DEMO_COMPANION_SECONDS", 0));
  std::size_t size = static_cast<std::size_t>(EnvSeconds("DEMO_UPLOAD_SIZE", 2500));
  std::string mode = args.empty() ? "" : args[0];
  if (mode == "4") {
    std::string days = FirstLine("ILE_DNI.PC");
    std::string unit = "PREZES " + (days.empty() ? std::string("0") : days) + "\n";
    std::string text;
    while (text.size() < size)
      text += unit;
    text.resize(size);
    WriteFile("PREZES.PC", text);
    return 0;
  }
  if (mode != "2" || !fs::exists("DETAL/START.PC"))
    return 0;
  std::string name = FirstLine("DETAL/START.PC");
  if (name.empty())
    return 0;
  double step = EnvSeconds("DEMO_STEP_SECONDS", 1);
  for (const char* value : {"25", "50", "75", "99"}) {
    Pause(step);
    WriteFile("DETAL/POSTEP.PC", std::string(value) + "\r\n");
    WaitTaken("DETAL/POSTEP.PC");
  }
  std::mt19937 random(static_cast<unsigned>(size));
  std::string upload(size, '\0');
  for (char& c : upload)
    c = static_cast<char>(random() & 0xFF);
  WriteFile(name, upload);
  std::string stem = name.substr(0, name.find('.'));
  WriteFile(stem + ".INF", std::to_string(size * 3) + "\r\n");
  Pause(step);
  WriteFile("DETAL/GOTOWE.PC", "");
  return 0;
}

int Rumax(const std::vector<std::string>& args) {
  std::string line = "RUMAX.EXE";
  for (const std::string& a : args)
    line += " " + a;
  Record(line);
  bool wait = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string a = Lower(args[i]);
    if (a == "/w")
      wait = true;
    else if (a != "/m")
      break;
  }
  if (i == args.size())
    return 1;
  std::string command;
  for (; i < args.size(); ++i)
    command += (command.empty() ? "" : " ") + args[i];
  if (!wait)
    command = "start \"\" /b " + command;
  return std::system(command.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string self = Lower(fs::path(argv[0]).filename().string());
  if (self.rfind("rumax", 0) == 0)
    return Rumax(args);
  return Zelpo(args);
}
