#pragma once
// The X CLIPBOARD selection as a pasteboard: a change counter (owner changes, seen through
// XFixes), the current owner's types, its text, and taking the clipboard with our own text.
// Large texts move in INCR steps both ways.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumetraCore/Result.hpp"

namespace lumetra {

enum class PasteboardError : uint8_t { cannotOpen };

class SharedXDisplay;

class Pasteboard {
public:
    // The clipboard of `display` (the application's shared connection, held while the
    // pasteboard lives), with a window of our own and an event thread that answers other
    // clients. Every method is thread-safe; reads block the caller until the owner answers or
    // a few seconds pass.
    static Result<std::unique_ptr<Pasteboard>, PasteboardError> open(SharedXDisplay& display);
    virtual ~Pasteboard() = default;

    // Owner changes of CLIPBOARD since open, ours included (counted when we take it, so the
    // value after setString already contains it).
    virtual int64_t changeCount() = 0;
    // The owner's targets by name; empty when nobody owns the clipboard or it does not answer.
    virtual std::vector<std::string> types() = 0;
    // The owner's text as UTF-8 (UTF8_STRING, else text/plain;charset=utf-8, else STRING as
    // Latin-1). Reading stops past `maxBytes`: a longer text comes back with maxBytes + 1 bytes.
    virtual std::optional<std::string> string(size_t maxBytes) = 0;
    // Takes the clipboard with `text` and serves it until another client takes it. Returns the
    // change count afterwards.
    virtual int64_t setString(const std::string& text) = 0;
};

}  // namespace lumetra
