// The plugin's side of the resident scorer: the message and the rule file
// it opened and checked are passed as descriptors, never as paths, and the
// whole answer is read before any of it is used.
#pragma once

#include <sys/socket.h>

#include <string>

#include "holders.h"

namespace pst {

// The request: four bytes of protocol, the debug level, and the two
// descriptors beside it.
constexpr char scorerprotocol[4] = {'P', 'S', 'S', '1'};
constexpr size_t scorerrequestsize = 8;

// A message of one buffer, iov, with room for descriptors in control.
msghdr socketmessage(iovec& iov, void* control, size_t length);

// A connection to the scorer listening at socketpath; none where there is
// no socket, nobody listens, the scorer's queue is full, or the listener is
// not trusted: it must be root or the owner of the socket's directory, a
// directory that neither group nor others may write (or, if they may,
// sticky, with the socket the listener's own). The same rule as the
// compiled form's: ownership is the boundary.
fdholder connectscorer(const char* socketpath);

// Asks the scorer connected at sock to score the message open at messagefd
// against the rule file open at rulefd: the whole answer, true; false where
// none came within waitms milliseconds of the call (a scorer too busy, slow
// or killed, an answer larger than any). The descriptors' offsets are left
// as they are.
bool askscorer(int sock, int messagefd, int rulefd, int debug, int waitms, std::string& answer);

}  // namespace pst
