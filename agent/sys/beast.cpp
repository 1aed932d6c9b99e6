// The one translation unit that compiles Boost.Asio, Asio's TLS and Boost.Beast
// (separate compilation keeps their templates out of every other source).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
