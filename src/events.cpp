#include "events.hpp"

#include <nlohmann/json.hpp>

namespace zd {

// The sending side. When the last Bus handle goes, the ring closes and receivers get the closed
// notice after the events they still hold.
struct Bus::Sender {
    explicit Sender(std::size_t capacity) : ring(capacity) {}
    ~Sender() { ring.close(); }
    Broadcast<std::shared_ptr<const BusEvent>> ring;
};

Bus::Bus(std::size_t capacity) : sender_(std::make_shared<Sender>(capacity)) {}

BusReceiver Bus::subscribe() const { return sender_->ring.subscribe(); }

std::size_t Bus::receiver_count() const { return sender_->ring.receiver_count(); }

void Bus::send(BusEvent event) const {
    // Nobody listens: dropped without a trace (and without building the shared event).
    if (sender_->ring.receiver_count() == 0) return;
    sender_->ring.send(std::make_shared<const BusEvent>(std::move(event)));
}

void Bus::publish(BusScope scope, std::optional<std::string_view> project, std::optional<std::string_view> exclude,
                  const nlohmann::json& payload) const {
    if (receiver_count() == 0) return;  // nobody listens: not even written
    std::string text;
    try {
        text = payload.dump();
    } catch (const std::exception&) {
        return;  // not writable as JSON (for example invalid UTF-8): nothing is published
    }
    BusEvent ev;
    ev.scope = std::move(scope);
    if (project) ev.project = std::string(*project);
    if (exclude) ev.exclude = std::string(*exclude);
    ev.payload = std::move(text);
    send(std::move(ev));
}

void Bus::membership_changed(std::string_view user_id) const {
    send(BusEvent{BusScope::user(std::string(user_id)), std::nullopt, std::nullopt, R"({"type":"membership"})"});
}

}  // namespace zd
