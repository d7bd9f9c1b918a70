// Why a link to a phone stopped carrying records. No text of its own: callers choose their words.
#pragma once

#include <exception>

namespace velmora {

class PhoneSignerLinkFailure : public std::exception {
public:
    enum class Kind { closed, busy, timedOut };

    explicit PhoneSignerLinkFailure(Kind kind) noexcept : kind_(kind) {}
    static PhoneSignerLinkFailure closed() noexcept { return PhoneSignerLinkFailure(Kind::closed); }
    static PhoneSignerLinkFailure busy() noexcept { return PhoneSignerLinkFailure(Kind::busy); }
    static PhoneSignerLinkFailure timedOut() noexcept { return PhoneSignerLinkFailure(Kind::timedOut); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override {
        switch (kind_) {
            case Kind::closed: return "closed";
            case Kind::busy: return "busy";
            case Kind::timedOut: return "timedOut";
        }
        return "closed";
    }
    bool operator==(const PhoneSignerLinkFailure& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace velmora
