// Test names for tables of cases: the letters and digits of a case's text.
#pragma once

#include <cctype>
#include <string>

namespace quarn_test {

template <typename Info>
std::string caseName(const Info& info) {
  std::string n;
  for (const char* c = info.param.what; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
  return n;
}

}  // namespace quarn_test
