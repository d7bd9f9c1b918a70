#include "core/ChainCerts.hpp"

namespace velmora {

namespace detail {
// Defined in the source generated at build time from the configured DER files.
extern const ByteView chainCertsRootDER;
extern const ByteView chainCertsQSignDER;
}  // namespace detail

namespace ChainCerts {

const Bytes& mdTrustCA() {
    static const Bytes der(detail::chainCertsRootDER.begin(), detail::chainCertsRootDER.end());
    return der;
}

const Bytes& mdQSign() {
    static const Bytes der(detail::chainCertsQSignDER.begin(), detail::chainCertsQSignDER.end());
    return der;
}

}  // namespace ChainCerts

}  // namespace velmora
