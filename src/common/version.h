// The program's version, as set by the build (CMake project version).
#pragma once

const char* quorvel_version();
