// An HTTP answer as a server sends it: the header section read line by line, its status, values
// and lengths looked up, and the body read as a download reads it.
#include <cstdlib>

#include "Buffer.h"
#include "HttpClient.h"
#include "HttpHeaderBlock.h"
#include "Socket.h"
#include "netFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Socket socket;
    if (!adoptPeerThatSent(&socket, data, size))
        return 0;
    HttpHeaderBlock block;
    const auto outcome = block.read(&socket);
    if (outcome != HttpHeaderBlock::Outcome::Read) {
        if (!block.empty())
            abort();
        return 0;
    }
    if (block.count() > HttpHeaderBlock::maxLines)
        abort();
    block.status();
    block.value("location");
    block.lowerValue("last-modified");
    block.isHtml();
    block.contentLength();
    Buffer body;
    if (HttpClient::readBody(&socket, block, &body) && body.getLength() > size)
        abort();
    return 0;
}
