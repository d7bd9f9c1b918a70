#include "phone/PhoneSignerOutbox.hpp"

#include <utility>

namespace velmora {

PhoneSignerOutbox::PhoneSignerOutbox(std::shared_ptr<PhoneSignerLink> link, std::shared_ptr<PhoneSignerChannel> channel)
    : state_(std::make_shared<State>()),
      pump_("kavro-phone-out", [state = state_, link = std::move(link), channel = std::move(channel)](
                                   std::stop_token stop) { pump(*state, *link, *channel, std::move(stop)); }) {}

PhoneSignerOutbox::~PhoneSignerOutbox() {
    state_->stream.finish();
    // The pump holds the stream, the link and the channel itself; a send it is in may take as long
    // as the carrier makes it, and nobody should wait for that here.
    if (pump_.joinable()) pump_.detach();
}

void PhoneSignerOutbox::queue(PhoneSignerMessage message) { state_->stream.push(std::move(message)); }

void PhoneSignerOutbox::finish() { state_->stream.finish(); }

void PhoneSignerOutbox::wait(std::stop_token stop) const { state_->ended.wait(std::move(stop)); }

void PhoneSignerOutbox::pump(State& state, PhoneSignerLink& link, PhoneSignerChannel& channel, std::stop_token stop) {
    struct Ended {
        State& state;
        ~Ended() {
            state.stream.finish();  // what is queued after the end is refused, not kept
            state.ended.resolve(true);
        }
    } ended{state};
    try {
        while (auto message = state.stream.next(stop)) {
            const Bytes record = channel.seal(*message);
            link.send(record, stop);
        }
    } catch (...) {
        // The owner learns of it through its own receive on the closed link.
        link.close();
    }
}

}  // namespace velmora
