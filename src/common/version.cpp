// The program's version text, set by the build.
#include "common/version.h"

const char* quorvel_version() { return QUORVEL_VERSION; }
