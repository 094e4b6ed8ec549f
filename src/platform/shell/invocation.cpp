/*
 * Gives a command its one answer: the slot's flag is exchanged atomically before delivery, so
 * racing threads need no lock. Text goes straight to a slot that takes it, and otherwise through
 * the JSON parser to be answered as a value.
 */
#include "platform/shell/invocation.h"

#include <boost/json/parse.hpp>

namespace qm::shell {

namespace {

// The answer slot of a responder made from functions.
class FunctionSlot : public Responder::Slot {
public:
    FunctionSlot(Responder::Sink sink, Responder::TextSink text_sink)
        : sink_(std::move(sink)), text_sink_(std::move(text_sink))
    {
    }

    // Without a sink the answer is dropped, though the slot already counts as used.
    void deliver(bool resolved, boost::json::value body) override
    {
        if (sink_)
            sink_(resolved, std::move(body));
    }
    bool takes_text() const override { return static_cast<bool>(text_sink_); }
    void deliver_text(std::shared_ptr<const std::string> text) override { text_sink_(std::move(text)); }

private:
    Responder::Sink sink_;
    Responder::TextSink text_sink_;
};

}  // namespace

Responder::Responder(Sink sink, TextSink text_sink)
    : slot_(std::make_shared<FunctionSlot>(std::move(sink), std::move(text_sink)))
{
}

void Responder::resolve_text(std::shared_ptr<const std::string> text) const
{
    // Null text leaves the slot unused, so the call can still be answered.
    if (!slot_ || !text)
        return;
    if (slot_->takes_text()) {
        if (slot_->used_.exchange(true))
            return;
        slot_->deliver_text(std::move(text));
        return;
    }
    // Text that does not parse still resolves the call, with null. The slot is claimed only after
    // parsing, so another answer may win meanwhile.
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    answer(true, error ? boost::json::value(nullptr) : std::move(value));
}

bool Responder::answered() const { return slot_ && slot_->used_.load(); }

void Responder::answer(bool resolved, boost::json::value body) const
{
    if (!slot_ || slot_->used_.exchange(true))
        return;
    slot_->deliver(resolved, std::move(body));
}

}  // namespace qm::shell
