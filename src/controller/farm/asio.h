// Boost.Asio as the farm uses it: C++20 coroutines on one io_context.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including
// <utility> itself.
#include <utility>

#include <boost/asio.hpp>

namespace tqc {
namespace asio = boost::asio;
} // namespace tqc
