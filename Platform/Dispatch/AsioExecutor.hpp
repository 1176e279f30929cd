#pragma once
// For code that runs Asio objects on a queue (sockets, timers): the queue's strand and context.
// Only sources that already use Asio include this.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "Platform/Dispatch/SerialQueue.hpp"

namespace lumetra {

using QueueExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;

QueueExecutor executorOf(SerialQueue& queue);
boost::asio::io_context& ioContextOf(SerialQueue& queue);

}  // namespace lumetra
