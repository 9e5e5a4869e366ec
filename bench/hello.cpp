// The yardstick of start-up: the smallest C++ program that prints a line,
// linked the default (dynamic) way against libstdc++.
#include <iostream>

int main() {
  std::cout << "hello world\n";
  return 0;
}
