// A report that needs nothing above the system: one write(2) of a line to
// standard error. Used where the logger cannot be: by the locks the logger
// itself stands on, and inside signal handlers, where stdio is not allowed.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

namespace Quarn {
namespace detail {

// Writes prefix, the system's text for err and a line end with one write system call. Async-signal-safe, allocates
// nothing, and is no cancellation point (the raw call, unlike write(), never is).
inline void rawReport(const char* prefix, int err) {
  const char* text = strerrordesc_np(err);
  if (!text) text = "Unknown error";
  char line[256];
  size_t n = 0;
  for (const char* part : {prefix, text, "\n"}) {
    for (; *part && n < sizeof line - 1; ++part) line[n++] = *part;
  }
  if (line[n - 1] != '\n') line[n - 1] = '\n';
  size_t done = 0;
  while (done < n) {
    const long w = ::syscall(SYS_write, STDERR_FILENO, line + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

}  // namespace detail
}  // namespace Quarn
