// Moved to common/sys/descriptors.hpp; kept for the relay's WebSocket source
// until it includes it from there.
#pragma once

#include "common/sys/descriptors.hpp"
