// Must not compile under clang's -Wthread-safety -Werror: a guarded member read without its lock.
#include "Platform/Dispatch/ThreadAnnotations.hpp"

struct Counter {
    lumetra::Mutex lock;
    int value LUMETRA_GUARDED_BY(lock) = 0;
    int read() { return value; }
};

int main() { return Counter{}.read(); }
