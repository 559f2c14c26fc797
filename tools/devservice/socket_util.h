#pragma once

namespace nimbrel::devservice {

// Ends a TCP connection with a reset (RST) instead of an orderly close, after giving what was already written a
// moment to leave the send queue, so the peer gets exactly the bytes sent so far and then a connection reset.
// The descriptor stays open and still has to be closed by its owner.
void abort_connection(int fd);

}  // namespace nimbrel::devservice
