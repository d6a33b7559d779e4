#pragma once

// Every engine that this build has.

#include "io/asio_engine.hpp"
#if VORN_HAS_URING
#include "io/uring_engine.hpp"
#endif
