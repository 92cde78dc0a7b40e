// A program of the store PC that keeps some of the store's files open, as a
// till screen showing the progress text, a backup or a virus scanner would:
// opened for reading with the C runtime's default sharing (read and write
// shared, delete not).
//
//   file_holder.exe READY STOP FILE...
// opens every FILE (they must exist), then creates READY, and holds them until
// STOP appears or five minutes have passed.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4)
    return 2;
  std::vector<std::FILE*> held;
  for (int i = 3; i < argc; ++i) {
    std::FILE* file = std::fopen(argv[i], "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "file_holder: cannot open %s\n", argv[i]);
      return 1;
    }
    held.push_back(file);
  }
  if (std::FILE* ready = std::fopen(argv[1], "w"))
    std::fclose(ready);
  constexpr auto kMostHeld = std::chrono::minutes(5);
  constexpr auto kLook = std::chrono::milliseconds(50);
  const auto end = std::chrono::steady_clock::now() + kMostHeld;
  while (std::chrono::steady_clock::now() < end) {
    if (std::FILE* stop = std::fopen(argv[2], "r")) {
      std::fclose(stop);
      break;
    }
    std::this_thread::sleep_for(kLook);
  }
  for (std::FILE* file : held)
    std::fclose(file);
  return 0;
}
