// asio's compiled part, built once for the whole library.
#include <asio/impl/src.hpp>
