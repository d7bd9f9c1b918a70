// The one error with which cancelled asynchronous work reports that it ended without a result.
#pragma once

#include <exception>

namespace velmora {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace velmora
