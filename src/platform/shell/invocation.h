#pragma once
// One command invocation as the window shell hands it to the dispatcher.

#include "common/document_form.h"
#include "common/json/duplicate_keys.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::shell {

class ShellHandle;

// The call's arguments: a JSON value (normally an object of named arguments)
// or a raw byte body.
using InvokePayload = std::variant<boost::json::value, std::vector<std::uint8_t>>;

// From this size on a call's body is large: it is parsed, and its payload
// let go, away from the thread that serves the calls, so that one large call
// does not hold up the others.
inline constexpr std::size_t LARGE_PAYLOAD_BYTES = 64 * 1024;

// One-shot answer to the caller's pending call. Copies share the same answer
// slot; only the first resolve or reject is delivered. Callable from any thread.
class Responder {
public:
    using Sink = std::function<void(bool resolved, boost::json::value body)>;
    // Takes a resolved answer that is already JSON text, as it is.
    using TextSink = std::function<void(std::shared_ptr<const std::string> text)>;

    // Where a call's answer goes. A shell's own pending call can be the
    // slot itself, so that a call costs no wrappers around it.
    class Slot {
    public:
        virtual ~Slot() = default;
        virtual void deliver(bool resolved, boost::json::value body) = 0;
        // Whether `deliver_text` takes resolved JSON text as it is; if not,
        // the text is parsed and delivered as a value.
        virtual bool takes_text() const { return false; }
        virtual void deliver_text(std::shared_ptr<const std::string> /*text*/) {}

    protected:
        // For an answer the slot gives itself (outside the responder): true
        // for the first answer of either kind.
        bool claim() { return !used_.exchange(true); }
        bool claimed() const { return used_.load(); }

    private:
        friend class Responder;
        std::atomic<bool> used_{false};
    };

    Responder() = default;
    explicit Responder(Sink sink, TextSink text_sink = {});
    explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    void resolve(boost::json::value body) const { answer(true, std::move(body)); }
    // Resolves with JSON text: passed on as it is where the shell takes
    // text, parsed into a value for the sink otherwise.
    void resolve_text(std::shared_ptr<const std::string> text) const;
    void reject(boost::json::value body) const { answer(false, std::move(body)); }
    bool answered() const;

private:
    void answer(bool resolved, boost::json::value body) const;
    std::shared_ptr<Slot> slot_;
};

struct CommandInvocation {
    std::string command;
    InvokePayload payload;
    std::string window_label = "main";
    // Whether the page that called is the one that the application's own
    // window shows (its script channel, not a browser over HTTP). Headless,
    // where views stay on the private display, every page of the bridge is.
    // Native views over the window follow only these callers.
    bool from_window_page = false;
    // The form of the desktop document the caller reads; the row hands it to
    // a handler that answers with the document.
    DocumentForm document_form = DocumentForm::whole;
    // A key that the call's JSON text named twice in one object: the argument
    // it sits under is refused ("duplicate field `x`") when it is read.
    std::optional<RepeatedKey> repeated_key;
    // The size of the body the payload was read from (0 where unknown).
    std::size_t payload_bytes = 0;
    Responder responder;
    // The running application: managed states, windows, events. Outlives
    // every invocation.
    ShellHandle* app = nullptr;
};

}  // namespace qm::shell
