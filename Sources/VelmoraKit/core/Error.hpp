// Base of the library's error types: a std::exception that carries its finished message.
#pragma once

#include <exception>
#include <string>

namespace velmora {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace velmora
