// The digest algorithms a signature over a DigestInfo can use. The XAdES signer offers the same
// choice as its DigestAlgorithm; the DigestInfo policy answers in these terms.
#pragma once

namespace velmora {

enum class DigestAlgorithm { sha256, sha1 };

}  // namespace velmora
