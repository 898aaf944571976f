// quarn_wait for the test programs: the remote-control client calls it to
// sleep, and a program that links the client supplies it. A plain sleep, as
// a program of its own would write. Linked as an object rather than from an
// archive, the definition is part of the program even where the service
// library offers its own, so it takes precedence there as a program's does.
#include <quarn/soap/quarnClient.h>

#include <chrono>
#include <thread>

void quarn_wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
