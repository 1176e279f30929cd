#include "LumetraHost/Session/HostSession.hpp"

#include "LumetraHost/Input/TextSegments.hpp"
#include "LumetraHost/Session/CursorReporter.hpp"
#include "LumetraHost/Session/DisplayListWatcher.hpp"
#include "LumetraHost/Session/PathReporter.hpp"
#include "LumetraHost/Session/VideoPipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Crypto/Crypto.hpp"
#include "LumetraCore/Hex.hpp"

namespace lumetra {

namespace {
constexpr std::size_t receiveMaximum = 65536;

std::string newOwnerToken() { return hexEncode(crypto::randomBytes(16)); }

}  // namespace

std::shared_ptr<HostSession> HostSession::create(std::unique_ptr<Connection> connection, std::string peer,
                                                 std::string peerAddress, HostConfig config,
                                                 std::optional<std::string> fixedPath,
                                                 SessionEnvironment environment, std::optional<std::string> device) {
    return std::shared_ptr<HostSession>(new HostSession(std::move(connection), std::move(peer),
                                                        std::move(peerAddress), std::move(config),
                                                        std::move(fixedPath), std::move(environment), std::move(device)));
}

HostSession::HostSession(std::unique_ptr<Connection> connection, std::string peer, std::string peerAddress,
                         HostConfig config, std::optional<std::string> fixedPath,
                         SessionEnvironment environment, std::optional<std::string> device)
    : peer_(std::move(peer)),
      peerAddress_(std::move(peerAddress)),
      fixedPath_(std::move(fixedPath)),
      config_(std::move(config)),
      env_(std::move(environment)),
      clock_(env_.system->clock()),
      queue_(SerialQueue::create("dev.lumetra.host.session", clock_)),
      connection_(std::move(connection)),
      displayOwner_(newOwnerToken()) {
    auto now = clock_.now();
    lastStatsTick_ = lastHeardFrom_ = lastInputAt_ = now;
    LockGuard guard(deviceLock_);
    device_ = std::move(device);
}

HostSession::~HostSession() {
    // Timers hold the session weakly; cancel them so no queue keeps a dead closure.
    statsTimer_.reset();
    if (cursor_) cursor_->stop();
    if (path_) path_->stop();
    if (displayWatch_) displayWatch_->stop();
    if (connection_) connection_->cancel();
}

double HostSession::secondsSince(Clock::TimePoint t) const {
    return std::chrono::duration<double>(clock_.now() - t).count();
}

void HostSession::start() {
    queue_->async(weakly([](HostSession& self) {
        self.connection_->start(self.queue_, [weak = self.weak_from_this()](Connection::State state,
                                                                            const std::optional<Connection::Error>& e) {
            if (auto s = weak.lock()) s->connectionStateChanged(state, e);
        });
        self.receiveNext();
        // A peer must say hello (or ask to pair) soon; otherwise it would hold a connection
        // with no timer of its own running.
        self.helloDeadline_ = self.queue_->after(std::chrono::duration_cast<Clock::Duration>(
                                                     std::chrono::duration<double>(helloTimeout)),
                                                 self.weakly([](HostSession& s) {
                                                     if (s.closed_ || s.saidHello_ || s.pairingRequested_) return;
                                                     s.close("no hello within 10 seconds", false);
                                                 }));
    }));
}

void HostSession::replace() {
    // The server's hop holds the session until it has run.
    queue_->async([self = shared_from_this()] {
        self->endKind_ = EndKind::replaced;
        self->send(msg::Error{ErrorCode::replaced, "另一台设备已连接"});
        self->close("replaced by a new session", false);
    });
}

void HostSession::endFromMac(std::function<void()> completion) {
    queue_->async([self = shared_from_this(), completion = std::move(completion)] {
        self->endKind_ = EndKind::endedOnMac;
        self->send(msg::Error{ErrorCode::replaced, "已在电脑上断开"});
        self->close("disconnected on this computer", true);
        if (completion) completion();
    });
}

void HostSession::endUnlessPaired(std::vector<std::string> pairedIDs, std::string refusal) {
    queue_->async([self = shared_from_this(), pairedIDs = std::move(pairedIDs), refusal = std::move(refusal)] {
        auto device = self->device();
        if (!device) return;
        if (std::find(pairedIDs.begin(), pairedIDs.end(), *device) != pairedIDs.end()) return;
        self->endAsUnpaired(refusal);
    });
}

void HostSession::endUnpaired(std::string refusal) {
    queue_->async([self = shared_from_this(), refusal = std::move(refusal)] { self->endAsUnpaired(refusal); });
}

void HostSession::endAsUnpaired(const std::string& refusal) {
    if (closed_) return;
    // The video stops before the refusal is queued, so that nothing of the screen follows it;
    // the close does not wait for the phone to read it (what was sent still goes out).
    endKind_ = EndKind::unpaired;
    if (video_) video_->stop();
    send(msg::Error{ErrorCode::unauthorized, refusal});
    close("paired phone removed", true);
}

void HostSession::releaseDisplayNow() {
    queue_->async([self = shared_from_this()] { self->env_.displays->releaseVirtualDisplay(self->displayOwner_, 0.0); });
}

void HostSession::dropBeforeHello(std::string reason) {
    queue_->async([self = shared_from_this(), reason = std::move(reason)] {
        if (self->closed_ || self->saidHello_ || self->pairingRequested_) return;
        self->close(reason, false);
    });
}

void HostSession::connectionStateChanged(Connection::State state, const std::optional<Connection::Error>& error) {
    switch (state) {
        case Connection::State::failed:
            if (error && error->tls) {
                tlsFailed_ = true;
                endKind_ = EndKind::failed;
                close("TLS 认证失败（未配对或密钥不对）：" + error->text, false);
            } else {
                close("connection failed: " + (error ? error->text : std::string("unknown error")), false);
            }
            break;
        case Connection::State::cancelled:
            close(std::nullopt, false);
            break;
        case Connection::State::ready:
            // A peer that proved only the pending pairing key may pair and nothing else.
            if (auto identity = connection_->pskIdentity()) {
                admission_.pskIdentity = identity;
                if (identity->rfind("pair-", 0) == 0) {
                    admission_.pairingOnly = true;
                } else {
                    LockGuard guard(deviceLock_);
                    device_ = identity;
                }
            }
            break;
        default:
            break;
    }
}

void HostSession::receiveNext() {
    if (receiving_) return;
    receiving_ = true;
    connection_->receive(1, receiveMaximum,
                         [weak = weak_from_this()](Bytes data, bool complete, const std::optional<Connection::Error>& e) {
                             if (auto self = weak.lock()) self->didReceive(std::move(data), complete, e);
                         });
}

void HostSession::didReceive(Bytes data, bool isComplete, const std::optional<Connection::Error>& error) {
    receiving_ = false;
    if (closed_) return;
    if (!data.empty()) {
        lastHeardFrom_ = clock_.now();
        auto messages = decoder_.append(data);
        if (!messages) {
            close("protocol error: " + messages.error().description(), false);
            return;
        }
        heldBytes_ += data.size() + messages->size() * sizeof(Message);
        for (auto& message : *messages) {
            if (inputHeld_ && answerWhileHeld(message)) {
                if (closed_) return;
                continue;
            }
            inbox_.push_back(std::move(message));
        }
    }
    inboxComplete_ = isComplete;
    inboxError_ = error;
    if (inputHeld_) {
        readOnWhileHeld();
    } else {
        handleInbox();
    }
}

// Pings are answered ahead of input that waits (a pong says nothing about input); a bye ends
// the session at once, and what still waits is dropped. True when the message was taken here.
bool HostSession::answerWhileHeld(const Message& message) {
    if (auto* ping = std::get_if<msg::Ping>(&message)) {
        send(msg::Pong{ping->id, ping->sentMicros});
        return true;
    }
    if (std::holds_alternative<msg::Bye>(message)) {
        log_.notice(fmt::format("bye ahead of {} waiting messages", inbox_.size()));
        handle(msg::Bye{});
        return true;
    }
    return false;
}

// Input that has fallen behind holds the inbox; everything else keeps its place behind it.
void HostSession::readWhileHeld() {
    for (auto it = inbox_.begin(); it != inbox_.end() && !closed_;) {
        if (std::holds_alternative<msg::Ping>(*it) || std::holds_alternative<msg::Bye>(*it)) {
            auto message = std::move(*it);
            it = inbox_.erase(it);
            answerWhileHeld(message);
        } else {
            ++it;
        }
    }
    if (!closed_) readOnWhileHeld();
}

// Reading goes on while the input is held, so that pings are answered and a phone that has gone
// is noticed at once: its waiting input is dropped, not typed on. What the inbox may hold is
// bounded; a phone that sends far more than can be applied is ended.
void HostSession::readOnWhileHeld() {
    if (inboxError_ || inboxComplete_) {
        log_.notice(fmt::format("the connection ended with {} messages waiting; they are dropped", inbox_.size()));
        inbox_.clear();
        if (inboxError_) {
            close("receive failed: " + inboxError_->text, false);
        } else {
            close("client disconnected", false);
        }
        return;
    }
    if (heldBytes_ > heldInputLimit) {
        log_.error(fmt::format("the phone sent input far faster than it can be applied ({} MiB waiting); ending the "
                               "session",
                               heldBytes_ >> 20));
        inbox_.clear();
        endKind_ = EndKind::failed;
        close("too much input waiting", false);
        return;
    }
    receiveNext();
}

// A flood is worked off a bounded number of messages per turn, so that video and pongs queued
// meanwhile still go out; the next receive waits until the inbox is empty.
void HostSession::handleInbox() {
    if (answeringHello_) return;  // resumed once the hello is answered
    // Input that cannot be applied as fast as it comes holds the inbox until it has caught up;
    // reading goes on meanwhile (readOnWhileHeld).
    inputHeld_ = false;
    auto resume = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->queue_->async(self->weakly([](HostSession& s) {
            if (!s.closed_) s.handleInbox();
        }));
    };
    for (std::size_t handled = 0; !inbox_.empty() && handled < messagesPerTurn && !closed_; ++handled) {
        if (injector_ && injector_->backlogged(resume)) {
            inputHeld_ = true;
            readWhileHeld();
            break;
        }
        if (saidHello_ && std::holds_alternative<msg::MouseMove>(inbox_.front())) {
            // Consecutive moves go to the injector together, which posts only where they end.
            std::vector<SessionInput::MoveDelta> moves;
            while (!inbox_.empty()) {
                auto* move = std::get_if<msg::MouseMove>(&inbox_.front());
                if (!move) break;
                moves.push_back({move->dx, move->dy});
                inbox_.pop_front();
            }
            lastInputAt_ = clock_.now();
            injector_->moveAlong(moves);
            continue;
        }
        auto message = std::move(inbox_.front());
        inbox_.pop_front();
        handle(std::move(message));
        if (answeringHello_) break;
    }
    // The turn's input reaches the desktop in one exchange with the display server.
    if (injector_ && !closed_) injector_->flush();
    if (closed_ || inputHeld_ || answeringHello_) return;
    if (!inbox_.empty()) {
        queue_->async(weakly([](HostSession& self) {
            if (!self.closed_) self.handleInbox();
        }));
        return;
    }
    // Only the latest viewport of a read matters.
    if (video_) video_->applyViewport();
    if (inboxError_) {
        close("receive failed: " + inboxError_->text, false);
    } else if (!inboxComplete_) {
        heldBytes_ = 0;
        if (injector_ && injector_->backlogged(resume)) {
            inputHeld_ = true;
            readWhileHeld();
        } else {
            receiveNext();
        }
    } else {
        close("client disconnected", false);
    }
}

namespace {
// What counts before a hello is answered: the handshake itself, pings, pairing, options and bye.
// A phone that has not said hello cannot type, click or paste.
constexpr MessageType countsBeforeHello[] = {MessageType::hello, MessageType::ping, MessageType::pairRequest,
                                             MessageType::bye, MessageType::setOptions};

bool countsBeforeHelloAnswered(MessageType type) {
    return std::find(std::begin(countsBeforeHello), std::end(countsBeforeHello), type) != std::end(countsBeforeHello);
}
}  // namespace

void HostSession::handle(Message message) {
    if (!saidHello_ && !countsBeforeHelloAnswered(messageType(message))) return;
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, msg::Hello>) {
                handleHello(m);
            } else if constexpr (std::is_same_v<T, msg::Ping>) {
                send(msg::Pong{m.id, m.sentMicros});
            } else if constexpr (std::is_same_v<T, msg::PairRequest>) {
                pairingRequested_ = true;
                pairRequest(m);
            } else if constexpr (std::is_same_v<T, msg::Bye>) {
                endKind_ = EndKind::userEnded;
                close("client ended the session", true);
            } else if constexpr (std::is_same_v<T, msg::SetOptions>) {
                options_ = m.options.rawValue;
                if (saidHello_ && onOptionsChanged) onOptionsChanged(*this);
            } else if constexpr (std::is_same_v<T, msg::SetViewport>) {
                if (video_) video_->setViewport(m.viewport);  // applied once the messages at hand are handled
            } else if constexpr (std::is_same_v<T, msg::SetDisplay>) {
                if (video_) video_->setDisplay(m.display);
            } else if constexpr (std::is_same_v<T, msg::PasteText>) {
                lastInputAt_ = clock_.now();
                log_.notice(fmt::format("paste from the phone: {} characters, Ctrl+V {}", graphemeCount(m.text),
                                        m.pasteNow ? "true" : "false"));
                bool post = false;
                {
                    LockGuard guard(pasteLock_);
                    if (pendingPaste_) {
                        pendingPaste_->text = std::move(m.text);
                        pendingPaste_->pressCommandV |= m.pasteNow;
                    } else {
                        pendingPaste_ = PendingPaste{std::move(m.text), m.pasteNow};
                        post = true;
                    }
                }
                if (post) {
                    env_.system->onMainQueue([weak = weak_from_this()] {
                        if (auto self = weak.lock()) self->takePendingPaste();
                    });
                }
            } else if constexpr (std::is_same_v<T, msg::LiveActivityRegister>) {
                auto environment = ClientCapabilities(capabilities_).contains(ClientCapabilities::productionPush)
                                       ? LiveActivityService::PushEnvironment::production
                                       : LiveActivityService::PushEnvironment::sandbox;
                env_.liveActivity->liveActivityRegister(peer_, environment, m);
            } else if constexpr (std::is_same_v<T, msg::ClientReport>) {
                if (video_) video_->clientReport(m);
            } else if constexpr (std::is_same_v<T, msg::MouseMove>) {
                lastInputAt_ = clock_.now();
                injector_->moveBy(m.dx, m.dy);
            } else if constexpr (std::is_same_v<T, msg::MouseButton>) {
                lastInputAt_ = clock_.now();
                injector_->button(m.button, m.isDown, m.clickCount);
            } else if constexpr (std::is_same_v<T, msg::Scroll>) {
                lastInputAt_ = clock_.now();
                injector_->scroll(m.dx, m.dy, m.phase, m.momentum);
            } else if constexpr (std::is_same_v<T, msg::Key>) {
                lastInputAt_ = clock_.now();
                injector_->key(m.keyCode, m.isDown, m.modifiers);
            } else if constexpr (std::is_same_v<T, msg::Text>) {
                lastInputAt_ = clock_.now();
                injector_->type(std::move(m.text));
            } else if constexpr (std::is_same_v<T, msg::RequestKeyframe>) {
                if (video_) video_->requestKeyframe();
            }
            // Messages of the host-to-phone direction are ignored.
        },
        message);
}

void HostSession::handleHello(const msg::Hello& hello) {
    if (hello.version != lumetraProtocolVersion) {
        fail(ErrorCode::versionMismatch,
             fmt::format("主机协议版本是 v{}，客户端是 v{}，请把两边都更新到最新版", unsigned(lumetraProtocolVersion),
                         unsigned(hello.version)),
             EndKind::failed);
        return;
    }
    if (admission_.pairingOnly) {
        // This peer holds only the pending pairing key.
        fail(ErrorCode::unauthorized,
             "这台手机还没有配对，请先在电脑上 Lumetra Host 的面板里点「配对新手机」扫码配对；没有面板时，扫 "
             "lumetra-host 启动时给出的链接",
             EndKind::failed);
        return;
    }
    // A phone removed while its handshake (or the agent's check) was under way: nothing of
    // its hello may touch the screen another phone's session shows.
    if (auto device = this->device(); device && unpairedRefusal) {
        if (auto refusal = unpairedRefusal(*device)) {
            endAsUnpaired(*refusal);
            return;
        }
    }
    const bool screen = env_.system->screenCaptureAllowed();
    if (!screen || !env_.system->inputInjectionAllowed()) {
        fail(ErrorCode::permissionsMissing, screen ? SessionSystem::noInputText : SessionSystem::noScreenText,
             EndKind::failed, env_.system->accessProblem());
        return;
    }
    log_.info(fmt::format("hello from {} viewport {}x{} mode {} density {:f}", hello.clientName,
                          hello.viewport.widthPx, hello.viewport.heightPx, unsigned(rawValue(hello.display.mode)),
                          double(hello.display.density)));
    helloNumber_ = numberHello ? numberHello() : 0;
    send(msg::HelloAck{lumetraProtocolVersion, env_.system->hostName()});
    // The Live Activity info follows the ack before anything else, so the rest of the hello (and
    // every message after it) waits for the service's answer.
    auto environment = hello.capabilities.contains(ClientCapabilities::productionPush) ? LiveActivityService::PushEnvironment::production
                                                                                       : LiveActivityService::PushEnvironment::sandbox;
    answeringHello_ = true;
    env_.liveActivity->liveActivityInfo(environment, [weak = weak_from_this(), hello](msg::LiveActivityInfo info) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, hello, info = std::move(info)]() mutable {
            auto s = weak.lock();
            if (!s) return;
            s->answeringHello_ = false;
            if (s->closed_) return;
            s->finishHello(hello, std::move(info));
            s->handleInbox();
        });
    });
}

void HostSession::finishHello(const msg::Hello& hello, msg::LiveActivityInfo info) {
    send(info);
    capabilities_ = hello.capabilities.rawValue;
    env_.system->declareUserActivity("Lumetra session started");
    displayAwake_.reset();
    displayAwake_ = env_.system->keepDisplayAwake("Lumetra remote session");
    lastInputAt_ = clock_.now();
    // Input, like capture, is made only for a peer that said hello.
    if (!injector_) injector_ = env_.devices->makeInput();
    saidHello_ = true;
    if (!video_) {
        // A second hello keeps the parts the first one made.
        cursor_ = CursorReporter::create(clock_, link(), env_.displays, env_.devices, injector_,
                                         hello.capabilities.contains(ClientCapabilities::localCursor));
        video_ = VideoPipeline::create(queue_, link(), env_, config_, displayOwner_);
        video_->onCaptureDisplay = [cursor = cursor_, injector = injector_](std::uint32_t display) {
            cursor->setDisplay(display);
            injector->setConfinedDisplay(display);
        };
        path_ = PathReporter::create(clock_, link(), env_.paths, peerAddress_, fixedPath_);
        displayWatch_ = DisplayListWatcher::create(clock_, link(), env_.displays);
        video_->start(hello.viewport, hello.display, hello.capabilities);
        cursor_->start();
        path_->start();
        displayWatch_->start();
    }
    startStatsTimer();
    startClipboardBridge();
    if (onHello) onHello(*this);
}

void HostSession::takePendingPaste() {
    std::optional<PendingPaste> paste;
    {
        LockGuard guard(pasteLock_);
        paste = std::exchange(pendingPaste_, std::nullopt);
    }
    if (paste) pasteFromPhone(paste->text, paste->pressCommandV);
}

void HostSession::send(const Message& message, Connection::SendCompletion completion) {
    auto frame = framed(message);
    if (!frame) {
        log_.error(fmt::format("cannot encode a message of type {}: {}", unsigned(rawValue(messageType(message))),
                               describe(frame.error())));
        if (completion) completion(Connection::Error{"encode failed", false});
        return;
    }
    // A pong measures the link, not our queue; a cursor position refers to nothing the video
    // carries. Neither waits behind video.
    if (std::holds_alternative<msg::Pong>(message) || std::holds_alternative<msg::CursorPosition>(message)) {
        connection_->sendAhead(std::move(*frame), std::move(completion));
        return;
    }
    sendFramed(std::move(*frame), std::move(completion));
}

void HostSession::sendFramed(Bytes frame, Connection::SendCompletion completion) {
    connection_->send(std::move(frame), std::move(completion));
}

void HostSession::close(const std::optional<std::string>& reason, bool releaseDisplayNow) {
    if (closed_) return;
    closed_ = true;
    helloDeadline_.cancel();
    if (injector_) {
        // Whatever input still waits belongs to a session that is over.
        injector_->discardPending();
        injector_->releaseAll();
    }
    if (video_) video_->stop();
    env_.displays->releaseVirtualDisplay(displayOwner_, releaseDisplayNow ? 0.0 : 20.0);
    if (displayWatch_) displayWatch_->stop();
    env_.system->onMainQueue([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopClipboardBridge();
    });
    displayAwake_.reset();
    statsTimer_.reset();
    if (cursor_) cursor_->stop();
    if (path_) path_->stop();
    connection_->cancel();
    if (onClose) onClose(*this, reason);
}

void HostSession::fail(ErrorCode code, const std::string& message, EndKind endKind, const std::string& cause) {
    const std::string reason = cause.empty() ? message : message + " (" + cause + ")";
    log_.error(reason);
    endKind_ = endKind;
    bool releaseNow = endKind == EndKind::idle;
    send(msg::Error{code, message}, [weak = weak_from_this(), reason, releaseNow](const auto&) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, reason, releaseNow] { self->close(reason, releaseNow); });
    });
}

}  // namespace lumetra
