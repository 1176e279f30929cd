#include "LumetraHost/Session/PathReporter.hpp"

namespace lumetra {

std::shared_ptr<PathReporter> PathReporter::create(Clock& clock, std::weak_ptr<SessionLink> link,
                                                   std::shared_ptr<SessionPathLookup> paths, std::string peerAddress,
                                                   std::optional<std::string> fixedPath) {
    return std::shared_ptr<PathReporter>(
        new PathReporter(clock, std::move(link), std::move(paths), std::move(peerAddress), std::move(fixedPath)));
}

PathReporter::PathReporter(Clock& clock, std::weak_ptr<SessionLink> link, std::shared_ptr<SessionPathLookup> paths,
                           std::string peerAddress, std::optional<std::string> fixedPath)
    : queue_(SerialQueue::create("dev.lumetra.host.session.path", clock)),
      link_(std::move(link)),
      paths_(std::move(paths)),
      peerAddress_(std::move(peerAddress)),
      fixedPath_(std::move(fixedPath)) {}

PathReporter::~PathReporter() { stop(); }

void PathReporter::start() {
    if (fixedPath_) return report(*fixedPath_);
    if (!paths_->isTailscaleIPv4(peerAddress_)) return report("本机测试");
    timer_.start(*queue_, interval, std::chrono::seconds(1), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
}

void PathReporter::stop() { timer_.stop(); }

std::optional<std::string> PathReporter::current() const {
    LockGuard guard(lock_);
    return current_;
}

void PathReporter::tick() {
    if (asking_) return;
    asking_ = true;
    std::weak_ptr<PathReporter> weak = weak_from_this();
    paths_->tailscaleStatus(statusTimeout, [weak](std::optional<std::string> status) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, status = std::move(status)] {
            auto s = weak.lock();
            if (!s) return;
            s->asking_ = false;
            auto text = status ? s->paths_->describePath(*status, s->peerAddress_) : std::nullopt;
            if (!text || s->current() == text) return;
            s->log_.info("network path: " + *text);
            s->report(*text);
        });
    });
}

void PathReporter::report(const std::string& text) {
    if (timer_.stopped()) return;
    {
        LockGuard guard(lock_);
        current_ = text;
    }
    if (auto link = link_.lock()) link->send(msg::PathInfo{text});
}

}  // namespace lumetra
