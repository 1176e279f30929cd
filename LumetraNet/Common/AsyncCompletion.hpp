#pragma once
// Lets one operation serve both styles its callers use: a plain callback (run on the operation's
// queue) or an Asio completion token such as use_awaitable (resumed on the caller's executor).
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

namespace lumetra::detail {

// A copyable std::function that hands its argument to the (possibly move-only) handler exactly
// once, on the handler's associated executor; `fallback` when the handler names none.
template <class Arg, class Handler, class Executor>
std::function<void(Arg)> completionFor(Handler&& handler, const Executor& fallback) {
    using H = std::decay_t<Handler>;
    auto shared = std::make_shared<H>(std::forward<Handler>(handler));
    auto executor = boost::asio::get_associated_executor(*shared, fallback);
    return [shared, executor](Arg arg) mutable {
        boost::asio::dispatch(executor, [shared, arg = std::move(arg)]() mutable { std::move(*shared)(std::move(arg)); });
    };
}

template <class Handler, class Executor>
std::function<void()> completionFor(Handler&& handler, const Executor& fallback) {
    using H = std::decay_t<Handler>;
    auto shared = std::make_shared<H>(std::forward<Handler>(handler));
    auto executor = boost::asio::get_associated_executor(*shared, fallback);
    return [shared, executor]() mutable {
        boost::asio::dispatch(executor, [shared]() mutable { std::move(*shared)(); });
    };
}

}  // namespace lumetra::detail
