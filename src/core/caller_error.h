#pragma once
// Refusing caller data: the message is assembled from its parts (names, indices,
// numbers) and thrown as std::runtime_error, which the bindings hand to Python as
// RuntimeError.
#include <sstream>
#include <stdexcept>

template <typename... Parts>
[[noreturn]] void fail_caller_data(const Parts&... parts) {
    std::ostringstream message;
    (message << ... << parts);
    throw std::runtime_error(message.str());
}
