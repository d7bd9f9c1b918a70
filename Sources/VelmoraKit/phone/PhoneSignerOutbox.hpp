// Everything one end of a session sends once the session exists, in the order it was queued: any
// thread queues without waiting, and one pump task seals each message with the channel's next send
// counter and sends it, one at a time. The first failure closes the link and ends the pump.
#pragma once

#include "core/BlockingQueue.hpp"
#include "core/OneShot.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerLink.hpp"
#include "phone/PhoneSignerMessage.hpp"

#include <memory>
#include <stop_token>

namespace velmora {

class PhoneSignerOutbox {
public:
    // The pump is running when this returns.
    PhoneSignerOutbox(std::shared_ptr<PhoneSignerLink> link, std::shared_ptr<PhoneSignerChannel> channel);
    // Finishes the stream: the pump sends what is queued and ends on its own, so no pump is left
    // parked once its outbox is gone, and none is waited for here.
    ~PhoneSignerOutbox();
    PhoneSignerOutbox(const PhoneSignerOutbox&) = delete;
    PhoneSignerOutbox& operator=(const PhoneSignerOutbox&) = delete;

    // Never waits, never fails; dropped once the outbox is finished or its pump has ended.
    void queue(PhoneSignerMessage message);
    // The pump sends what is queued, then ends; the link stays open.
    void finish();
    // Until the pump has ended.
    void wait(std::stop_token stop = {}) const;

private:
    struct State {
        BlockingQueue<PhoneSignerMessage> stream;
        OneShot<bool> ended;
    };
    static void pump(State& state, PhoneSignerLink& link, PhoneSignerChannel& channel, std::stop_token stop);

    std::shared_ptr<State> state_;
    Task pump_;
};

}  // namespace velmora
