// SMTP replies as a server sends them, read one after the other until the connection ends: codes
// are three digits or 0, and the kept line always ends within its area.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "SmtpMailer.h"
#include "netFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PeerThatSent peer(data, size);
    const int fd = peer.takeClientEnd();
    if (fd < 0)
        return 0;
    char line[SmtpMailer::lineArea];
    for (size_t replies = 0; replies <= size; ++replies) {
        const int code = SmtpMailer::readReply(fd, line, 1);
        if (code < 0 || code > 999 || strnlen(line, sizeof line) == sizeof line)
            abort();
        if (code == 0)
            break;
    }
    close(fd);
    return 0;
}
