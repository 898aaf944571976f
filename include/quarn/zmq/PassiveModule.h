// The transport's modules derive from the core's passive module; this header
// stays for programs that include it from here.
#pragma once

#include <quarn/PassiveModule.h>
