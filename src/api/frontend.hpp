#ifndef KELVARO_API_FRONTEND_HPP
#define KELVARO_API_FRONTEND_HPP

// The user front end is the public `kelvaro::Frontend`; internal code
// includes this header for it.
#include "kelvaro/vio.hpp"

#endif
