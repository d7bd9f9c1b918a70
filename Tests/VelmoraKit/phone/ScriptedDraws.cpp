/*
 * Serves each draw from a queue filled by scriptDraws, or from the system generator once that
 * queue is empty, logging the latter for takeRealDraws; one mutex guards both containers, so the
 * log keeps the order of the draws.
 */
#include "VelmoraKit/phone/ScriptedDraws.hpp"

#include <cpcsc.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {
std::mutex drawMutex;
std::deque<velmora::test::Draw> scripted;
std::vector<velmora::test::Draw> real;
}  // namespace

namespace velmora::detail {
// Replaces the library's definition in this program.
void phoneSignerDraw(PhoneSignerDraw what, std::span<std::uint8_t> out) {
    std::scoped_lock lock(drawMutex);
    if (scripted.empty()) {
        std::uint8_t point[33];
        const int status = what == PhoneSignerDraw::keyScalar ? c_p256_generate(out.data(), point)
                                                              : c_random_bytes(out.data(), out.size());
        if (status != 0) std::abort();
        real.emplace_back(what, Bytes(out.begin(), out.end()));
        return;
    }
    // Copied, not bound by reference, because pop_front destroys the element while its bytes are
    // still needed below.
    auto [kind, bytes] = scripted.front();
    scripted.pop_front();
    // The size check also keeps the copy from overrunning out or leaving its tail unwritten.
    if (kind != what || bytes.size() != out.size()) std::abort();  // the script and the code disagree on the order
    std::copy(bytes.begin(), bytes.end(), out.begin());
}
}  // namespace velmora::detail

namespace velmora::test {

void scriptDraws(const std::vector<Draw>& draws) {
    std::scoped_lock lock(drawMutex);
    // Appends, so draws still pending from an earlier call are served first.
    scripted.insert(scripted.end(), draws.begin(), draws.end());
}

std::size_t pendingDraws() {
    std::scoped_lock lock(drawMutex);
    return scripted.size();
}

std::vector<Draw> takeRealDraws() {
    std::scoped_lock lock(drawMutex);
    return std::exchange(real, {});
}

}  // namespace velmora::test
