#include "platform/shell/invocation.h"

#include <boost/json/parse.hpp>

#include <atomic>

namespace qm::shell {

struct Responder::Slot {
    Sink sink;
    TextSink text_sink;
    std::atomic<bool> used{false};
};

Responder::Responder(Sink sink, TextSink text_sink) : slot_(std::make_shared<Slot>())
{
    slot_->sink = std::move(sink);
    slot_->text_sink = std::move(text_sink);
}

void Responder::resolve_text(std::shared_ptr<const std::string> text) const
{
    if (!slot_ || !text)
        return;
    if (slot_->text_sink) {
        if (slot_->used.exchange(true))
            return;
        slot_->text_sink(std::move(text));
        return;
    }
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    answer(true, error ? boost::json::value(nullptr) : std::move(value));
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
