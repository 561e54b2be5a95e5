#include "../ConnectionByte.h"

#include <winsock2.h>

namespace kvtest {

void ReadOneByte(SOCKET socket) {
    char byte = 0;
    (void)recv(socket, &byte, 1, 0);
}

}  // namespace kvtest
