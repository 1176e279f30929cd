#pragma once
// Process-wide named notifications without payload. post() calls every observer of the name
// synchronously on the posting thread, outside the center's lock, so an observer may post,
// observe or call back into the poster. Observers that need their own queue hop there.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumetra {

class NotificationCenter {
public:
    using Callback = std::function<void()>;

    // Removes its observer when destroyed (or reset()). Once the destructor returns, the callback
    // is neither running on another thread nor called again; from inside the callback itself it
    // only stops later calls.
    class Observer {
    public:
        Observer() = default;
        Observer(Observer&&) noexcept = default;
        Observer& operator=(Observer&& other) noexcept {
            reset();
            entry_ = std::move(other.entry_);
            return *this;
        }
        ~Observer() { reset(); }
        void reset();

        struct Entry;

    private:
        friend class NotificationCenter;
        explicit Observer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

    [[nodiscard]] Observer observe(std::string name, Callback callback);
    void post(std::string_view name);

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace lumetra
