// Separate compilation units of Asio and Beast: their implementations are built once here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
