#include "ConnectionByte.h"

#include <sys/socket.h>

namespace kvtest {

void ReadOneByte(SOCKET socket) {
    char byte = 0;
    (void)recv(socket, &byte, 1, 0);
}

}  // namespace kvtest
