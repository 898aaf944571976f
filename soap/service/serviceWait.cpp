// The client's sleep, for programs that embed the service: the service links
// the client, which calls quarn_wait, and a program that only serves should
// not have to write one. A program's own definition still wins: the
// executable comes first in the dynamic linker's search, so the client's
// calls bind to it and this one is never used there.
#include <quarn/Thread.h>
#include <quarn/soap/quarnClient.h>

void quarn_wait(double seconds) { Quarn::wait(seconds); }
