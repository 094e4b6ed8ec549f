#include "platform/shell/invocation.h"

#include <atomic>

namespace qm::shell {

struct Responder::Slot {
    Sink sink;
    std::atomic<bool> used{false};
};

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>())
{
    slot_->sink = std::move(sink);
}

bool Responder::answered() const
{
    return slot_ && slot_->used.load();
}

void Responder::answer(bool resolved, boost::json::value body) const
{
    if (!slot_ || slot_->used.exchange(true))
        return;
    if (slot_->sink)
        slot_->sink(resolved, std::move(body));
}

}  // namespace qm::shell
