// Entry point of the desktop program: the window, or the console self-test
// when "--selftest" is anywhere among the arguments.
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--selftest") == 0) {
      std::cout << "The self-test is not available in this build.\n";
      return 1;
    }
  }
  std::cerr << "MORVELIN: the window is not built yet.\n";
  return 1;
}
