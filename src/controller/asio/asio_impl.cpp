// The compiled part of Boost.Asio (with its TLS streams) and Boost.Beast,
// built once here: every other unit of the controller and its tests sees
// their declarations only (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set by the tq_asio target).

// Boost 1.74's awaitable.hpp uses std::exchange without including
// <utility> itself.
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
