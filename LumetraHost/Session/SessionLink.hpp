#pragma once
// What a session's parts (its video, cursor, path and display-list reporters) may do to the
// session they belong to: send to the phone, and end the session.
#include <string>

#include "LumetraCore/Bytes.hpp"
#include "LumetraCore/Message.hpp"
#include "Platform/Net/Connection.hpp"

namespace lumetra {

class SessionLink {
public:
    virtual ~SessionLink() = default;
    // Any thread; the completion runs on the session queue.
    virtual void send(const Message& message, Connection::SendCompletion completion = nullptr) = 0;
    // A message framed already (video is counted by its framed size). Any thread.
    virtual void sendFramed(Bytes frame, Connection::SendCompletion completion) = 0;
    // Session queue: the phone is told `message` under `code`, then the session closes as failed.
    virtual void fail(ErrorCode code, const std::string& message) = 0;
    // Session queue: closes without a word to the phone.
    virtual void close(const std::string& reason) = 0;
};

}  // namespace lumetra
