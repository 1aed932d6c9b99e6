// Moved to common/text/text.hpp; kept for the relay's WebSocket and session
// sources until they include it from there.
#pragma once

#include "common/text/text.hpp"
