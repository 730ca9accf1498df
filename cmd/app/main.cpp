#include <cstdio>

int main() {
  std::puts("pelorin: not yet wired");
  return 0;
}
