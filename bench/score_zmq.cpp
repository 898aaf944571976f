// The ZeroMQ transport's rows of the score.
#include "score.h"

void addZmqPairings(std::vector<Pairing>&) {}
