// Windows build: velbo's POSIX calls come from its own layer.
#pragma once
#include "pelorin_posix.h"
