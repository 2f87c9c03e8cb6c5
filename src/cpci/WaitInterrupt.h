// The way out of a wait for the agent's next message. cp_InterruptWait sets
// a flag, which the next wait sees, and writes a byte to a pipe. A
// connection opened with the CP_INTERRUPTIBLE= property polls that pipe
// beside the connection whenever it would block on it, so a wait under way
// returns at once without reading the connection (and without the records
// of a lost one); without it, waits cost no system call more.
//
// Thread-safety: cp_InterruptWait may run on any thread and in a signal
// handler; armInterrupt runs at an open, while no other thread uses the
// library; awaitMessage runs on the one receiving thread.
#ifndef CPCI_CPCI_WAITINTERRUPT_H_
#define CPCI_CPCI_WAITINTERRUPT_H_

class ClientSocket;

namespace cpci {

// Forgets an interrupt of an earlier connection, and has the waits watch
// the pipe when the open's `count` `properties` hold CP_INTERRUPTIBLE=.
// Creates the pipe on the first call; it stays open, close-on-exec, for the
// life of the process, so that an interrupt never writes to a descriptor
// that was closed.
void armInterrupt(char** properties, int count);

// Whether the next message may be read: false once an interrupt was asked
// for since the last arm. Without bytes buffered by `socket`, blocks until
// the connection is readable or an interrupt comes.
bool awaitMessage(const ClientSocket& socket);

}  // namespace cpci

#endif  // CPCI_CPCI_WAITINTERRUPT_H_
