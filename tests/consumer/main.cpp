/*
 * Succeeds only if an identifier given as hexadecimal text prints in decimal.
 */
#include <quarn/DAQid.h>

#include <iostream>
#include <sstream>

int main() {
  Quarn::DAQid id("0x7");
  std::ostringstream out;
  out << id;
  std::cout << "consumer sees identifier " << out.str() << "\n";
  return out.str() == "7" ? 0 : 1;
}
