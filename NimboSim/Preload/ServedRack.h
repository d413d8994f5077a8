// The program's side of a rack another process serves (Wire.h): what the
// preloaded library does when the launcher has put the program on a served
// rack (NIMBO_RACK_SERVER names its socket). The program's descriptors are
// placeholders of its own (eventfds), each standing for one of the server's.
#pragma once

namespace nimborack
{

class RackCalls;

// The served rack, or null when no server is named. A server that cannot be
// reached ends the program with the rack's status, as a rack file that
// cannot be opened does.
RackCalls* servedRack();

// At the end of the process: the server's last write-back, whose failure
// ends the program with the rack's status, as a failed save ends a run.
void finishServedRack();

}  // namespace nimborack
