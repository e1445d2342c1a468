// One framed XML message as a peer sends it: received, parsed, searched and written out again.
// A small frame limit makes announced lengths beyond it take the refusal path.
#include <cstdlib>

#include "Socket.h"
#include "XmlDocument.h"
#include "netFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PeerThatSent peer(data, size);
    Socket socket;
    if (!peer.adoptInto(&socket))
        return 0;
    XmlDocument::setFrameLimit(1 << 15);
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
