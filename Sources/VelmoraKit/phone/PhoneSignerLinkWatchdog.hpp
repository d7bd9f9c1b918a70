// A time limit on a link: when it runs out before it is cancelled, the link is closed, and whatever
// waits on the link fails with the link's own error.
#pragma once

#include "core/Clock.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSignerLink.hpp"

#include <memory>
#include <stop_token>

namespace velmora {

// Sleeps `seconds` on `clock`, then closes the link unless `stop` was requested; never fails.
void linkWatchdog(double seconds, const std::shared_ptr<PhoneSignerLink>& link, Clock& clock,
                  std::stop_token stop) noexcept;

// linkWatchdog on a task of its own, cancelled when this object is cancelled or destroyed.
class PhoneSignerLinkWatchdog {
public:
    PhoneSignerLinkWatchdog(double seconds, std::shared_ptr<PhoneSignerLink> link, std::shared_ptr<Clock> clock);
    // Waits for the task, which at most finishes closing the link.
    void cancel() noexcept;

private:
    Task task_;
};

}  // namespace velmora
