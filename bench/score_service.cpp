// The remote-control service's rows of the score.
#include "score.h"

void addServicePairings(std::vector<Pairing>&) {}
