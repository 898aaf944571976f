// Log lines carry the time of their flush; tests compare them after
// replacing each time stamp with a fixed text of the same length, so the
// indentation of continuation lines is kept.
#pragma once

#include <cctype>
#include <string>

namespace quarn_test {

// "[17/12/09 14:03:27 - " becomes "[dd/mm/yy HH:MM:SS - " wherever it occurs.
inline std::string maskLogStamps(std::string text) {
  static const char shape[] = "[00/00/00 00:00:00 - ";  // 0: a digit
  static const char masked[] = "[dd/mm/yy HH:MM:SS - ";
  const size_t n = sizeof shape - 1;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    size_t k = 0;
    while (k < n && (shape[k] == '0' ? std::isdigit(static_cast<unsigned char>(text[i + k])) != 0
                                     : text[i + k] == shape[k]))
      ++k;
    if (k == n) text.replace(i, n, masked);
  }
  return text;
}

// The header of a line at a level whose padded name is given.
inline std::string logHead(const std::string& paddedName) {
  return "[dd/mm/yy HH:MM:SS - " + paddedName + "] ";
}

}  // namespace quarn_test
