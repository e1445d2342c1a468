// One framed XML message as a peer sends it: received, parsed, searched and written out again.
// A small frame limit makes announced lengths beyond it take the refusal path. The same bytes
// after the length field are also parsed as a document held in a buffer.
#include <cstdlib>

#include "Buffer.h"
#include "Socket.h"
#include "XmlDocument.h"
#include "netFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PeerThatSent peer(data, size);
    Socket socket;
    if (!peer.adoptInto(&socket))
        return 0;
    XmlDocument::setFrameLimit(1 << 15);
    // The bytes after the length field as a document read from a buffer, as stored replies are.
    if (size > 4) {
        Buffer stored;
        stored.attach(data + 4, uint32_t(size - 4));
        XmlDocument parsed(nullptr);
        if (parsed.parseBuffer(&stored))
            parsed.serialize(true);
    }
    XmlDocument doc(nullptr);
    if (doc.receive(&socket)) {
        doc.findDescendant("errorCode");
        XmlDocument::freeText(doc.getText());
        doc.goToRoot();
        XmlDocument::freeText(doc.getAttribute("release"));
        doc.findElement("cert");
        doc.findNext("cert");
        doc.dumpNode(true);
        XmlDocument copy(nullptr);
        copy.addElement("report");
        copy.appendDocument(&doc);
        copy.serialize(size % 2 == 0);
    }
    return 0;
}
