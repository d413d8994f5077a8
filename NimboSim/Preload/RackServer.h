// One rack served to every program that connects (the calls of Wire.h): the
// rack of a NimboRack run that other programs join. The rack's own code
// does the work; the server keeps, for each client process, the descriptors
// and mappings it has, so that a process reaches only its own and leaves
// nothing open when it goes. Only programs of the server's own user are
// served. Each connection has a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbosim
{
class Rack;
}

namespace nimborack
{

class RackServer
{
public:
    struct Hooks
    {
        // The rack, bound at the first request that needs it (called once,
        // on that request's thread). Throws nimbosim::RackError or
        // std::system_error when it cannot be had; every request that needs
        // it is then answered kFatal with what(). The rack must outlive
        // run(), or end in release.
        std::function<nimbosim::Rack&()> bind;
        // The last write-back: none, or why it failed (finishProcessRack).
        // Called for each kFinish and once more at the end of the run, when
        // the rack was bound; never twice at once.
        std::function<std::optional<std::string>(nimbosim::Rack&)> finish;
        // Ends the bound rack at the end of the run, after the last
        // write-back and with no thread inside it, and so gives its file's
        // lock back (may be empty: the rack then lives on).
        std::function<void()> release;
    };

    // listenFd: a listening stream socket, which the server owns from now.
    RackServer(int listenFd, Hooks hooks);
    RackServer(const RackServer&) = delete;
    RackServer& operator=(const RackServer&) = delete;
    ~RackServer();

    // Serves until the last anchor has gone (once one has come), then ends
    // every connection left, makes the last write-back of a bound rack and
    // returns 0, or nimbosim::kRackProblemStatus when a write-back failed.
    // Once only.
    int run();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nimborack
