/*
 * Closes a link after a delay unless it is told to stop first. The class runs the free function on
 * its own task, whose closure shares ownership of the link and the clock, so both outlive the
 * wait.
 */
#include "phone/PhoneSignerLinkWatchdog.hpp"

#include "core/Cancellation.hpp"

#include <chrono>

namespace velmora {

void linkWatchdog(double seconds, const std::shared_ptr<PhoneSignerLink>& link, Clock& clock,
                  std::stop_token stop) noexcept {
    try {
        clock.sleepFor(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)), stop);
    } catch (...) {
        return;  // cancelled (the only way a sleep ends early)
    }
    // The sleep can finish just as a stop is requested, so the request is checked once more before
    // closing.
    if (!stop.stop_requested()) link->close();
}

PhoneSignerLinkWatchdog::PhoneSignerLinkWatchdog(double seconds, std::shared_ptr<PhoneSignerLink> link,
                                                 std::shared_ptr<Clock> clock)
    : task_("kavro-phone-dog", [seconds, link = std::move(link), clock = std::move(clock)](std::stop_token stop) {
          linkWatchdog(seconds, link, *clock, std::move(stop));
      }) {}

void PhoneSignerLinkWatchdog::cancel() noexcept {
    task_.cancel();
    // A repeated cancel finds nothing left to join and returns.
    if (task_.joinable()) task_.join();
}

}  // namespace velmora
